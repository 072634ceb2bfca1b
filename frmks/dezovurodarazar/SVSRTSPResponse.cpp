/*
 * Builds immutable RTSP responses and turns them into bytes for the wire. The factories share one
 * constructor and hand out pointers to const, so adding a header yields a new object and leaves
 * other holders of the old one unaffected.
 */
#include "dezovurodarazar/SVSRTSPResponse.h"

#include <QStringList>

SVSRTSPResponseRef SVSRTSPResponse::responseWithStatusCode(int statusCode, const QString &reasonPhrase, const Headers &headers,
                                                           const QString &body, int CSeq)
{
    return std::make_shared<SVSRTSPResponse>(statusCode, reasonPhrase, headers, body, CSeq);
}

SVSRTSPResponseRef SVSRTSPResponse::okResponseWithHeaders(const Headers &headers, const QString &body, int CSeq)
{
    return responseWithStatusCode(200, QStringLiteral("OK"), headers, body, CSeq);
}

SVSRTSPResponseRef SVSRTSPResponse::internalServerErrorResponseWithCSeq(int CSeq)
{
    return responseWithStatusCode(500, QStringLiteral("Internal Server Error"), {}, {}, CSeq);
}

// A null body becomes an empty one, so body() does not return a null string.
SVSRTSPResponse::SVSRTSPResponse(int statusCode, const QString &reasonPhrase, const Headers &headers, const QString &body, int CSeq)
    : mStatusCode(statusCode), mReasonPhrase(reasonPhrase), mHeaders(headers), mBody(body.isNull() ? QStringLiteral("") : body),
      mCSeq(CSeq)
{
}

SVSRTSPResponseRef SVSRTSPResponse::responseByAddingHeader(const QString &name, const QString &value) const
{
    // The copy can be changed here because it becomes const only on return.
    auto copy = std::make_shared<SVSRTSPResponse>(*this);
    copy->mHeaders.insert(name, value);
    return copy;
}

QString SVSRTSPResponse::description() const
{
    QStringList headerText;
    for (auto it = mHeaders.cbegin(); it != mHeaders.cend(); ++it)
        headerText.append(QStringLiteral("%1 = %2").arg(it.key(), it.value()));
    return QStringLiteral("<SVSRTSPResponse:%1 %2 %3\n\theaders: {%4} \n\tbody: %5>")
        .arg(quintptr(this), 0, 16)
        .arg(mStatusCode)
        .arg(mReasonPhrase, headerText.join(QLatin1String("; ")), mBody);
}

QByteArray SVSRTSPResponse::data() const
{
    // Encoded first because Content-Length counts bytes, not characters: "é" counts as 2.
    const QByteArray body = mBody.toUtf8();
    QByteArray bytes = QStringLiteral("RTSP/1.0 %1 %2\r\n").arg(mStatusCode).arg(mReasonPhrase).toUtf8();
    // CSeq and Content-Length are written here from the object itself, so the header map must not
    // hold them or they would appear twice. With CSeq 3 and no headers or body, the lines are
    // "RTSP/1.0 200 OK", "CSeq: 3", "Content-Length: 0" and a blank one.
    bytes += QByteArray("CSeq: ") + QByteArray::number(mCSeq) + "\r\n";
    for (auto it = mHeaders.cbegin(); it != mHeaders.cend(); ++it)
        bytes += (it.key() + QLatin1String(": ") + it.value() + QLatin1String("\r\n")).toUtf8();
    bytes += QByteArray("Content-Length: ") + QByteArray::number(body.size()) + "\r\n\r\n";
    return bytes + body;
}
