/*
 * Converts between JSON text and property-list values by walking Qt's JSON tree recursively.
 * Reading checks the size, parses the text, then has fromJSON build variants from the tree.
 * Writing normalizes the value first, has toJSON build the tree, then serializes it. The first
 * failure in either walk ends it, so a partly converted document is not returned.
 */
#include "foundation/JSONSerialization.h"

#include "foundation/PropertyListCodecs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace foundation::plist;

namespace {

// `depth` counts the containers around this value, so the root has 0. With a limit of 2, [[1]]
// would pass and [[[1]]] would fail at its third array; a scalar at the limit is still accepted.
// `out` is written only on success.
bool fromJSON(const QJsonValue &in, QVariant &out, Error *error, bool keepNull, int depth = 0)
{
    if ((in.isObject() || in.isArray()) && depth >= PropertyListSerialization::maximumDepth) {
        setError(error, readError(QStringLiteral("nested deeper than %1 containers").arg(PropertyListSerialization::maximumDepth)));
        return false;
    }
    switch (in.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = in.toObject();
        QVariantMap map;
        for (auto it = object.begin(); it != object.end(); ++it) {
            QVariant value;
            if (!fromJSON(it.value(), value, error, keepNull, depth + 1))
                return false;
            map.insert(it.key(), value);
        }
        out = map;
        return true;
    }
    case QJsonValue::Array: {
        const QJsonArray array = in.toArray();
        QVariantList list;
        list.reserve(array.size());
        for (const QJsonValue &element : array) {
            QVariant value;
            if (!fromJSON(element, value, error, keepNull, depth + 1))
                return false;
            list.append(value);
        }
        out = list;
        return true;
    }
    case QJsonValue::String:
        out = in.toString();
        return true;
    case QJsonValue::Bool:
        out = in.toBool();
        return true;
    case QJsonValue::Double: {
        // The parser keeps integral numbers that fit 64 bits as integers.
        const QVariant number = in.toVariant();
        if (number.typeId() == QMetaType::LongLong)
            out = QVariant::fromValue<qint64>(number.toLongLong());
        else
            out = in.toDouble();
        return true;
    }
    // The null that is kept is a valid variant holding nullptr, so it stays distinct from the
    // invalid variant that JSONObjectWithData returns on failure.
    default:
        if (keepNull && in.isNull()) {
            out = QVariant::fromValue(nullptr);
            return true;
        }
        setError(error, readError(QStringLiteral("JSON null has no property-list form")));
        return false;
    }
}

// Types are matched exactly: an int or a QStringList passed in directly would reach the default
// case and be refused, so the value must be normalized beforehand.
bool toJSON(const QVariant &in, QJsonValue &out, Error *error)
{
    const auto refuse = [&](const QString &reason) {
        setError(error, writeError(reason));
        return false;
    };
    switch (in.typeId()) {
    case QMetaType::QVariantMap: {
        QJsonObject object;
        const QVariantMap map = in.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            QJsonValue value;
            if (!toJSON(it.value(), value, error))
                return false;
            object.insert(it.key(), value);
        }
        out = object;
        return true;
    }
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant &element : in.toList()) {
            QJsonValue value;
            if (!toJSON(element, value, error))
                return false;
            array.append(value);
        }
        out = array;
        return true;
    }
    case QMetaType::QString:
        out = in.toString();
        return true;
    case QMetaType::Bool:
        out = in.toBool();
        return true;
    case QMetaType::LongLong:
        out = QJsonValue(qint64(in.toLongLong()));
        return true;
    case QMetaType::Double:
        // QJsonDocument would write a non-finite number as null, losing the value silently, so it
        // is refused here.
        if (!std::isfinite(in.toDouble()))
            return refuse(QStringLiteral("JSON has no form for infinity or NaN"));
        out = in.toDouble();
        return true;
    case QMetaType::QByteArray:
        return refuse(QStringLiteral("JSON has no form for data"));
    case QMetaType::QDateTime:
        return refuse(QStringLiteral("JSON has no form for dates"));
    default:
        return refuse(QStringLiteral("a value of type %1 is not a property-list value").arg(in.typeName()));
    }
}

} // namespace

QVariant JSONSerialization::JSONObjectWithData(const QByteArray &data, Error *error, ReadingOption option)
{
    // Checked before parsing, so an oversized document costs no parse.
    if (data.size() > PropertyListSerialization::maximumDocumentSize) {
        setError(error, readError(QStringLiteral("the document is larger than %1 bytes")
                                      .arg(PropertyListSerialization::maximumDocumentSize)));
        return {};
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    // A null document means the parse failed; an empty object or array is not null and goes on.
    if (document.isNull()) {
        setError(error, readError(QStringLiteral("JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString())));
        return {};
    }
    QVariant value;
    const QJsonValue root = document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array());
    if (!fromJSON(root, value, error, option == ReadingOption::KeepNull))
        return {};
    return value;
}

QByteArray JSONSerialization::dataWithJSONObject(const QVariant &object, WritingOption options, Error *error)
{
    const QVariant value = PropertyListSerialization::normalizedPropertyList(object, error);
    if (!value.isValid())
        return {};
    // Without this check a bare string would be written as [], since toArray on a value that is no
    // array answers an empty one.
    if (value.typeId() != QMetaType::QVariantMap && value.typeId() != QMetaType::QVariantList) {
        setError(error, writeError(QStringLiteral("the top level of JSON must be a dictionary or an array")));
        return {};
    }
    QJsonValue json;
    if (!toJSON(value, json, error))
        return {};
    const QJsonDocument document = json.isObject() ? QJsonDocument(json.toObject()) : QJsonDocument(json.toArray());
    QByteArray text = document.toJson(options == WritingOption::PrettyPrinted ? QJsonDocument::Indented : QJsonDocument::Compact);
    // The parser takes a U+FEFF that opens a string, written as raw UTF-8, for a byte-order mark
    // and drops it; written escaped it reads back. Those bytes stand only inside strings.
    text.replace("\xEF\xBB\xBF", "\\ufeff");
    return text;
}

bool JSONSerialization::isValidJSONObject(const QVariant &object)
{
    // Does a complete write and drops the text, so it costs as much as writing. Even an empty
    // dictionary gives {}, so no bytes means failure.
    return !dataWithJSONObject(object).isEmpty();
}
