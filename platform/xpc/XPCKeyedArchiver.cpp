// Writing message values as a binary property list.

#include "xpc/XPCKeyedArchiver.h"

#include "foundation/PropertyListSerialization.h"
#include "xpc/XPCError.h"
#include "xpc/XPCKeyedUnarchiver.h"
#include "xpc/XPCListenerEndpoint.h"

#include <QDateTime>
#include <QStringList>

#include <limits>

// Turns message values into property list values by recursion, then writes them as one binary
// document. Registered objects write their own fields by calling back into encodeObject, which
// adds to the map that `m_fields` points to at that moment. Endpoints leave only an index in the
// document, while their descriptors gather in a vector shared by the whole message. The first
// failure is kept in `m_error`; encoding runs on, but the result is then dropped. Descriptors
// appended before a failure stay in the caller's vector.
QByteArray XPCKeyedArchiver::archivedDataWithValues(const QVariantList &values, std::vector<int> *descriptors,
                                                    Error *error)
{
    std::vector<int> ownDescriptors;
    XPCKeyedArchiver archiver(descriptors ? descriptors : &ownDescriptors);
    QVariantList encoded;
    for (const QVariant &value : values)
        encoded.append(archiver.encodeValue(value, 0));
    if (!archiver.m_error) {
        Error writeError;
        const QByteArray document =
            PropertyListSerialization::dataWithPropertyList(encoded, PropertyListFormat::Binary, &writeError);
        if (!document.isEmpty())
            return document;
        archiver.m_error = writeError;
    }
    if (error)
        *error = *archiver.m_error;
    return {};
}

void XPCKeyedArchiver::encodeObject(const QVariant &value, const QString &key)
{
    if (!m_fields) {
        fail(QStringLiteral("a field written outside an object"));
        return;
    }
    // Fields sit one level below their object: for an object at depth 0 a field is at 1, and the
    // elements of a list in that field are at 2.
    m_fields->insert(key, encodeValue(value, m_depth + 1));
}

void XPCKeyedArchiver::fail(const QString &why)
{
    // Later failures are ignored, so the error names the first cause.
    if (!m_error)
        m_error = XPCError(NSCoderReadCorruptError, QStringLiteral("The value cannot be sent: %1.").arg(why));
}

QVariant XPCKeyedArchiver::encodeValue(const QVariant &value, int depth)
{
    // This bounds the recursion, so an object graph that contains itself ends in an error instead
    // of exhausting the stack.
    if (depth > XPCKeyedUnarchiver::maximumDepth) {
        fail(QStringLiteral("nested too deeply"));
        return {};
    }
    const int type = value.typeId();
    if (!value.isValid())
        return QVariantMap{{XPCClassKey, XPCClassNull}};
    // Types registered at run time have no constant id to use as a case label, so they are
    // compared before the switch.
    if (type == qMetaTypeId<XPCObjectRef>()) {
        const XPCObjectRef object = value.value<XPCObjectRef>();
        if (!object)
            return QVariantMap{{XPCClassKey, XPCClassNull}};
        // The class is looked up before its encoder runs, since the reading side refuses a class
        // name it does not find in its registry.
        if (!XPCClassRegistry::classNamed(object->xpcClassName())) {
            fail(QStringLiteral("class %1 is not registered").arg(object->xpcClassName()));
            return {};
        }
        // The class name shares the map with the fields, so encodeWithCoder must not write a field
        // under XPCClassKey: `insert` would replace the name.
        QVariantMap fields{{XPCClassKey, object->xpcClassName()}};
        // An object may hold other objects, whose encoding comes through here again. Map and depth
        // are saved and put back so the outer object's next field lands in its own map.
        QVariantMap *outer = std::exchange(m_fields, &fields);
        const int outerDepth = std::exchange(m_depth, depth);
        object->encodeWithCoder(*this);
        m_fields = outer;
        m_depth = outerDepth;
        return fields;
    }
    if (type == qMetaTypeId<XPCListenerEndpoint>()) {
        const auto endpoint = value.value<XPCListenerEndpoint>();
        if (!endpoint.isValid()) {
            fail(QStringLiteral("the listener endpoint is empty"));
            return {};
        }
        if (m_descriptors->size() >= std::size_t(UnixPacketSocket::maximumDescriptors)) {
            fail(QStringLiteral("more than %1 endpoints").arg(UnixPacketSocket::maximumDescriptors));
            return {};
        }
        m_descriptors->push_back(endpoint.fileDescriptor());
        // The index is the position in the whole vector, taken after the append: the first
        // endpoint gets 0 if the vector began empty, and 2 if it already held two descriptors.
        return QVariantMap{{XPCClassKey, XPCClassListenerEndpoint}, {QStringLiteral("fd"), qint64(m_descriptors->size() - 1)}};
    }
    switch (type) {
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        QVariantList list;
        for (const QVariant &element : value.toList())
            list.append(encodeValue(element, depth + 1));
        return list;
    }
    case QMetaType::QVariantHash:
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        if (!map.contains(XPCClassKey)) {
            QVariantMap encoded;
            for (auto it = map.begin(); it != map.end(); ++it)
                encoded.insert(it.key(), encodeValue(it.value(), depth + 1));
            return encoded;
        }
        // A key that would read as a class name: keys and objects go in two arrays instead.
        QVariantList keys, objects;
        for (auto it = map.begin(); it != map.end(); ++it) {
            keys.append(it.key());
            objects.append(encodeValue(it.value(), depth + 1));
        }
        // Entries pair by position: {"$class": "x", "a": 1} becomes keys ["$class", "a"] and
        // objects ["x", 1].
        return QVariantMap{{XPCClassKey, XPCClassNSDictionary},
                           {QStringLiteral("NS.keys"), keys},
                           {QStringLiteral("NS.objects"), objects}};
    }
    case QMetaType::ULongLong:
        // 9223372036854775807 still passes; one more would turn negative in the conversion below.
        if (value.toULongLong() > quint64(std::numeric_limits<qint64>::max())) {
            fail(QStringLiteral("an integer beyond the signed 64-bit range"));
            return {};
        }
        return qint64(value.toULongLong());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        // All these widths leave as a 64-bit integer, the one integer type the unarchiver accepts.
        return value.toLongLong();
    case QMetaType::Float:
    case QMetaType::Double:
        return value.toDouble();
    // A boolean keeps its own type, because decodeBoolForKey does not take an integer in its
    // place.
    case QMetaType::Bool:
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::QDateTime:
        return value;
    default:
        fail(QStringLiteral("a value of type %1 has no wire form").arg(QString::fromLatin1(value.typeName())));
        return {};
    }
}
