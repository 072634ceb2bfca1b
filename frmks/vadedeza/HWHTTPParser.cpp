// The incremental HTTP parser: one message at a time, its end found by Content-Length.
#include "vadedeza/HWHTTPMessage.h"

#include "foundation/Assert.h"

namespace {

// These are the same four characters HWRawHTTPMessage::appendBytes drops ahead of a start line, so
// the check for "HTTP/" begins at the byte where the message itself will begin.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Statuses whose responses end at their header whatever they announce.
bool responseHasNoBody(qint64 statusCode)
{
    return (statusCode >= 100 && statusCode <= 199) || statusCode == 204 || statusCode == 304;
}

// Digits only: a sign, blanks inside or trailing text are refused, as are values past 63 bits.
std::optional<quint64> contentLengthValue(const QString &text)
{
    // A blank value gives none rather than 0. So does "5, 5", the form in which
    // HWRawHTTPMessage::headerField joins two fields of one name: the comma is not a digit.
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    quint64 value = 0;
    for (const QChar c : trimmed) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        const quint64 digit = quint64(c.unicode() - '0');
        // Tests before multiplying, so the product cannot wrap. With value 922337203685477580 a
        // digit 7 still passes and gives 9223372036854775807; a digit 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (value > (quint64(std::numeric_limits<qint64>::max()) - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

// Records the error only; the status stays as it was, unlike in fail().
void HWHTTPParser::setParserError(const Error &error)
{
    m_error = error;
}

// Failure is final: both appendBytes and finishParsingWithClosedConnection assert that it has not
// happened yet. The status is returned so that callers can leave with it directly.
HWHTTPParserStatus HWHTTPParser::fail(const Error &error)
{
    m_error = error;
    m_status = HWHTTPParserStatusFailed;
    return m_status;
}

HWHTTPParserStatus HWHTTPParser::appendBytes(const char *bytes, qint64 length)
{
    FN_ASSERT(m_status != HWHTTPParserStatusComplete && m_status != HWHTTPParserStatusFailed,
              "Can't append bytes, already done parsing");
    FN_PARAMETER_ASSERT(bytes);
    FN_PARAMETER_ASSERT(length > 0);
    // The count describes the latest append only.
    m_leftoverBytes = 0;

    if (m_message) {
        if (!m_message->appendBytes(bytes, length)) {
            if (m_message->message()->isHeaderTooLarge())
                return fail(HWError(HWErrorParserHeaderTooLarge,
                                    QStringLiteral("The HTTP header is longer than %1 bytes.").arg(HWHTTPParserMaximumHeaderLength)));
            return fail(HWError(HWErrorParserCannotAppend, QStringLiteral("Cannot append bytes to message.")));
        }
        // This append may have ended the header and brought body bytes too, so headerCompleted()
        // counts those itself. Once the body is being read, the whole append is body.
        if (m_status == HWHTTPParserStatusReadingHeader)
            return headerCompleted();
        return applyBodyRules(length);
    }

    // Whether a request or a response comes: "HTTP/" in any case begins a response.
    QByteArray examined = m_initialData;
    examined.append(bytes, length);
    qsizetype position = 0;
    while (position < examined.size() && isBlank(examined[position]))
        ++position;
    static const char upper[] = "HTTP";
    static const char lower[] = "http";
    std::optional<bool> isRequest;
    // Running out of bytes leaves the question open. "HEAD" differs at its second letter and is a
    // request; "HTTP" followed by anything but "/" is one too.
    for (int matched = 0;; ++matched, ++position) {
        if (position >= examined.size())
            break;
        const char c = examined[position];
        if (matched == 4) {
            isRequest = c != '/';
            break;
        }
        if (c != upper[matched] && c != lower[matched]) {
            isRequest = true;
            break;
        }
    }
    if (!isRequest) {
        // Everything seen so far is kept, so "HT" and then "TP/1.1 200" are judged together. A
        // non-empty buffer also tells finishParsingWithClosedConnection that something had
        // arrived.
        m_initialData = examined;
        return m_status;
    }
    m_isRequest = *isRequest;
    m_message = HWHTTPMessage::initEmptyMessageAsRequest(m_isRequest);
    m_initialData.clear();
    m_status = HWHTTPParserStatusReadingHeader;
    // Passes on the buffered bytes along with the new ones; giving only the new ones would lose
    // the start of the start line.
    if (!m_message->appendBytes(examined.constData(), examined.size())) {
        if (m_message->message()->isHeaderTooLarge())
            return fail(HWError(HWErrorParserHeaderTooLarge,
                                QStringLiteral("The HTTP header is longer than %1 bytes.").arg(HWHTTPParserMaximumHeaderLength)));
        return fail(HWError(HWErrorParserCannotAppend, QStringLiteral("Cannot append bytes to empty message.")));
    }
    return headerCompleted();
}

// Called after each append that was given to an unfinished header, so it first has to find out
// whether the header has ended. It gets past that test once per message, because the status then
// moves on.
HWHTTPParserStatus HWHTTPParser::headerCompleted()
{
    if (!m_message->isHeaderComplete())
        return m_status;
    m_status = HWHTTPParserStatusReadingBody;
    // Comes before Content-Length, so a message carrying both fields fails here.
    if (const std::optional<QString> encoding = m_message->transferEncoding())
        return fail(HWError(HWErrorParserTransferEncoding,
                            QStringLiteral("Transfer-Encoding is not currently supported: %1").arg(*encoding)));
    if (const std::optional<QString> length = m_message->contentLength()) {
        const std::optional<quint64> value = contentLengthValue(*length);
        if (!value)
            return fail(HWError(HWErrorParserInvalidContentLength, QStringLiteral("Invalid Content-Length: %1").arg(*length)));
        m_hasContentLength = true;
        m_contentLength = *value;
    }
    // Whatever followed the header in this append is measured against the body's rules.
    return applyBodyRules(m_message->body().size());
}

// `appendedLength` is how many body bytes the latest append brought; it is the upper limit for
// what may be handed back as leftover.
HWHTTPParserStatus HWHTTPParser::applyBodyRules(qint64 appendedLength)
{
    const quint64 received = quint64(m_message->body().size());
    // Requests are judged by their field, responses by their status: a 204 with "Content-Length:
    // 10" still ends at its header.
    const bool endsAtHeader = m_isRequest ? !m_hasContentLength : responseHasNoBody(m_message->responseStatusCode());
    if (endsAtHeader) {
        // A request without Content-Length has no body (RFC 9112 6.3): what follows is the next
        // message. So is anything after a 1xx, 204 or 304 response, such as the first request on
        // a connection that was just upgraded.
        if (received > 0) {
            // This branch completes the message as soon as the header ends, so all these bytes
            // came with the latest append.
            m_leftoverBytes = qint64(received);
            QByteArray none;
            m_message->message()->setBody(none);
        }
        m_status = HWHTTPParserStatusComplete;
        return m_status;
    }
    if (m_hasContentLength) {
        // Judges the announced length, so an oversized message fails at its header, before its
        // body is collected. 8388608 is accepted, 8388609 is not.
        if (m_contentLength > quint64(HWHTTPParserMaximumBodyLength))
            return fail(HWError(HWErrorParserBodyTooLarge,
                                QStringLiteral("The HTTP body is longer than %1 bytes.").arg(HWHTTPParserMaximumBodyLength)));
        if (received == m_contentLength) {
            m_status = HWHTTPParserStatusComplete;
        } else if (received > m_contentLength) {
            // With Content-Length 5 and "helloGET" received, the extra is 3 and "hello" stays.
            // Before this append the body was still short, or the message would have been
            // complete, so the extra cannot exceed the append unless the counts disagree.
            const quint64 extra = received - m_contentLength;
            if (extra > quint64(appendedLength))
                return fail(HWError(HWErrorParserBodyLongerThanContentLength,
                                    QString::asprintf("Content-Length is %llu, but body length is %llu.",
                                                      static_cast<unsigned long long>(m_contentLength),
                                                      static_cast<unsigned long long>(received))));
            m_leftoverBytes = qint64(extra);
            m_message->setBody(m_message->body().first(qsizetype(m_contentLength)));
            m_status = HWHTTPParserStatusComplete;
        }
        // A body that is still short leaves the status at reading the body.
        return m_status;
    }
    // A response without Content-Length runs to the close of the connection.
    if (received > quint64(HWHTTPParserMaximumBodyLength))
        return fail(HWError(HWErrorParserBodyTooLarge,
                            QStringLiteral("The HTTP body is longer than %1 bytes.").arg(HWHTTPParserMaximumBodyLength)));
    return m_status;
}

HWHTTPParserStatus HWHTTPParser::finishParsingWithClosedConnection()
{
    FN_ASSERT(m_status != HWHTTPParserStatusComplete && m_status != HWHTTPParserStatusFailed,
              "Can't finish parsing, already done parsing");
    if (m_status == HWHTTPParserStatusReadingBody) {
        // A full body would already have completed the message, so being here with a
        // Content-Length means bytes are lacking.
        if (m_hasContentLength)
            return fail(HWError(HWErrorParserClosedInBody,
                                QStringLiteral("The connection was closed in the middle of the message body.")));
        // Holds because applyBodyRules completes a request without Content-Length at its header.
        FN_ASSERT(!m_isRequest, "Requests cannot be terminated by closing the connection");
        m_status = HWHTTPParserStatusComplete;
        return m_status;
    }
    // A close before any byte arrived is no error: the status stays initial.
    if (m_status == HWHTTPParserStatusInitial && m_initialData.isEmpty())
        return m_status;
    return fail(HWError(HWErrorParserClosedInMessage, QStringLiteral("The connection was closed in the middle of the message.")));
}
