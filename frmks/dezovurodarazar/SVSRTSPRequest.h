#pragma once
/// One RTSP request as the receiver reads it: method, URI, headers (looked up in any letter case)
/// and body.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class SVSRTSPRequest;
using SVSRTSPRequestRef = std::shared_ptr<const SVSRTSPRequest>;

class SVSRTSPRequest
{
public:
    /// From the request line and header lines; null for no lines or a request line of fewer than
    /// two blank-separated parts. Header lines without ": " are ignored; a repeated name keeps
    /// the last value.
    static std::shared_ptr<SVSRTSPRequest> requestWithLines(const QStringList &lines);
    static std::shared_ptr<SVSRTSPRequest> requestWithMethod(const QString &method, const QString &URI,
                                                             const QMap<QString, QString> &headers);
    SVSRTSPRequest(const QString &method, const QString &URI, const QMap<QString, QString> &headers);

    void setBody(const QByteArray &body) { mBody = body; }
    const QString &method() const { return mMethod; }
    const QString &URI() const { return mURI; }
    /// Lower-cased name to value.
    const QMap<QString, QString> &headers() const { return mHeaders; }
    const QByteArray &body() const { return mBody; }

    /// The value of a header in any letter case, or a null string.
    QString stringForHeader(const QString &name) const;
    bool hasHeader(const QString &name) const { return mHeaders.contains(name.toLower()); }
    /// The body as UTF-8, else ISO Latin 1.
    QString bodyString() const;

    int CSeq() const;
    QString contentType() const { return stringForHeader(QStringLiteral("Content-Type")); }
    QString rtpInfo() const { return stringForHeader(QStringLiteral("RTP-Info")); }
    QString userAgent() const { return stringForHeader(QStringLiteral("User-Agent")); }
    QString activeRemote() const;
    QString dacpID() const;
    /// The "rtptime=" part of RTP-Info; 0 when there is none or it is negative.
    uint32_t rtptime() const;

    /// For logs. Secrets (Authorization, auth tokens) are redacted.
    QString description() const;

    /// Whether `other` belongs to the same stream: the DACP-ID and Active-Remote of both (where
    /// both have one) agree and the URIs name the same place.
    bool hasSameMediaAsRequest(const SVSRTSPRequest &other) const;

private:
    QString mMethod;
    QString mURI;
    QMap<QString, QString> mHeaders;
    QByteArray mBody;
};
