// The registry of classes that may cross a connection.

#include "xpc/XPCCoding.h"

#include "foundation/Assert.h"

#include <QHash>
#include <QReadWriteLock>

namespace {

QReadWriteLock registryLock;
QHash<QString, XPCClassDescription> &registry()
{
    static QHash<QString, XPCClassDescription> classes;
    return classes;
}

} // namespace

namespace XPCClassRegistry {

void registerClass(XPCClassDescription description)
{
    static const XPCClassSet reserved{XPCClassNSString, XPCClassNSNumber, XPCClassNSData, XPCClassNSDate,
                                      XPCClassNSArray, XPCClassNSDictionary, XPCClassListenerEndpoint,
                                      XPCClassNull};
    FN_PARAMETER_ASSERT(!reserved.contains(description.name) && description.decode);
    QWriteLocker locker(&registryLock);
    registry().insert(description.name, std::move(description));
}

std::optional<XPCClassDescription> classNamed(const QString &name)
{
    QReadLocker locker(&registryLock);
    const auto found = registry().constFind(name);
    if (found == registry().constEnd())
        return std::nullopt;
    return *found;
}

} // namespace XPCClassRegistry
