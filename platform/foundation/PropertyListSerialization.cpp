/*
 * Turns QVariant trees into canonical property-list values and routes documents to the binary or
 * XML codec. Writing passes the whole tree through Normalizer first, so the codecs meet only the
 * canonical types; reading picks a codec by the leading bytes and returns its result as it is. A
 * failure comes back as an invalid QVariant or an empty array, with the reason put in the caller's
 * Error if one was given.
 */
#include "foundation/PropertyListSerialization.h"

#include "foundation/PropertyListCodecs.h"

#include <QDateTime>
#include <QStringList>

#include <limits>

namespace foundation::plist {

// The reason is stored twice: within a full sentence as the description, and bare under the
// failure-reason key.
Error readError(const QString &reason, qint64 code)
{
    return Error(NSCocoaErrorDomain, code,
                 {{NSLocalizedDescriptionKey,
                   QStringLiteral("The data couldn't be read because it isn't in the correct format: %1").arg(reason)},
                  {NSLocalizedFailureReasonErrorKey, reason}});
}

Error writeError(const QString &reason)
{
    return Error(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                 {{NSLocalizedDescriptionKey,
                   QStringLiteral("The property list couldn't be written: %1").arg(reason)},
                  {NSLocalizedFailureReasonErrorKey, reason}});
}

bool isBinary(const QByteArray &data)
{
    // The version digits are left out of the test, so "bplist01" also goes to the binary reader
    // instead of being parsed as XML.
    return data.startsWith("bplist");
}

} // namespace foundation::plist

using namespace foundation::plist;

namespace {

// One instance serves one whole tree, since `count` runs on through the recursion. The first
// failure stops the walk.
struct Normalizer
{
    qint64 count = 0;
    Error *error;

    bool fail(const QString &reason)
    {
        setError(error, writeError(reason));
        return false;
    }

    bool normalize(const QVariant &in, QVariant &out, int depth)
    {
        // Containers count as well as their contents: a list of three strings uses four.
        if (++count > PropertyListSerialization::maximumObjectCount)
            return fail(QStringLiteral("more than %1 values").arg(PropertyListSerialization::maximumObjectCount));
        switch (in.typeId()) {
        case QMetaType::QVariantMap:
        case QMetaType::QVariantHash: {
            // `depth` is the number of containers around this value. With a limit of 512, the
            // innermost of 512 nested containers has depth 511 and passes; one more is refused.
            // This also bounds the recursion.
            if (depth >= PropertyListSerialization::maximumDepth)
                return fail(QStringLiteral("nested deeper than %1 containers").arg(PropertyListSerialization::maximumDepth));
            QVariantMap map;
            const auto put = [&](const QString &key, const QVariant &value) {
                QVariant converted;
                if (!normalize(value, converted, depth + 1))
                    return false;
                map.insert(key, converted);
                return true;
            };
            if (in.typeId() == QMetaType::QVariantMap) {
                const QVariantMap source = in.toMap();
                for (auto it = source.cbegin(); it != source.cend(); ++it)
                    if (!put(it.key(), it.value()))
                        return false;
            } else {
                // The hash's iteration order has no effect on the result, because `put` inserts
                // into a map sorted by key.
                const QVariantHash source = in.toHash();
                for (auto it = source.cbegin(); it != source.cend(); ++it)
                    if (!put(it.key(), it.value()))
                        return false;
            }
            out = map;
            return true;
        }
        case QMetaType::QVariantList:
        case QMetaType::QStringList: {
            if (depth >= PropertyListSerialization::maximumDepth)
                return fail(QStringLiteral("nested deeper than %1 containers").arg(PropertyListSerialization::maximumDepth));
            // toList() also converts a QStringList, so both types share the loop below.
            const QVariantList source = in.toList();
            QVariantList list;
            list.reserve(source.size());
            for (const QVariant &value : source) {
                QVariant converted;
                if (!normalize(value, converted, depth + 1))
                    return false;
                list.append(converted);
            }
            out = list;
            return true;
        }
        case QMetaType::QString:
            out = in.toString();
            return true;
        case QMetaType::QByteArray:
            out = in.toByteArray();
            return true;
        // Kept apart from the integers so that true stays a boolean and does not become 1.
        case QMetaType::Bool:
            out = in.toBool();
            return true;
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::SChar:
        case QMetaType::Char:
            out = QVariant::fromValue<qint64>(in.toLongLong());
            return true;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar: {
            const qulonglong value = in.toULongLong();
            // 9223372036854775807 passes; one more would turn negative in the cast below.
            if (value > qulonglong(std::numeric_limits<qint64>::max()))
                return fail(QStringLiteral("the integer %1 is beyond the signed 64-bit range").arg(value));
            out = QVariant::fromValue<qint64>(qint64(value));
            return true;
        }
        case QMetaType::Double:
        case QMetaType::Float:
            out = in.toDouble();
            return true;
        case QMetaType::QDateTime: {
            const QDateTime date = in.toDateTime();
            if (!date.isValid())
                return fail(QStringLiteral("an invalid date"));
            // Keeps the instant and drops the zone: 12:00 at +02:00 becomes 10:00 UTC.
            out = QDateTime::fromMSecsSinceEpoch(date.toMSecsSinceEpoch(), Qt::UTC);
            return true;
        }
        default:
            // An invalid QVariant has no type name to report, so it gets its own message. One such
            // value anywhere refuses the whole tree.
            return fail(in.isValid() ? QStringLiteral("a value of type %1 is not a property-list value")
                                           .arg(QString::fromLatin1(in.typeName()))
                                     : QStringLiteral("an empty value is not a property-list value"));
        }
    }
};

} // namespace

// Every accepted value is stored with a concrete type, even an empty string, so an invalid result
// always means failure.
QVariant PropertyListSerialization::normalizedPropertyList(const QVariant &propertyList, Error *error)
{
    Normalizer normalizer{0, error};
    QVariant out;
    if (!normalizer.normalize(propertyList, out, 0))
        return {};
    return out;
}

QVariant PropertyListSerialization::propertyListWithData(const QByteArray &data, PropertyListFormat *format,
                                                         Error *error)
{
    if (data.size() > maximumDocumentSize) {
        setError(error, readError(QStringLiteral("the document is larger than %1 bytes").arg(maximumDocumentSize)));
        return {};
    }
    if (isBinary(data)) {
        // Set before parsing, so the caller learns the form even when the codec then fails; the
        // size refusal above leaves `*format` untouched.
        if (format)
            *format = PropertyListFormat::Binary;
        return readBinary(data, error);
    }
    if (format)
        *format = PropertyListFormat::XML;
    return readXML(data, error);
}

QByteArray PropertyListSerialization::dataWithPropertyList(const QVariant &propertyList, PropertyListFormat format,
                                                           Error *error)
{
    const QVariant value = normalizedPropertyList(propertyList, error);
    // normalizedPropertyList has already filled in `*error`.
    if (!value.isValid())
        return {};
    return format == PropertyListFormat::Binary ? writeBinary(value, error) : writeXML(value, error);
}

bool PropertyListSerialization::propertyListIsValidForFormat(const QVariant &propertyList, PropertyListFormat format)
{
    // Encodes the whole value and discards the bytes, so limits of one form count too, such as the
    // XML date range. It costs as much as writing.
    return !dataWithPropertyList(propertyList, format).isEmpty();
}
