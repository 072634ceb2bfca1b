// Reading message values, admitting only allowed classes and registered fields.

#include "xpc/XPCKeyedUnarchiver.h"

#include "foundation/PropertyListSerialization.h"
#include "xpc/XPCError.h"
#include "xpc/XPCListenerEndpoint.h"

#include <QDateTime>

namespace {

/// The wire class of a plain value (none for a dictionary, which may be an object).
QString plainClass(const QVariant &value)
{
    // The caller treats an empty result as a refusal, so a type missing here cannot enter a
    // message as a plain value.
    switch (value.typeId()) {
    case QMetaType::QString:
        return XPCClassNSString;
    case QMetaType::LongLong:
    // The three share one class, so a class set cannot tell them apart; the typed decode methods
    // check the exact type themselves.
    case QMetaType::Double:
    case QMetaType::Bool:
        return XPCClassNSNumber;
    case QMetaType::QByteArray:
        return XPCClassNSData;
    case QMetaType::QDateTime:
        return XPCClassNSDate;
    case QMetaType::QVariantList:
        return XPCClassNSArray;
    default:
        return {};
    }
}

} // namespace

XPCKeyedUnarchiver::XPCKeyedUnarchiver(std::vector<UniqueFd> descriptors)
    : m_descriptors(std::move(descriptors))
{
}

// Decodes the body against one class set per expected value. The result is all or nothing: a
// single failure anywhere in the message discards the values already decoded.
std::optional<QVariantList> XPCKeyedUnarchiver::unarchivedValues(const QByteArray &body,
                                                                 const QList<XPCClassSet> &allowedClasses,
                                                                 std::vector<UniqueFd> descriptors, Error *error)
{
    XPCKeyedUnarchiver unarchiver(std::move(descriptors));
    Error readError;
    PropertyListFormat format;
    const QVariant document = PropertyListSerialization::propertyListWithData(body, &format, &readError);
    QVariantList values;
    if (!document.isValid())
        unarchiver.fail(QStringLiteral("the body is not a property list (%1)").arg(readError.localizedDescription()));
    else if (format != PropertyListFormat::Binary)
        unarchiver.fail(QStringLiteral("the body is not a binary property list"));
    else if (document.typeId() != QMetaType::QVariantList)
        unarchiver.fail(QStringLiteral("the body is not an array"));
    else if (document.toList().size() != allowedClasses.size() || allowedClasses.size() > maximumValueCount)
        unarchiver.fail(QStringLiteral("%1 values where %2 are expected").arg(document.toList().size()).arg(allowedClasses.size()));
    else {
        const QVariantList encoded = document.toList();
        for (qsizetype i = 0; i < encoded.size() && !unarchiver.m_error; ++i)
            values.append(unarchiver.decodeValue(encoded.at(i), allowedClasses.at(i)));
    }
    if (unarchiver.m_error) {
        if (error)
            *error = *unarchiver.m_error;
        return std::nullopt;
    }
    return values;
}

void XPCKeyedUnarchiver::fail(const QString &why)
{
    failWithError(XPCError(NSCoderReadCorruptError, QStringLiteral("The data couldn't be read: %1.").arg(why)));
}

void XPCKeyedUnarchiver::failWithError(const Error &error)
{
    // An outer level may report its own failure after an inner one, so the first error is kept as
    // the cause.
    if (!m_error)
        m_error = error;
}

// Every nested value passes through here, whether a list element, dictionary entry or object
// field, so the limits and class checks hold at each level.
QVariant XPCKeyedUnarchiver::decodeValue(const QVariant &value, const XPCClassSet &allowed)
{
    if (m_error)
        return {};
    // The count runs over the whole message and includes containers: one value that is a list of
    // three numbers counts as four.
    if (++m_count > maximumObjectCount) {
        fail(QStringLiteral("more than %1 values").arg(maximumObjectCount));
        return {};
    }
    if (m_depth >= maximumDepth) {
        fail(QStringLiteral("nested deeper than %1").arg(maximumDepth));
        return {};
    }
    // The guard lowers the depth on every way out, so siblings start from the same level and only
    // real nesting adds up.
    struct DepthGuard {
        int &depth;
        explicit DepthGuard(int &d) : depth(d) { ++depth; }
        ~DepthGuard() { --depth; }
    } guard(m_depth);

    // Maps branch off before plainClass, which has no class for them.
    if (value.typeId() == QMetaType::QVariantMap)
        return decodeObject(value.toMap(), allowed);
    const QString valueClass = plainClass(value);
    if (valueClass.isEmpty()) {
        fail(QStringLiteral("a value of type %1 has no class").arg(QString::fromLatin1(value.typeName())));
        return {};
    }
    if (!allowed.contains(valueClass)) {
        fail(QStringLiteral("a value of class %1 is not allowed here").arg(valueClass));
        return {};
    }
    if (value.typeId() != QMetaType::QVariantList)
        return value;
    QVariantList list;
    for (const QVariant &element : value.toList()) {
        // Elements are held to the same set as the list. With NSArray and NSString allowed, ["a",
        // ["b"]] passes and ["a", 1] fails at the number.
        list.append(decodeValue(element, allowed));
        if (m_error)
            return {};
    }
    return list;
}

