#pragma once
/// One RTSP response of the receiver: status, reason, headers and a text body, and the bytes
/// that go on the wire.

#include <QByteArray>
#include <QMap>
#include <QString>

#include <memory>

class SVSRTSPResponse;
using SVSRTSPResponseRef = std::shared_ptr<const SVSRTSPResponse>;

class SVSRTSPResponse
{
public:
    using Headers = QMap<QString, QString>;

    static SVSRTSPResponseRef responseWithStatusCode(int statusCode, const QString &reasonPhrase, const Headers &headers,
                                                     const QString &body, int CSeq);
    /// 200 "OK".
    static SVSRTSPResponseRef okResponseWithHeaders(const Headers &headers, const QString &body, int CSeq);
    /// 500 "Internal Server Error", no headers.
    static SVSRTSPResponseRef internalServerErrorResponseWithCSeq(int CSeq);
    SVSRTSPResponse(int statusCode, const QString &reasonPhrase, const Headers &headers, const QString &body, int CSeq);

    /// A copy with the header added or replaced.
    SVSRTSPResponseRef responseByAddingHeader(const QString &name, const QString &value) const;

    int statusCode() const { return mStatusCode; }
    const QString &reasonPhrase() const { return mReasonPhrase; }
    const Headers &headers() const { return mHeaders; }
    const QString &body() const { return mBody; }
    int CSeq() const { return mCSeq; }

    QString description() const;
    /// Status line, CSeq, the headers, Content-Length (always, "0" for no body), blank line, body.
    QByteArray data() const;

private:
    int mStatusCode;
    QString mReasonPhrase;
    Headers mHeaders;
    QString mBody;
    int mCSeq;
};
