// HTTP messages: construction, header accessors, credentials, byte ranges and the Date header.
#include "vadedeza/HWHTTPMessage.h"

#include "foundation/Assert.h"
#include "virirez/FNCategories.h"
#include "virirez/FNLogError.h"

#include <QDateTime>
#include <QStringEncoder>

#include <algorithm>

namespace {

// Wraps a raw HTTP message with factories for requests and responses, header and body access, and
// readers for structured header values. The factories stamp this version on what they create and
// fill in headers such as Host, Authorization, Date or Content-Length through the same setters
// callers use. Getters answer with an empty or zero value when there is no raw message, while
// setBody and setHeaderFieldName need one. Credentials are written and read back as a pair of
// functions, and byteRanges runs a small scanner over the Range value, giving either every range
// or none.
const QString kVersion = QStringLiteral("HTTP/1.1");

// Reads unsigned decimal numbers and single characters off lower-cased text, blanks skipped.
class RangeScanner
{
public:
    explicit RangeScanner(QString text) : m_text(std::move(text)) {}

    bool atEnd()
    {
        skipBlanks();
        return m_position >= m_text.size();
    }
    bool scanString(QStringView expected)
    {
        // Blanks are consumed even when the match then fails; the expected text is consumed only
        // on a match. That lets byteRanges try one form and fall back to another.
        skipBlanks();
        if (!QStringView(m_text).mid(m_position).startsWith(expected))
            return false;
        m_position += expected.size();
        return true;
    }
    bool scanCharacter(QChar expected)
    {
        skipBlanks();
        if (m_position >= m_text.size() || m_text[m_position] != expected)
            return false;
        ++m_position;
        return true;
    }
    // Looks without consuming, so that byteRanges can see a comma and still leave it for the end
    // of its loop.
    bool peekCharacter(QChar expected)
    {
        skipBlanks();
        return m_position < m_text.size() && m_text[m_position] == expected;
    }
    /// A number that fits a signed 64-bit value, as the system's scanners read them.
    std::optional<quint64> scanNumber()
    {
        skipBlanks();
        quint64 value = 0;
        qsizetype digits = 0;
        // isDigit accepts the digits of other scripts too; the limit of 128 leaves just 0 to 9,
        // for which the subtraction below gives the right value.
        while (m_position < m_text.size() && m_text[m_position].isDigit() && m_text[m_position].unicode() < 128) {
            const quint64 digit = quint64(m_text[m_position].unicode() - '0');
            // Tested before multiplying, so the value cannot wrap. The largest signed value ends
            // in 7: with 922337203685477580 read so far, a 7 gives a limit of 922337203685477580
            // and passes, while an 8 gives 922337203685477579 and is refused.
            if (value > (quint64(std::numeric_limits<qint64>::max()) - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
            ++m_position;
            ++digits;
        }
        // Tells a missing number from a real 0.
        if (digits == 0)
            return std::nullopt;
        return value;
    }

private:
    void skipBlanks()
    {
        while (m_position < m_text.size() && m_text[m_position].isSpace())
            ++m_position;
    }
    QString m_text;
    qsizetype m_position = 0;
};

bool isWellFormedUnicode(const QString &text)
{
    // A QString can hold half of a surrogate pair, which has no UTF-8 form. The stateless flag
    // makes such a half at the very end an error instead of state kept for a next call, and the
    // round trip below confirms that nothing was replaced.
    QStringEncoder encoder(QStringEncoder::Utf8, QStringConverter::Flag::Stateless);
    const QByteArray bytes = encoder(text);
    return !encoder.hasError() && QString::fromUtf8(bytes) == text;
}

} // namespace

// MARK: - HWByteRange

HWByteRange::HWByteRange(HWByteRangeType type) : m_type(type)
{
    FN_ASSERT(type != HWByteRangeTypeInvalid, "type != HWByteRangeTypeInvalid");
}

void HWByteRange::setFirstByte(quint64 firstByte)
{
    // A suffix range such as -200 has no first byte, just a count taken from the end.
    FN_ASSERT(m_type != HWByteRangeTypeSuffix, "Can't set first byte of suffix range");
    m_firstByte = firstByte;
}

void HWByteRange::setLastByte(quint64 lastByte)
{
    // A prefix range such as 600- runs to the end and has no last byte. For a suffix range this
    // field holds the count of bytes, not a position, so readers must look at the type first.
    FN_ASSERT(m_type != HWByteRangeTypePrefix, "Can't set last byte of prefix range");
    m_lastByte = lastByte;
}

// MARK: - Construction

std::shared_ptr<HWHTTPMessage> HWHTTPMessage::initEmptyMessageAsRequest(bool isRequest)
{
    return std::make_shared<HWHTTPMessage>(HWRawHTTPMessage::createEmpty(isRequest));
}

std::shared_ptr<HWHTTPMessage> HWHTTPMessage::initRequestWithMethod(const QString &method, const QUrl &url)
{
    FN_PARAMETER_ASSERT(!method.isEmpty());
    FN_PARAMETER_ASSERT(!url.isEmpty());
    auto message = std::make_shared<HWHTTPMessage>(HWRawHTTPMessage::createRequest(method, url, kVersion));
    if (!url.host().isEmpty()) {
        // 0 stands for a URL without an explicit port, and Host then carries the name alone; with
        // port 8080 on example.org it becomes example.org:8080.
        const int port = url.port(0);
        message->setHost(port != 0 ? QStringLiteral("%1:%2").arg(url.host()).arg(port) : url.host());
    }
    // Both parts are needed: a URL with a user but no password gets no Authorization header.
    if (!url.userName().isEmpty() && !url.password().isEmpty())
        message->setBasicAuthenticationUser(url.userName(), url.password());
    return message;
}

std::shared_ptr<HWHTTPMessage> HWHTTPMessage::initResponseWithStatusCode(qint64 statusCode)
{
    FN_PARAMETER_ASSERT(statusCode > 0);
    auto message = std::make_shared<HWHTTPMessage>(HWRawHTTPMessage::createResponse(statusCode, {}, kVersion));
    // addDateHeader asserts that no Date is there yet, so callers of this factory must not add one
    // again.
    message->addDateHeader();
    return message;
}

std::shared_ptr<HWHTTPMessage> HWHTTPMessage::OKResponseWithBody(const std::optional<QByteArray> &body)
{
    // No body and an empty body both end up with a Content-Length of 0, the second by way of
    // setBody.
    auto message = initResponseWithStatusCode(200);
    if (body)
        message->setBody(*body);
    else
        message->setContentLength(QStringLiteral("0"));
    return message;
}

std::shared_ptr<HWHTTPMessage> HWHTTPMessage::errorResponseWithUTF8Body(const std::optional<QByteArray> &body,
                                                                        qint64 statusCode)
{
    FN_PARAMETER_ASSERT(statusCode >= HWHTTPMessageResponseStatusCodeBadRequest);
    auto message = initResponseWithStatusCode(statusCode);
    // A body that is present but empty still gets the text Content-Type; pass none to leave that
    // header out.
    if (body) {
        message->setBody(*body);
        message->setContentType(QStringLiteral("text/plain; charset=utf-8"));
    } else {
        message->setContentLength(QStringLiteral("0"));
    }
    return message;
}

bool HWHTTPMessage::isKnownRequestMethod(const QString &method)
{
    FN_PARAMETER_ASSERT(!method.isNull());
    static const QStringList known = {QStringLiteral("GET"), QStringLiteral("HEAD"), QStringLiteral("POST"),
                                      QStringLiteral("OPTIONS"), QStringLiteral("PUT"), QStringLiteral("DELETE"),
                                      QStringLiteral("TRACE"), QStringLiteral("CONNECT")};
    // The comparison is case-sensitive: GET is known, get is not.
    return known.contains(method);
}

// MARK: - Reading and building

bool HWHTTPMessage::isRequest() const
{
    return m_message && m_message->isRequest();
}

bool HWHTTPMessage::appendBytes(const char *bytes, qint64 length)
{
    // False also when there is no raw message, so the caller cannot tell that from bytes that were
    // refused.
    return m_message && m_message->appendBytes(bytes, length);
}

bool HWHTTPMessage::isHeaderComplete() const
{
    return m_message && m_message->isHeaderComplete();
}

QByteArray HWHTTPMessage::body() const
{
    return m_message ? m_message->body() : QByteArray();
}

void HWHTTPMessage::setBody(const QByteArray &body)
{
    m_message->setBody(body);
    // The length counts bytes, not characters, and is renewed with each call, so a body replaced
    // here never keeps the Content-Length of the one before.
    setContentLength(QString::number(body.size()));
}

qint64 HWHTTPMessage::responseStatusCode() const
{
    return m_message ? m_message->statusCode() : 0;
}

QString HWHTTPMessage::requestMethod() const
{
    return m_message ? m_message->requestMethod() : QString();
}

QUrl HWHTTPMessage::requestURL() const
{
    return m_message ? m_message->requestURL() : QUrl();
}

QByteArray HWHTTPMessage::serializedMessage() const
{
    // Empty bytes are what sendHTTPMessage takes as the sign that a message cannot be serialised.
    return m_message ? m_message->serialized() : QByteArray();
}

std::optional<QString> HWHTTPMessage::headerFieldValueForFieldName(const QString &name) const
{
    FN_PARAMETER_ASSERT(!name.isNull());
    return m_message ? m_message->headerField(name) : std::nullopt;
}

void HWHTTPMessage::setHeaderFieldName(const QString &name, const QString &value)
{
    FN_PARAMETER_ASSERT(!name.isEmpty());
    FN_PARAMETER_ASSERT(!value.isNull() || value.isEmpty());
    m_message->setHeaderField(name, value);
}

// MARK: - Basic credentials

void HWHTTPMessage::setBasicAuthenticationUser(const QString &user, const QString &password)
{
    // The logs name the user only: a password never goes into a log.
    if (!isWellFormedUnicode(user) || !isWellFormedUnicode(password)) {
        FNLogError(QStringLiteral("%1 Non-UTF8 user:%2").arg(QLatin1String(__func__), user));
        return;
    }
    // User a with password b is joined as a:b and encoded as YTpi, so the header value becomes
    // Basic YTpi.
    const QString encoded = base64Encode((user + QLatin1Char(':') + password).toUtf8());
    if (encoded.isEmpty()) {
        FNLogError(QStringLiteral("%1 Can't Base64 encode user:%2").arg(QLatin1String(__func__), user));
        return;
    }
    setAuthorization(QStringLiteral("Basic %1").arg(encoded));
}

std::optional<QString> HWHTTPMessage::basicAuthenticationUserPassword() const
{
    const std::optional<QString> header = authorization();
    if (!header)
        return std::nullopt;
    const QString value = stringByTrimmingWhitespace(*header);
    if (value.isEmpty() || !value.startsWith(QLatin1String("Basic")))
        return std::nullopt;
    // Skips the five letters of Basic and trims the blank after it: Basic YTpi leaves YTpi, which
    // decodes to a:b. Text that is not Base64 gives none.
    const std::optional<QByteArray> decoded = dataByDecodingBase64(stringByTrimmingWhitespace(value.mid(5)));
    if (!decoded)
        return std::nullopt;
    return stringWithUTF8Data(*decoded);
}

std::optional<QString> HWHTTPMessage::basicAuthenticationUser() const
{
    return basicAuthenticationPart(0);
}

std::optional<QString> HWHTTPMessage::basicAuthenticationPassword() const
{
    return basicAuthenticationPart(1);
}

std::optional<QString> HWHTTPMessage::basicAuthenticationPart(int index) const
{
    const std::optional<QString> userPassword = basicAuthenticationUserPassword();
    if (!userPassword)
        return std::nullopt;
    // Exactly one colon: a password that holds one cannot be told from its user.
    const QStringList parts = userPassword->split(QLatin1Char(':'));
    // The split keeps empty parts, so a: gives user a and an empty password, whereas a:b:c has
    // three parts and gives none for both user and password. The size is checked before the index,
    // which is 0 or 1, is used.
    return parts.size() == 2 ? std::optional<QString>(parts[index]) : std::nullopt;
}

// MARK: - Byte ranges, Date, description

QList<std::shared_ptr<HWByteRange>> HWHTTPMessage::byteRanges() const
{
    const std::optional<QString> value = range();
    if (!value || value->isEmpty())
        return {};
    // Lower-casing first lets Bytes=0-1 match as well.
    RangeScanner scanner(value->toLower());
    if (!scanner.scanString(u"bytes") || scanner.atEnd() || !scanner.scanCharacter(QLatin1Char('=')) || scanner.atEnd())
        return {};
    QList<std::shared_ptr<HWByteRange>> ranges;
    // For bytes=0-499, 600-, -200 the rounds give a full range 0 to 499, a prefix from 600 and a
    // suffix of 200. Each round consumes at least one character or returns, so the loop ends; one
    // malformed entry drops the ranges already collected too.
    while (!scanner.atEnd()) {
        if (scanner.scanCharacter(QLatin1Char('-'))) {
            const std::optional<quint64> count = scanner.scanNumber();
            if (!count)
                return {};
            auto entry = std::make_shared<HWByteRange>(HWByteRangeTypeSuffix);
            entry->setLastByte(*count);
            ranges.append(entry);
        } else {
            const std::optional<quint64> first = scanner.scanNumber();
            if (!first || !scanner.scanCharacter(QLatin1Char('-')))
                return {};
            // Checked before a second number is read, since otherwise 600- would fail for want of
            // one.
            if (scanner.atEnd() || scanner.peekCharacter(QLatin1Char(','))) {
                auto entry = std::make_shared<HWByteRange>(HWByteRangeTypePrefix);
                entry->setFirstByte(*first);
                ranges.append(entry);
            } else {
                const std::optional<quint64> last = scanner.scanNumber();
                // Both ends are inclusive, so 5-5 is a valid range of one byte, while 500-499 is
                // refused.
                if (!last || *last < *first)
                    return {};
                auto entry = std::make_shared<HWByteRange>(HWByteRangeTypeFull);
                entry->setFirstByte(*first);
                entry->setLastByte(*last);
                ranges.append(entry);
            }
        }
        // The result is not needed: the last range has no comma after it, and the loop condition
        // notices the end.
        scanner.scanCharacter(QLatin1Char(','));
    }
    return ranges;
}

void HWHTTPMessage::addDateHeader()
{
    FN_ASSERT(!headerFieldValueForFieldName(QStringLiteral("Date")), "Added Date: header twice");
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Date and time come from one reading of the clock, so they cannot fall on either side of
    // midnight. UTC matches the fixed +0000 in the format.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDate date = now.date();
    const QTime time = now.time();
    // The month names come from the table, so they stay English in every locale; month() counts
    // from 1, so March, 3, picks index 2. The day is not padded, the time fields are: 9:07:03
    // prints as 09:07:03.
    setHeaderFieldName(QStringLiteral("Date"),
                       QString::asprintf("%li %s %li %02li:%02li:%02li +0000", long(date.day()),
                                         months[date.month() - 1], long(date.year()), long(time.hour()),
                                         long(time.minute()), long(time.second())));
}

QString HWHTTPMessage::description() const
{
    if (!m_message)
        return QString::asprintf("%p: NULL message", static_cast<const void *>(this));
    QList<QPair<QString, QString>> fields = m_message->allHeaderFields();
    // Sorted by name, so that two dumps of the same headers can be compared line by line.
    std::sort(fields.begin(), fields.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    QString headers;
    for (const auto &[name, value] : fields) {
        // Dumps go to logs: credentials never do.
        const bool secret = name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String("Proxy-Authorization"), Qt::CaseInsensitive) == 0;
        headers += QStringLiteral("\t%1: %2\n").arg(name, secret ? QStringLiteral("<redacted>") : value);
    }
    // A request shows its URL, without the password, and a response its status line; the other
    // field reads (null). Of the body just the size is printed, so its content stays out of the
    // logs.
    return QStringLiteral("<HWHTTPMessage %1: url=%2 status=%3 headers:\n%4\n\tbody: %5 bytes>")
        .arg(QString::asprintf("%p", static_cast<const void *>(this)),
             m_message->isRequest() ? m_message->requestURL().toString(QUrl::RemovePassword) : QStringLiteral("(null)"),
             m_message->isRequest() ? QStringLiteral("(null)") : m_message->statusLine(), headers)
        .arg(m_message->body().size());
}
