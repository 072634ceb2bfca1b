#pragma once
/// The bare HTTP/1.x message under `HWHTTPMessage`: a start line, header fields in their order,
/// and a body; built by setters or by appending received bytes, and serialised for the wire.
/// Received bytes fill the header until the empty line that ends it, and everything after that
/// line is body: where the body ends is for the caller to decide. The header block is bounded,
/// so a peer that never ends it cannot make the message grow without limit.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class HWRawHTTPMessage
{
public:
    /// The longest header block (start line and fields) that `appendBytes` takes.
    static constexpr qsizetype kMaximumHeaderLength = 64 * 1024;

    static std::shared_ptr<HWRawHTTPMessage> createEmpty(bool isRequest);
    static std::shared_ptr<HWRawHTTPMessage> createRequest(const QString &method, const QUrl &url,
                                                           const QString &version);
    static std::shared_ptr<HWRawHTTPMessage> createResponse(qint64 statusCode, const QString &reasonPhrase,
                                                            const QString &version);

    bool isRequest() const { return m_isRequest; }
    /// Adds received bytes; false when the header is malformed or grows past its bound (then
    /// `isHeaderTooLarge`). A message that failed takes no more bytes.
    bool appendBytes(const char *bytes, qint64 length);
    bool isHeaderComplete() const { return m_headerComplete; }
    bool isHeaderTooLarge() const { return m_headerTooLarge; }

    QString requestMethod() const { return m_method; }
    QUrl requestURL() const { return m_url; }
    qint64 statusCode() const { return m_statusCode; }
    /// "HTTP/1.1 200 OK" for a response; empty for a request.
    QString statusLine() const;
    QString version() const { return m_version; }

    /// The field's value (several fields of one name joined with ", "); none when absent.
    /// Names compare without regard to case.
    std::optional<QString> headerField(const QString &name) const;
    /// Replaces every field of that name with one, or adds it at the end.
    void setHeaderField(const QString &name, const QString &value);
    /// The fields in their order, repeated names merged into the first.
    QList<QPair<QString, QString>> allHeaderFields() const;

    const QByteArray &body() const { return m_body; }
    void setBody(const QByteArray &body) { m_body = body; }

    QByteArray serialized() const;

private:
    bool parseHeader(const QByteArray &block);
    bool parseStartLine(const QByteArray &line);

    bool m_isRequest = false;
    bool m_headerComplete = false;
    bool m_headerTooLarge = false;
    bool m_failed = false;
    QString m_method;
    QUrl m_url;
    QString m_target;
    qint64 m_statusCode = 0;
    QString m_reasonPhrase;
    QString m_version = QStringLiteral("HTTP/1.1");
    QList<QPair<QString, QString>> m_fields;
    QByteArray m_pending;
    QByteArray m_body;
};
