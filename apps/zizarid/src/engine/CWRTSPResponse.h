#pragma once
/// An RTSP reply: the bytes as received and, after `parse`, its status, reason, headers (names in
/// lower case) and body.

#include "engine/CWRTSPRequest.h"
#include "foundation/Error.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <optional>

class CWRTSPResponse
{
public:
    /// Keeps copies of the bytes and the request (none when the reply is only tested for
    /// completeness); parses nothing yet.
    static CWRTSPResponse responseWithData(const QByteArray &data,
                                           const std::optional<CWRTSPRequest> &originatingRequest = std::nullopt)
    {
        return CWRTSPResponse(data, originatingRequest);
    }
    CWRTSPResponse(const QByteArray &data, const std::optional<CWRTSPRequest> &originatingRequest = std::nullopt);

    /// Parses the kept bytes; none on success or a protocol error ("Could not parse response from
    /// remote speaker"). A failed parse leaves the parsed fields unset.
    ErrorOr parse();

    int32_t statusCode() const { return mStatusCode; }
    const QString &reasonPhrase() const { return mReasonPhrase; }
    const QMap<QString, QString> &headers() const { return mHeaders; }
    const std::optional<QByteArray> &body() const { return mBody; }
    const std::optional<CWRTSPRequest> &originalRequest() const { return mRequest; }
    const QByteArray &asData() const { return mData; }

    /// The value of the header whose name equals `key` ignoring case, or a null string.
    QString headerForKey(const QString &key) const;

    /// The most of a reply that a description shows.
    static constexpr qsizetype kMaximumDescribedLength = 4096;

    /// The reply as text with CR LF turned into LF, bytes that are not UTF-8 in their printed
    /// form; a reply longer than `kMaximumDescribedLength` by its start and its length.
    QString asDisplayableDescription() const;
    QString description() const;

private:
    std::optional<CWRTSPRequest> mRequest;
    QByteArray mData;
    int32_t mStatusCode = 0;
    QString mReasonPhrase;
    QMap<QString, QString> mHeaders;
    std::optional<QByteArray> mBody;
};
