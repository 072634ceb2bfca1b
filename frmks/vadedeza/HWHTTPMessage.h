#pragma once
/// HTTP/1.1 messages with typed header accessors, Basic credentials, byte ranges and a Date
/// header, and the incremental parser that turns one connection's bytes into one complete
/// message at a time.

#include "vadedeza/HWError.h"
#include "vadedeza/HWRawHTTPMessage.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

inline const QString HWHTTPMessageGETRequest = QStringLiteral("GET");
inline const QString HWHTTPMessageHEADRequest = QStringLiteral("HEAD");
inline const QString HWHTTPMessagePOSTRequest = QStringLiteral("POST");

inline constexpr qint64 HWHTTPMessageResponseStatusCodeBadRequest = 400;

enum HWByteRangeType : qint32 {
    HWByteRangeTypeInvalid = 0,
    /// "A-": from A to the end.
    HWByteRangeTypePrefix = 1,
    /// "-N": the last N bytes.
    HWByteRangeTypeSuffix = 2,
    /// "A-B".
    HWByteRangeTypeFull = 3,
};

/// One entry of a Range header.
class HWByteRange
{
public:
    explicit HWByteRange(HWByteRangeType type);
    HWByteRangeType byteRangeType() const { return m_type; }
    quint64 firstByte() const { return m_firstByte; }
    void setFirstByte(quint64 firstByte);
    quint64 lastByte() const { return m_lastByte; }
    void setLastByte(quint64 lastByte);

private:
    HWByteRangeType m_type;
    quint64 m_firstByte = 0;
    quint64 m_lastByte = 0;
};

class HWHTTPMessage
{
public:
    /// A message without content ("NULL message"); only `description` means anything.
    HWHTTPMessage() = default;
    explicit HWHTTPMessage(std::shared_ptr<HWRawHTTPMessage> message) : m_message(std::move(message)) {}

    /// Empty messages to be filled by appending received bytes.
    static std::shared_ptr<HWHTTPMessage> initEmptyMessageAsRequest(bool isRequest);
    static std::shared_ptr<HWHTTPMessage> initEmptyRequest() { return initEmptyMessageAsRequest(true); }
    static std::shared_ptr<HWHTTPMessage> initEmptyResponse() { return initEmptyMessageAsRequest(false); }
    /// An HTTP/1.1 request; "Host" from the URL's host (and port), Basic credentials from its
    /// user and password.
    static std::shared_ptr<HWHTTPMessage> initRequestWithMethod(const QString &method, const QUrl &url);
    /// An HTTP/1.1 response carrying a Date header.
    static std::shared_ptr<HWHTTPMessage> initResponseWithStatusCode(qint64 statusCode);

    /// 200 with the body, or with "Content-Length: 0" without one.
    static std::shared_ptr<HWHTTPMessage> OKResponseWithBody(const std::optional<QByteArray> &body);
    /// An error response (code 400 or above) with a plain-text body, or "Content-Length: 0".
    static std::shared_ptr<HWHTTPMessage> errorResponseWithUTF8Body(const std::optional<QByteArray> &body,
                                                                   qint64 statusCode);
    static bool isKnownRequestMethod(const QString &method);

    const std::shared_ptr<HWRawHTTPMessage> &message() const { return m_message; }
    bool isRequest() const;
    bool appendBytes(const char *bytes, qint64 length);
    bool isHeaderComplete() const;
    QByteArray body() const;
    /// Sets the body and its "Content-Length".
    void setBody(const QByteArray &body);
    qint64 responseStatusCode() const;
    QString requestMethod() const;
    QUrl requestURL() const;
    QByteArray serializedMessage() const;

    std::optional<QString> headerFieldValueForFieldName(const QString &name) const;
    void setHeaderFieldName(const QString &name, const QString &value);

