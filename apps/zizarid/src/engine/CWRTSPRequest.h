#pragma once
/// One RTSP/1.0 request as a plain value: method, URI, headers and body, written out as wire bytes,
/// with HTTP Digest authentication added from a 401 reply. Touches no socket and no thread.

#include "foundation/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

class CWRTSPResponse;

class CWRTSPRequest
{
public:
    using HeaderList = QList<std::pair<QString, QString>>;

    /// A new empty request.
    static CWRTSPRequest request() { return CWRTSPRequest(); }

    const QString &method() const { return mMethod; }
    void setMethod(const QString &method) { mMethod = method; }
    const QString &requestURI() const { return mRequestURI; }
    void setRequestURI(const QString &uri) { mRequestURI = uri; }

    /// Sets or replaces the header named exactly `key`; names keep the case they were set in.
    void setHeader(const QString &value, const QString &key);
    /// The value set for exactly `key`, or a null string.
    QString header(const QString &key) const;
    /// Headers in the order they were first set (the order they are written in).
    const HeaderList &headers() const { return mHeaders; }

    /// Keeps the body and sets "Content-Type" and "Content-Length".
    void setContentBody(const QByteArray &body, const QString &contentType);
    void setContentBodyString(const QString &text, const QString &contentType);
    const std::optional<QByteArray> &body() const { return mBody; }

    /// Adds "Authorization" answering the Digest challenge of a 401 response. The flag chooses
    /// lower-case hex digests (some receivers compare case-sensitively).
    ErrorOr setDigestAuthForResponse(const CWRTSPResponse &response, const QString &user,
                                     const QString &password, bool lowercaseHash);

    /// MD5 of the text's UTF-8 bytes as 32 hex digits; null for an empty text.
    static QString _digestMD5(const QString &text, bool lowercase);
    /// The text between the first `start` and the next `end` after it; null when either is missing.
    static QString substringOf(const QString &text, const QString &start, const QString &end);

    /// The wire bytes: head, and the body when `withBody` is set.
    QByteArray _asDataWithBody(bool withBody) const;
    QByteArray asData() const { return _asDataWithBody(true); }
    /// What the logs show in place of a body that carries a secret (an audio key, say); without
    /// it they show the body itself.
    void setBodyShownInLogs(const QByteArray &shown) { mBodyShownInLogs = shown; }
    /// The wire bytes as the logs show them.
    QByteArray asDataShownInLogs() const;

    /// The head as text with CR LF turned into LF, for logs and error details. Credentials
    /// ("Authorization", remote-control tokens) are shown redacted.
    QString asDisplayableDescription() const;
    QString description() const;

    /// Headers whose values are credentials, shown as "<redacted>" in every dump.
    static bool isCredentialHeader(const QString &name);

private:
    QString mMethod;
    QString mRequestURI;
    HeaderList mHeaders;
    std::optional<QByteArray> mBody;
    std::optional<QByteArray> mBodyShownInLogs;
};
