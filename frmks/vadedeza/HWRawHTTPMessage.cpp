// The bare HTTP/1.x message: its start line, fields and body, read from and written to bytes.
#include "vadedeza/HWRawHTTPMessage.h"

namespace {

bool isTokenCharacter(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    // strchr also finds the terminating zero of its string, so a zero byte must be excluded
    // separately.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool isToken(const QByteArray &text)
{
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (!isTokenCharacter(c))
            return false;
    return true;
}

// "HTTP/1.1", letters in either case.
bool isVersion(const QByteArray &text)
{
    // The size is tested first, which keeps the indexes below in range. Any single digits pass, so
    // "http/1.0" is accepted as well.
    return text.size() == 8 && text.first(5).toUpper() == "HTTP/" && std::isdigit(uchar(text[5]))
        && text[6] == '.' && std::isdigit(uchar(text[7]));
}

// Strips spaces and tabs only, where QByteArray::trimmed would also drop line ends. A stray "\r"
// therefore survives for isFieldValue to refuse. Text made up of blanks gives an empty result.
QByteArray trimmedOfBlanks(const QByteArray &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    return text.mid(begin, end - begin);
}

// Field values may carry any byte but the controls other than tab.
bool isFieldValue(const QByteArray &value)
{
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // count as controls.
    for (const char c : value)
        if ((uchar(c) < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

QString reasonPhraseForStatusCode(qint64 code)
{
    switch (code) {
    case 100: return QStringLiteral("Continue");
    case 101: return QStringLiteral("Switching Protocols");
    case 200: return QStringLiteral("OK");
    case 201: return QStringLiteral("Created");
    case 202: return QStringLiteral("Accepted");
    case 204: return QStringLiteral("No Content");
    case 206: return QStringLiteral("Partial Content");
    case 301: return QStringLiteral("Moved Permanently");
    case 302: return QStringLiteral("Found");
    case 304: return QStringLiteral("Not Modified");
    case 400: return QStringLiteral("Bad Request");
    case 401: return QStringLiteral("Unauthorized");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not Found");
    case 405: return QStringLiteral("Method Not Allowed");
    case 411: return QStringLiteral("Length Required");
    case 413: return QStringLiteral("Payload Too Large");
    case 416: return QStringLiteral("Range Not Satisfiable");
    case 431: return QStringLiteral("Request Header Fields Too Large");
    case 500: return QStringLiteral("Internal Server Error");
    case 501: return QStringLiteral("Not Implemented");
    case 503: return QStringLiteral("Service Unavailable");
    // An empty phrase makes statusLine() end after the code.
    default: return {};
    }
}

} // namespace

// Whether it is a request must be settled before any bytes come, because parseStartLine chooses
// its grammar by it.
std::shared_ptr<HWRawHTTPMessage> HWRawHTTPMessage::createEmpty(bool isRequest)
{
    auto message = std::make_shared<HWRawHTTPMessage>();
    message->m_isRequest = isRequest;
    return message;
}

// Marks the header complete, so bytes appended later go straight to the body. No target is set,
// which makes serialized() derive one from the URL.
std::shared_ptr<HWRawHTTPMessage> HWRawHTTPMessage::createRequest(const QString &method, const QUrl &url,
                                                                  const QString &version)
{
    auto message = createEmpty(true);
    message->m_method = method;
    message->m_url = url;
    message->m_version = version;
    message->m_headerComplete = true;
    return message;
}

std::shared_ptr<HWRawHTTPMessage> HWRawHTTPMessage::createResponse(qint64 statusCode, const QString &reasonPhrase,
                                                                   const QString &version)
{
    auto message = createEmpty(false);
    message->m_statusCode = statusCode;
    // A caller's own phrase wins; an empty one is replaced by the standard phrase, if the table
    // has it.
    message->m_reasonPhrase = reasonPhrase.isEmpty() ? reasonPhraseForStatusCode(statusCode) : reasonPhrase;
    message->m_version = version;
    message->m_headerComplete = true;
    return message;
}

// Collects bytes until the empty line that ends the header, then parses the whole header at once.
// True may just mean that more bytes are needed; false is final, and later appends are refused
// too.
bool HWRawHTTPMessage::appendBytes(const char *bytes, qint64 length)
{
    if (m_failed)
        return false;
    // Body bytes are taken without a limit here; HWHTTPParser compares the body with its own
    // maximum.
    if (m_headerComplete) {
        m_body.append(bytes, length);
        return true;
    }
    // Blank lines before the start line are tolerated, as robust servers do.
    if (m_pending.isEmpty()) {
        // Skipped blanks are not stored, so m_pending stays empty and the skipping carries on over
        // several appends.
        while (length > 0 && (*bytes == '\r' || *bytes == '\n' || *bytes == ' ' || *bytes == '\t')) {
            ++bytes;
            --length;
        }
        if (length == 0)
            return true;
    }
    // Look for the empty line from just before the new bytes: its first half may have come earlier.
    const qsizetype searchFrom = std::max<qsizetype>(0, m_pending.size() - 3);
    m_pending.append(bytes, length);
    qsizetype headerEnd = -1;
    qsizetype bodyStart = -1;
    // A header end cut off by the previous append leaves at most "\n\r" pending, which the three
    // bytes of overlap cover. Both "\n\n" and "\n\r\n" end a header. In "GET / HTTP/1.1\r\n\r\nab"
    // the match is at 15, so headerEnd is 16 and bodyStart 18: the header keeps its last line end
    // and the body is "ab".
    for (qsizetype i = m_pending.indexOf('\n', searchFrom); i >= 0; i = m_pending.indexOf('\n', i + 1)) {
        if (i + 1 < m_pending.size() && m_pending[i + 1] == '\n') {
            headerEnd = i + 1;
            bodyStart = i + 2;
            break;
        }
        if (i + 2 < m_pending.size() && m_pending[i + 1] == '\r' && m_pending[i + 2] == '\n') {
            headerEnd = i + 1;
            bodyStart = i + 3;
            break;
        }
    }
    if (headerEnd < 0) {
        // Without this test a header that never ends would be buffered without bound.
        if (m_pending.size() > kMaximumHeaderLength) {
            m_headerTooLarge = true;
            m_failed = true;
            m_pending.clear();
            return false;
        }
        return true;
    }
    // The end may turn up past the limit within a single append. Only header bytes count, so a
    // short header followed by a large body in the same append passes.
    if (headerEnd > kMaximumHeaderLength) {
        m_headerTooLarge = true;
        m_failed = true;
        m_pending.clear();
        return false;
    }
    const QByteArray block = m_pending.first(headerEnd);
    // The body has to be taken out before m_pending is cleared; if the header then proves
    // malformed, it is dropped again.
    m_body = m_pending.mid(bodyStart);
    m_pending.clear();
    if (!parseHeader(block)) {
        m_failed = true;
        m_body.clear();
        return false;
    }
    m_headerComplete = true;
    return true;
}

bool HWRawHTTPMessage::parseStartLine(const QByteArray &line)
{
    if (m_isRequest) {
        // Splitting at each space means that a doubled space yields an empty extra part, and the
        // line is refused.
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || !isVersion(parts[2]))
            return false;
        for (const char c : parts[1])
            if (uchar(c) <= 0x20 || c == 0x7f)
                return false;
        const QUrl url = QUrl::fromEncoded(parts[1], QUrl::StrictMode);
        if (!url.isValid())
            return false;
        m_method = QString::fromLatin1(parts[0]);
        // The target is kept as received, so serialized() can write it back without rebuilding it
        // from the URL.
        m_target = QString::fromLatin1(parts[1]);
        m_url = url;
        m_version = QString::fromLatin1(parts[2].toUpper());
        return true;
    }
    // HTTP/1.1 SP 3DIGIT [SP reason]
    if (line.size() < 12 || !isVersion(line.first(8)) || line[8] != ' ')
        return false;
    // In "HTTP/1.1 404 Not Found" the code is at 9 to 11, the space at 12 and the reason from 13
    // on.
    const QByteArray code = line.mid(9, 3);
    for (const char c : code)
        if (!std::isdigit(uchar(c)))
            return false;
    // "HTTP/1.1 200" passes without a reason, while "HTTP/1.1 2000" is refused.
    if (line.size() > 12 && line[12] != ' ')
        return false;
    const QByteArray reason = line.mid(13);
    if (!isFieldValue(reason))
        return false;
    m_statusCode = code.toInt();
    // Three digits cap the code at 999; this refuses the low end, such as "099".
    if (m_statusCode < 100)
        return false;
    m_reasonPhrase = QString::fromLatin1(reason);
    m_version = QString::fromLatin1(line.first(8).toUpper());
    return true;
}

// Fields are stored in the order received, repeated names as separate entries. A false return can
// leave the start line and earlier fields filled in; appendBytes then marks the message as failed.
bool HWRawHTTPMessage::parseHeader(const QByteArray &block)
{
    // Lines may end in "\r\n" or a bare "\n". Only one "\r" is removed from each, so a second one
    // stays in a field's value and gets it refused.
    QList<QByteArray> lines = block.split('\n');
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    // The block ends with its last field's line end, which leaves one empty piece.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (lines.isEmpty() || !parseStartLine(lines.first()))
        return false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.startsWith(' ') || line.startsWith('\t')) {
            // A folded line continues the field above it.
            if (m_fields.isEmpty())
                return false;
            const QByteArray more = trimmedOfBlanks(line);
            if (!isFieldValue(more))
                return false;
            // "X: a" followed by an indented "b" becomes "a b", whatever the width of the indent.
            m_fields.last().second += QLatin1Char(' ') + QString::fromLatin1(more);
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        // Covers both a missing colon (-1) and an empty name (0). Only the first colon separates,
        // so "Host: a:80" has the value "a:80".
        if (colon <= 0)
            return false;
        const QByteArray name = line.first(colon);
        const QByteArray value = trimmedOfBlanks(line.mid(colon + 1));
        // The name is not trimmed, so a blank before the colon, as in "Host : a", makes it no
        // token and fails the header.
        if (!isToken(name) || !isFieldValue(value))
            return false;
        m_fields.append({QString::fromLatin1(name), QString::fromLatin1(value)});
    }
    return true;
}

QString HWRawHTTPMessage::statusLine() const
{
    if (m_isRequest)
        return {};
    QString line = m_version + QLatin1Char(' ') + QString::number(m_statusCode);
    if (!m_reasonPhrase.isEmpty())
        line += QLatin1Char(' ') + m_reasonPhrase;
    return line;
}

// Repeated fields are joined in order: "a" and "b" give "a, b". None means the field is absent,
// which differs from a field with an empty value.
std::optional<QString> HWRawHTTPMessage::headerField(const QString &name) const
{
    std::optional<QString> value;
    for (const auto &[fieldName, fieldValue] : m_fields) {
        if (fieldName.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (value)
            *value += QStringLiteral(", ") + fieldValue;
        else
            value = fieldValue;
    }
    return value;
}

// The first match keeps its place and its spelling of the name, and later ones are removed, so
// headerField() then returns exactly this value. A new name goes to the end.
void HWRawHTTPMessage::setHeaderField(const QString &name, const QString &value)
{
    for (qsizetype i = 0; i < m_fields.size(); ++i) {
        if (m_fields[i].first.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        m_fields[i].second = value;
        // Runs backwards so that a removal does not shift entries still to be examined.
        for (qsizetype j = m_fields.size() - 1; j > i; --j)
            if (m_fields[j].first.compare(name, Qt::CaseInsensitive) == 0)
                m_fields.removeAt(j);
        return;
    }
    m_fields.append({name, value});
}

// Gives one entry per name, in the order and spelling of its first appearance, with the values
// joined by headerField(). That lookup always finds a value here, since the name comes from
// m_fields itself.
QList<QPair<QString, QString>> HWRawHTTPMessage::allHeaderFields() const
{
    QList<QPair<QString, QString>> fields;
    for (const auto &field : m_fields) {
        bool seen = false;
        for (const auto &kept : fields)
            seen = seen || kept.first.compare(field.first, Qt::CaseInsensitive) == 0;
        if (!seen)
            fields.append({field.first, *headerField(field.first)});
    }
    return fields;
}

// Empty bytes mean there is no start line to write: a request without a method or a response
// without a positive status code. The body is written as it stands; no Content-Length is worked
// out here.
QByteArray HWRawHTTPMessage::serialized() const
{
    QByteArray bytes;
    if (m_isRequest) {
        if (m_method.isEmpty())
            return {};
        QByteArray target = m_target.toLatin1();
        if (target.isEmpty()) {
            // The path and query go on the request line; the host has its own field.
            target = m_url.path(QUrl::FullyEncoded).toLatin1();
            if (target.isEmpty())
                target = "/";
            if (m_url.hasQuery())
                target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
        }
        bytes = m_method.toLatin1() + ' ' + target + ' ' + m_version.toLatin1() + "\r\n";
    } else {
        if (m_statusCode <= 0)
            return {};
        bytes = statusLine().toLatin1() + "\r\n";
    }
    // Repeated fields go out on their own lines, not joined as in allHeaderFields().
    for (const auto &[name, value] : m_fields)
        bytes += name.toLatin1() + ": " + value.toLatin1() + "\r\n";
    // The empty line is required even without fields or a body, since it is what ends the header
    // for the reader.
    bytes += "\r\n";
    bytes += m_body;
    return bytes;
}
