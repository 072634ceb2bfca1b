// The registry of classes that may cross a connection.

#include "xpc/XPCCoding.h"

#include "foundation/Assert.h"

#include <QHash>

#include <mutex>
#include <shared_mutex>

namespace {

// A standard reader-writer lock, which the thread checker sees into (Qt's it cannot).
std::shared_mutex registryLock;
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
    std::unique_lock locker(registryLock);
    registry().insert(description.name, std::move(description));
}

std::optional<XPCClassDescription> classNamed(const QString &name)
{
    std::shared_lock locker(registryLock);
    const auto found = registry().constFind(name);
    if (found == registry().constEnd())
        return std::nullopt;
    return *found;
}

} // namespace XPCClassRegistry
