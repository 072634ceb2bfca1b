// The XML property-list form through libplist. The library's XML reader is lenient where a wrong
// value would pass silently: "010" reads as octal 8, "abc" as the integer 0, a dictionary key
// without a value is dropped, a date beyond its signed 32-bit seconds wraps, and integers past
// 64 bits wrap. So every document is first checked against the format's grammar with
// QXmlStreamReader (element structure, scalar syntax and range, depth and value count), and only
// a document that passes is handed to the library to build the values.

#include "foundation/PropertyListCodecs.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace foundation::plist {

namespace {

/// The seconds since 2001 that the library's date functions take (signed 32-bit); the lowest
/// value is left out because it is what an overflowing date reads as.
constexpr qint64 minimumDateSeconds = qint64(std::numeric_limits<int32_t>::min()) + 1;
constexpr qint64 maximumDateSeconds = std::numeric_limits<int32_t>::max();

struct PlistDeleter
{
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

bool parseInteger(const QString &text, qint64 &value)
{
    static const QRegularExpression grammar(QStringLiteral("^[+-]?(0|[1-9][0-9]*|0[xX][0-9a-fA-F]+)$"));
    if (!grammar.match(text).hasMatch())
        return false;
    bool ok = false;
    const bool negative = text.startsWith(u'-');
    QStringView digits = QStringView(text).sliced(text.startsWith(u'+') || negative ? 1 : 0);
    int base = 10;
    if (digits.startsWith(u"0x") || digits.startsWith(u"0X")) {
        digits = digits.sliced(2);
        base = 16;
    }
    const qulonglong magnitude = digits.toULongLong(&ok, base);
    if (!ok)
        return false;
    if (negative) {
        if (magnitude > qulonglong(std::numeric_limits<qint64>::max()) + 1)
            return false;
        value = qint64(0 - magnitude);
        return true;
    }
    // Unsigned values from 2^63 keep their bits, as the library itself reads them.
    value = qint64(magnitude);
    return true;
}

bool isReal(const QString &text)
{
    static const QRegularExpression special(QStringLiteral("^[+-]?(nan|inf|infinity)$"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression grammar(QStringLiteral("^[+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    return special.match(text).hasMatch() || grammar.match(text).hasMatch();
}

bool parseDate(const QString &text, qint64 &secondsSince2001)
{
    static const QRegularExpression grammar(
        QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?Z$"));
    if (!grammar.match(text).hasMatch())
        return false;
    const QDateTime date = QDateTime::fromString(text.left(19) + u'Z', Qt::ISODate);
    if (!date.isValid())
        return false;
    secondsSince2001 = date.toSecsSinceEpoch() - referenceDateOffsetSeconds;
    return true;
}

/// Checks a document against the property-list grammar without building values.
class Validator
{
public:
    explicit Validator(const QByteArray &data) : m_xml(data) {}

    /// Empty when the document is sound; else the reason.
    QString check()
    {
        if (!nextSignificant() || !m_xml.isStartElement() || m_xml.name() != u"plist")
            return failure(QStringLiteral("the root element is not <plist>"));
        if (!nextSignificant())
            return failure(QStringLiteral("the document is truncated"));
        if (!m_xml.isStartElement())
            return failure(QStringLiteral("<plist> holds no value"));
        if (!value(0))
            return m_reason;
        if (!nextSignificant() || !m_xml.isEndElement())
            return failure(QStringLiteral("<plist> holds more than one value"));
        while (!m_xml.atEnd() && !m_xml.hasError())
            m_xml.readNext();
        if (m_xml.hasError())
            return failure(QString());
        return {};
    }

private:
    QString failure(const QString &reason)
    {
        if (m_xml.hasError())
            m_reason = QStringLiteral("line %1, column %2: %3")
                           .arg(m_xml.lineNumber())
                           .arg(m_xml.columnNumber())
                           .arg(m_xml.errorString());
        else if (m_reason.isEmpty())
            m_reason = QStringLiteral("line %1: %2").arg(m_xml.lineNumber()).arg(reason);
        return m_reason;
    }
    bool failed(const QString &reason)
    {
        failure(reason);
        return false;
    }

    /// Moves to the next element start or end, skipping comments, processing instructions, the
    /// document type and white space. Text that is not white space between elements is an error.
    bool nextSignificant()
    {
        while (!m_xml.atEnd()) {
            switch (m_xml.readNext()) {
            case QXmlStreamReader::StartElement:
            case QXmlStreamReader::EndElement:
                return true;
            case QXmlStreamReader::Characters:
                if (!m_xml.isWhitespace()) {
                    m_xml.raiseError(QStringLiteral("unexpected text \"%1\"").arg(m_xml.text().left(20)));
                    return false;
                }
                break;
            case QXmlStreamReader::Invalid:
                return false;
            default:
                break;
            }
        }
        return false;
    }

    /// The text of a scalar element, which holds no elements; the reader is then at its end.
    bool text(QString &out)
    {
        out = m_xml.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
        return !m_xml.hasError();
    }

    bool value(int depth)
    {
        if (++m_count > PropertyListSerialization::maximumObjectCount)
            return failed(QStringLiteral("more than %1 values").arg(PropertyListSerialization::maximumObjectCount));
        const QString name = m_xml.name().toString();
        QString content;
        if (name == u"dict" || name == u"array") {
            if (depth >= PropertyListSerialization::maximumDepth)
                return failed(QStringLiteral("nested deeper than %1 containers").arg(PropertyListSerialization::maximumDepth));
            const bool dict = name == u"dict";
            bool expectKey = true;
            while (nextSignificant()) {
                if (m_xml.isEndElement())
                    return !dict || expectKey || failed(QStringLiteral("a dictionary key has no value"));
                if (dict && expectKey) {
                    if (m_xml.name() != u"key")
                        return failed(QStringLiteral("<%1> where a dictionary key belongs").arg(m_xml.name()));
                    if (!text(content))
                        return failed(QString());
                } else if (!value(depth + 1)) {
                    return false;
                }
                expectKey = !expectKey;
            }
            return failed(QStringLiteral("the document is truncated"));
        }
        if (name == u"true" || name == u"false" || name == u"string") {
            if (!text(content))
                return failed(QString());
            return name == u"string" || content.trimmed().isEmpty()
                   || failed(QStringLiteral("<%1> holds text").arg(name));
        }
        if (name == u"integer") {
            qint64 number = 0;
            if (!text(content))
                return failed(QString());
            return parseInteger(content.trimmed(), number)
                   || failed(QStringLiteral("\"%1\" is not a 64-bit integer").arg(content.left(40)));
        }
        if (name == u"real") {
            if (!text(content))
                return failed(QString());
            return isReal(content.trimmed()) || failed(QStringLiteral("\"%1\" is not a real number").arg(content.left(40)));
        }
        if (name == u"date") {
            qint64 seconds = 0;
            if (!text(content))
                return failed(QString());
            if (!parseDate(content.trimmed(), seconds))
                return failed(QStringLiteral("\"%1\" is not a date").arg(content.left(40)));
            return (seconds >= minimumDateSeconds && seconds <= maximumDateSeconds)
                   || failed(QStringLiteral("the date %1 is out of range").arg(content.trimmed()));
        }
        if (name == u"data") {
            if (!text(content))
                return failed(QString());
            content.remove(QRegularExpression(QStringLiteral("\\s")));
            const auto decoded = QByteArray::fromBase64Encoding(content.toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            return decoded.decodingStatus == QByteArray::Base64DecodingStatus::Ok
                   || failed(QStringLiteral("<data> is not Base64"));
        }
        return failed(QStringLiteral("unknown element <%1>").arg(name));
    }

    QXmlStreamReader m_xml;
    QString m_reason;
    qint64 m_count = 0;
};

/// The library's UTF-8 text as it stands: QString::fromUtf8 takes a leading U+FEFF for a
/// byte-order mark and drops it, so a string or key that opens with one would lose it on every
/// read and a document would change each time it is saved.
QString fromLibraryText(const char *text)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(text));
}

QVariant fromNode(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return bool(value);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return QVariant::fromValue<qint64>(qint64(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        char *text = nullptr;
        plist_get_string_val(node, &text);
        const QString value = fromLibraryText(text);
        std::free(text);
        return value;
    }
    case PLIST_DATA: {
        char *bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        const QByteArray value(bytes, qsizetype(length));
        std::free(bytes);
        return value;
    }
    case PLIST_DATE: {
        int32_t seconds = 0, microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        const qint64 ms = (qint64(seconds) + referenceDateOffsetSeconds) * 1000 + microseconds / 1000;
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
    }
    case PLIST_UID: {
        uint64_t value = 0;
        plist_get_uid_val(node, &value);
        return QVariantMap{{QStringLiteral("CF$UID"), QVariant::fromValue<qint64>(qint64(value))}};
    }
    case PLIST_ARRAY: {
        QVariantList list;
        const uint32_t size = plist_array_get_size(node);
        list.reserve(size);
        for (uint32_t i = 0; i < size; ++i)
            list.append(fromNode(plist_array_get_item(node, i)));
        return list;
    }
    case PLIST_DICT: {
        QVariantMap map;
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        for (;;) {
            char *key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            map.insert(fromLibraryText(key), fromNode(value));
            std::free(key);
        }
        std::free(iterator);
        return map;
    }
    default:
        return {};
    }
}

/// Whether XML 1.0 can hold the text: no control characters but tab, line feed and carriage
/// return, no unpaired surrogates, no U+FFFE or U+FFFF.
bool isXMLText(const QString &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r')
            return false;
        if (c == 0xFFFE || c == 0xFFFF)
            return false;
        if (QChar::isHighSurrogate(c)) {
            if (i + 1 >= text.size() || !text.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (QChar::isLowSurrogate(c)) {
            return false;
        }
    }
    return true;
}

plist_t toNode(const QVariant &value, Error *error)
{
    const auto refuse = [&](const QString &reason) -> plist_t {
        setError(error, writeError(reason));
        return nullptr;
    };
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool());
    case QMetaType::LongLong:
        // The library keeps integers as their 64-bit pattern and writes them signed.
        return plist_new_uint(uint64_t(value.toLongLong()));
    case QMetaType::Double:
        return plist_new_real(value.toDouble());
    case QMetaType::QString: {
        const QString text = value.toString();
        if (!isXMLText(text))
            return refuse(QStringLiteral("a string holds characters that XML cannot carry"));
        return plist_new_string(text.toUtf8().constData());
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), uint64_t(bytes.size()));
    }
    case QMetaType::QDateTime: {
        const qint64 ms = value.toDateTime().toMSecsSinceEpoch() - referenceDateOffsetSeconds * 1000;
        const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
        if (seconds < minimumDateSeconds || seconds > maximumDateSeconds)
            return refuse(QStringLiteral("the date %1 is outside the range of the XML form")
                              .arg(value.toDateTime().toString(Qt::ISODate)));
        return plist_new_date(int32_t(seconds), int32_t((ms - seconds * 1000) * 1000));
    }
    case QMetaType::QVariantList: {
        PlistPtr array(plist_new_array());
        for (const QVariant &element : value.toList()) {
            plist_t child = toNode(element, error);
            if (!child)
                return nullptr;
            plist_array_append_item(static_cast<plist_t>(array.get()), child);
        }
        return static_cast<plist_t>(array.release());
    }
    case QMetaType::QVariantMap: {
        PlistPtr dict(plist_new_dict());
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (!isXMLText(it.key()))
                return refuse(QStringLiteral("a dictionary key holds characters that XML cannot carry"));
            plist_t child = toNode(it.value(), error);
            if (!child)
                return nullptr;
            plist_dict_set_item(static_cast<plist_t>(dict.get()), it.key().toUtf8().constData(), child);
        }
        return static_cast<plist_t>(dict.release());
    }
    default:
        return refuse(QStringLiteral("a value of type %1 is not a property-list value").arg(value.typeName()));
    }
}

} // namespace

QVariant readXML(const QByteArray &data, Error *error)
{
    if (data.trimmed().isEmpty()) {
        setError(error, readError(QStringLiteral("the document is empty")));
        return {};
    }
    // No control character but tab and line ends may stand in XML, and the stream reader lets a
    // NUL byte through: the property-list parser would then hold a string cut short by it.
    for (const char c : data) {
        if (uchar(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            setError(error, readError(QStringLiteral("the document holds a control character (0x%1)")
                                          .arg(uint(uchar(c)), 2, 16, QLatin1Char('0'))));
            return {};
        }
    }
    const QString problem = Validator(data).check();
    if (!problem.isEmpty()) {
        setError(error, readError(problem));
        return {};
    }
    plist_t root = nullptr;
    plist_from_xml(data.constData(), uint32_t(data.size()), &root);
    if (!root) {
        setError(error, readError(QStringLiteral("the XML property list could not be parsed")));
        return {};
    }
    PlistPtr owner(root);
    const QVariant value = fromNode(root);
    if (!value.isValid())
        setError(error, readError(QStringLiteral("the XML property list holds an unknown value")));
    return value;
}

QByteArray writeXML(const QVariant &value, Error *error)
{
    PlistPtr root(toNode(value, error));
    if (!root)
        return {};
    char *text = nullptr;
    uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(root.get()), &text, &length);
    if (!text) {
        setError(error, writeError(QStringLiteral("the XML library produced nothing")));
        return {};
    }
    QByteArray out(text, qsizetype(length));
    plist_to_xml_free(text);
    return out;
}

} // namespace foundation::plist