QVariant XPCKeyedUnarchiver::decodeObject(const QVariantMap &map, const XPCClassSet &allowed)
{
    const auto classEntry = map.constFind(XPCClassKey);
    // A map without the class key is an ordinary dictionary. The archiver writes dictionaries that
    // hold this key in paired form, so finding it here marks an encoded object.
    if (classEntry == map.constEnd()) {
        if (!allowed.contains(XPCClassNSDictionary)) {
            fail(QStringLiteral("a value of class NSDictionary is not allowed here"));
            return {};
        }
        QVariantMap decoded;
        for (auto it = map.begin(); it != map.end() && !m_error; ++it)
            decoded.insert(it.key(), decodeValue(it.value(), allowed));
        return m_error ? QVariant() : QVariant(decoded);
    }
    if (classEntry->typeId() != QMetaType::QString) {
        fail(QStringLiteral("the class name is not a string"));
        return {};
    }
    const QString className = classEntry->toString();
    // Refuses surplus keys only; a missing key is left to the type checks of each branch, where it
    // shows up as an invalid value.
    auto onlyKeys = [&](std::initializer_list<QString> keys) {
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it.key() != XPCClassKey && std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
                fail(QStringLiteral("field %1 is not allowed in class %2").arg(it.key(), className));
                return false;
            }
        }
        return true;
    };
    // An absent value is accepted whatever the allowed set says, so receivers must expect an
    // invalid QVariant in any position. The result of onlyKeys can be ignored because a failure is
    // already in `m_error`.
    if (className == XPCClassNull) {
        onlyKeys({});
        return {};
    }
    // The set is checked before the registry, so being registered is not enough: the class must
    // also be allowed in this position.
    if (!allowed.contains(className)) {
        fail(QStringLiteral("a value of class %1 is not allowed here").arg(className));
        return {};
    }
    if (className == XPCClassNSDictionary) {
        const QVariant keys = map.value(QStringLiteral("NS.keys"));
        const QVariant objects = map.value(QStringLiteral("NS.objects"));
        if (!onlyKeys({QStringLiteral("NS.keys"), QStringLiteral("NS.objects")}))
            return {};
        if (keys.typeId() != QMetaType::QVariantList || objects.typeId() != QMetaType::QVariantList
            || keys.toList().size() != objects.toList().size()) {
            fail(QStringLiteral("a dictionary's keys and objects do not pair up"));
            return {};
        }
        QVariantMap decoded;
        for (qsizetype i = 0; i < keys.toList().size() && !m_error; ++i) {
            const QVariant key = keys.toList().at(i);
            if (key.typeId() != QMetaType::QString) {
                fail(QStringLiteral("a dictionary key is not a string"));
                return {};
            }
            // If a key occurs twice, the later entry replaces the earlier one.
            decoded.insert(key.toString(), decodeValue(objects.toList().at(i), allowed));
        }
        return m_error ? QVariant() : QVariant(decoded);
    }
    if (className == XPCClassListenerEndpoint) {
        const QVariant index = map.value(QStringLiteral("fd"));
        if (!onlyKeys({QStringLiteral("fd")}))
            return {};
        // The order matters: the type, sign and upper bound must hold before the index is used on
        // the vector.
        if (index.typeId() != QMetaType::LongLong || index.toLongLong() < 0
            || index.toLongLong() >= qint64(m_descriptors.size()) || !m_descriptors[index.toLongLong()].isValid()) {
            fail(QStringLiteral("an endpoint names no descriptor that came with the message"));
            return {};
        }
        // Ownership of the descriptor moves from the unarchiver to the endpoint.
        return QVariant::fromValue(XPCListenerEndpoint(std::move(m_descriptors[index.toLongLong()])));
    }
    const std::optional<XPCClassDescription> description = XPCClassRegistry::classNamed(className);
    if (!description) {
        fail(QStringLiteral("class %1 is not registered").arg(className));
        return {};
    }
    // Unregistered fields are refused before the class's decode function runs, so it is not
    // started on a map with surplus entries.
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.key() != XPCClassKey && !description->fields.contains(it.key())) {
            fail(QStringLiteral("field %1 is not allowed in class %2").arg(it.key(), className));
            return {};
        }
    }
    // The decode function reads its fields through this unarchiver, and a field may be another
    // object. The pointers to the current map and class are swapped in for the call and put back
    // after it, since both targets live only as long as this call.
    const QVariantMap *outerFields = std::exchange(m_fields, &map);
    const XPCClassDescription *outerClass = std::exchange(m_class, &*description);
    XPCObjectRef object = description->decode(*this);
    m_fields = outerFields;
    m_class = outerClass;
    // An object built from failed fields is dropped here, even if the decode function returned
    // one.
    if (m_error)
        return {};
    if (!object) {
        fail(QStringLiteral("an object of class %1 could not be made").arg(className));
        return {};
    }
    return XPCObjectValue(std::move(object));
}