    std::optional<QString> authorization() const { return headerFieldValueForFieldName(QStringLiteral("Authorization")); }
    void setAuthorization(const QString &value) { setHeaderFieldName(QStringLiteral("Authorization"), value); }
    std::optional<QString> contentLength() const { return headerFieldValueForFieldName(QStringLiteral("Content-Length")); }
    void setContentLength(const QString &value) { setHeaderFieldName(QStringLiteral("Content-Length"), value); }
    std::optional<QString> contentRange() const { return headerFieldValueForFieldName(QStringLiteral("Content-Range")); }
    void setContentRange(const QString &value) { setHeaderFieldName(QStringLiteral("Content-Range"), value); }
    std::optional<QString> contentType() const { return headerFieldValueForFieldName(QStringLiteral("Content-Type")); }
    void setContentType(const QString &value) { setHeaderFieldName(QStringLiteral("Content-Type"), value); }
    std::optional<QString> host() const { return headerFieldValueForFieldName(QStringLiteral("Host")); }
    void setHost(const QString &value) { setHeaderFieldName(QStringLiteral("Host"), value); }
    std::optional<QString> transferEncoding() const { return headerFieldValueForFieldName(QStringLiteral("Transfer-Encoding")); }
    void setTransferEncoding(const QString &value) { setHeaderFieldName(QStringLiteral("Transfer-Encoding"), value); }
    std::optional<QString> userAgent() const { return headerFieldValueForFieldName(QStringLiteral("User-Agent")); }
    void setUserAgent(const QString &value) { setHeaderFieldName(QStringLiteral("User-Agent"), value); }
    std::optional<QString> range() const { return headerFieldValueForFieldName(QStringLiteral("Range")); }

    /// "Authorization: Basic …" from the user and password. A failure is logged (never with the
    /// password) and leaves the header unset.
    void setBasicAuthenticationUser(const QString &user, const QString &password);
    /// "user:password" of a Basic "Authorization" header; none when absent or not Base64 UTF-8.
    std::optional<QString> basicAuthenticationUserPassword() const;
    /// The two halves of that text, only when it has exactly one ":".
    std::optional<QString> basicAuthenticationUser() const;
    std::optional<QString> basicAuthenticationPassword() const;

    /// The entries of the Range header; empty when it is absent or any entry is malformed.
    QList<std::shared_ptr<HWByteRange>> byteRanges() const;
    /// "Date: 9 Dec 2026 07:15:13 +0000" (GMT, now). Twice is a programming error.
    void addDateHeader();
    /// For logs: start line, fields sorted by name (credentials masked) and the body's length.
    QString description() const;

private:
    /// The user (0) or the password (1) of Basic credentials.
    std::optional<QString> basicAuthenticationPart(int index) const;

    std::shared_ptr<HWRawHTTPMessage> m_message;
};

/// The most header bytes and body bytes a parser takes for one message.
inline constexpr qint64 HWHTTPParserMaximumHeaderLength = HWRawHTTPMessage::kMaximumHeaderLength;
inline constexpr qint64 HWHTTPParserMaximumBodyLength = 8 * 1024 * 1024;

enum HWHTTPParserStatus : qint32 {
    HWHTTPParserStatusInitial = 0,
    HWHTTPParserStatusReadingHeader = 1,
    HWHTTPParserStatusReadingBody = 2,
    HWHTTPParserStatusComplete = 3,
    HWHTTPParserStatusFailed = 4,
};

/// Turns received bytes into one message. A request's body is as long as its Content-Length (none:
/// no body); a response's too, except that a response without one runs to the close of the
/// connection, and 1xx, 204 and 304 responses never have one. Bytes past the end of the message
/// are reported as `leftoverBytes`: they begin the next message.
class HWHTTPParser
{
public:
    /// Takes bytes (at least one); answers the status. Not after completion or failure.
    HWHTTPParserStatus appendBytes(const char *bytes, qint64 length);
    /// The peer closed: completes a response that runs to the close, else fails when a message
    /// had begun.
    HWHTTPParserStatus finishParsingWithClosedConnection();

    HWHTTPParserStatus parserStatus() const { return m_status; }
    bool isRequest() const { return m_isRequest; }
    const std::shared_ptr<HWHTTPMessage> &message() const { return m_message; }
    const std::optional<Error> &parserError() const { return m_error; }
    void setParserError(const Error &error);
    /// How many of the last bytes given belong to the next message.
    qint64 leftoverBytes() const { return m_leftoverBytes; }

private:
    HWHTTPParserStatus fail(const Error &error);
    HWHTTPParserStatus headerCompleted();
    HWHTTPParserStatus applyBodyRules(qint64 appendedLength);

    quint64 m_contentLength = 0;
    bool m_hasContentLength = false;
    std::optional<Error> m_error;
    QByteArray m_initialData;
    bool m_isRequest = false;
    qint64 m_leftoverBytes = 0;
    std::shared_ptr<HWHTTPMessage> m_message;
    HWHTTPParserStatus m_status = HWHTTPParserStatusInitial;
};
