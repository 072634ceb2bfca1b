#pragma once
/// The classes that may cross a connection. Plain property-list values travel as themselves;
/// an object of our own travels as a dictionary with a "$class" entry and its fields, and is
/// decoded only when its class is registered here and allowed where it appears. A registration
/// names the fields the class may carry, and for each field the classes allowed in it.

#include <QMap>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

class XPCKeyedArchiver;
class XPCKeyedUnarchiver;

using XPCClassSet = QSet<QString>;

// Class names of plain values as they appear in allowed-class sets and on the wire.
inline const QString XPCClassNSString = QStringLiteral("NSString");
inline const QString XPCClassNSNumber = QStringLiteral("NSNumber");
inline const QString XPCClassNSData = QStringLiteral("NSData");
inline const QString XPCClassNSDate = QStringLiteral("NSDate");
inline const QString XPCClassNSArray = QStringLiteral("NSArray");
inline const QString XPCClassNSDictionary = QStringLiteral("NSDictionary");
inline const QString XPCClassListenerEndpoint = QStringLiteral("XPCListenerEndpoint");
/// The wire class of an absent value ("or nil"); always allowed.
inline const QString XPCClassNull = QStringLiteral("$null");
/// The key that names an object's class.
inline const QString XPCClassKey = QStringLiteral("$class");

/// A value object that can be sent: it names its registered class and writes its fields.
class XPCObject
{
public:
    virtual ~XPCObject() = default;
    virtual QString xpcClassName() const = 0;
    virtual void encodeWithCoder(XPCKeyedArchiver &coder) const = 0;
};

using XPCObjectRef = std::shared_ptr<const XPCObject>;
Q_DECLARE_METATYPE(XPCObjectRef)

/// An object in a QVariant, and back (none when the variant holds no object of that type).
inline QVariant XPCObjectValue(XPCObjectRef object) { return QVariant::fromValue(std::move(object)); }
template <class T>
std::shared_ptr<const T> XPCObjectCast(const QVariant &value)
{
    if (value.typeId() != qMetaTypeId<XPCObjectRef>())
        return nullptr;
    return std::dynamic_pointer_cast<const T>(value.value<XPCObjectRef>());
}

struct XPCClassDescription {
    QString name;
    /// Field name -> classes allowed in it. A field not named here is refused.
    QMap<QString, XPCClassSet> fields;
    /// Reads an object from the coder; none, or a coder error, fails the whole decoding.
    std::function<XPCObjectRef(XPCKeyedUnarchiver &)> decode;
};

namespace XPCClassRegistry {

/// Registers or replaces a class. The name must not be a plain value's class.
void registerClass(XPCClassDescription description);
std::optional<XPCClassDescription> classNamed(const QString &name);

} // namespace XPCClassRegistry