bool XPCKeyedUnarchiver::containsValueForKey(const QString &key) const
{
    // A field holding an explicit null counts as present, although decoding it gives an invalid
    // value.
    return m_fields && m_fields->contains(key);
}

// The common path of the typed decode methods. It needs the map and class that decodeObject sets,
// so it works only while a class's decode function is running.
QVariant XPCKeyedUnarchiver::decodeField(const QString &key, const XPCClassSet &expected)
{
    if (!m_fields || !m_class) {
        fail(QStringLiteral("field %1 read outside an object").arg(key));
        return {};
    }
    const auto allowed = m_class->fields.constFind(key);
    if (allowed == m_class->fields.constEnd()) {
        fail(QStringLiteral("field %1 is not registered for class %2").arg(key, m_class->name));
        return {};
    }
    const auto found = m_fields->constFind(key);
    // A missing field is no error and gives an invalid value; a class that requires the field has
    // to check for it.
    if (found == m_fields->constEnd())
        return {};
    // The caller can narrow the registered classes but not widen them: a field registered for
    // NSNumber and NSString, read with NSNumber expected, admits only NSNumber.
    XPCClassSet classes = *allowed;
    if (!expected.isEmpty())
        classes &= expected;
    return decodeValue(*found, classes);
}

QVariant XPCKeyedUnarchiver::decodeObjectForKey(const QString &key)
{
    // With no expectation given, the registered classes alone decide.
    return decodeField(key, {});
}

qint64 XPCKeyedUnarchiver::decodeInt64ForKey(const QString &key)
{
    // A missing or null field gives 0 without an error, so use containsValueForKey where that must
    // differ from a stored 0. A boolean or a double is refused.
    const QVariant value = decodeField(key, {XPCClassNSNumber});
    if (value.isValid() && value.typeId() != QMetaType::LongLong)
        fail(QStringLiteral("field %1 is not an integer").arg(key));
    return m_error ? 0 : value.toLongLong();
}

double XPCKeyedUnarchiver::decodeDoubleForKey(const QString &key)
{
    const QVariant value = decodeField(key, {XPCClassNSNumber});
    // An integer is accepted as well, so a stored 3 reads as 3.0; a boolean is not.
    if (value.isValid() && value.typeId() != QMetaType::Double && value.typeId() != QMetaType::LongLong)
        fail(QStringLiteral("field %1 is not a number").arg(key));
    return m_error ? 0.0 : value.toDouble();
}

bool XPCKeyedUnarchiver::decodeBoolForKey(const QString &key)
{
    const QVariant value = decodeField(key, {XPCClassNSNumber});
    if (value.isValid() && value.typeId() != QMetaType::Bool)
        fail(QStringLiteral("field %1 is not a boolean").arg(key));
    // After any earlier failure the result is false, whatever the field holds. A decode function
    // may therefore read on to its end, as its object is discarded anyway.
    return m_error ? false : value.toBool();
}
