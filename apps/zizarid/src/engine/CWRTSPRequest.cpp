/*
 * Holds one RTSP request and writes it as wire bytes, as log bytes or as redacted text. The three
 * forms share _asDataWithBody, which writes the request line, the headers in stored order, a blank
 * line and, if asked, the body. Digest authentication hashes the current method and URI into a
 * header, so both must be set before it is added and left unchanged afterwards.
 */
#include "engine/CWRTSPRequest.h"

#include "crypto/CommonDigest.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPResponse.h"

namespace {

// Removes each CR and LF on its own, so a lone one goes too: "a", CR, LF, "b" becomes "ab".
QString withoutLineBreaks(QString value)
{
    value.remove(QChar(13));
    value.remove(QChar(10));
    return value;
}

} // namespace

// Ignores case, unlike setHeader and header, so a credential set under another spelling is still
// recognised.
bool CWRTSPRequest::isCredentialHeader(const QString &name)
{
    return name.compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1String("X-DodovevazuRemoteAuthToken"), Qt::CaseInsensitive) == 0;
}

void CWRTSPRequest::setHeader(const QString &value, const QString &key)
{
    // Replacing in place keeps the header's position. Names are compared exactly, so
    // "content-type" and "Content-Type" would be two headers.
    for (auto &entry : mHeaders) {
        if (entry.first == key) {
            entry.second = value;
            return;
        }
    }
    mHeaders.append({key, value});
}

QString CWRTSPRequest::header(const QString &key) const
{
    for (const auto &entry : mHeaders)
        if (entry.first == key)
            return entry.second;
    return QString();
}

void CWRTSPRequest::setContentBody(const QByteArray &body, const QString &contentType)
{
    setHeader(contentType, QStringLiteral("Content-Type"));
    setHeader(QString::number(qulonglong(body.size())), QStringLiteral("Content-Length"));
    mBody = body;
}

void CWRTSPRequest::setContentBodyString(const QString &text, const QString &contentType)
{
    // Converts before the length is taken, because Content-Length counts bytes: "é" is one
    // character but two bytes.
    setContentBody(text.toUtf8(), contentType);
}

QString CWRTSPRequest::_digestMD5(const QString &text, bool lowercase)
{
    if (text.isEmpty())
        return QString();
    const QByteArray bytes = text.toUtf8();
    unsigned char md[CC_MD5_DIGEST_LENGTH];
    CC_MD5(bytes.constData(), CC_LONG(bytes.size()), md);
    const QString hex = QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(md), sizeof md).toHex());
    return lowercase ? hex : hex.toUpper();
}

QString CWRTSPRequest::substringOf(const QString &text, const QString &start, const QString &end)
{
    const qsizetype from = text.indexOf(start);
    if (from < 0)
        return QString();
    // The search for the end begins after the start marker, so the marker's own quote is not taken
    // for the closing one. With realm="abc" and the markers realm=" and ", the result is abc.
    const qsizetype begin = from + start.size();
    const qsizetype to = text.indexOf(end, begin);
    if (to < 0)
        return QString();
    // Never null on success, so that an empty quoted value reads as present.
    return QString(text.constData() + begin, to - begin);
}

ErrorOr CWRTSPRequest::setDigestAuthForResponse(const CWRTSPResponse &response, const QString &user,
                                                const QString &password, bool lowercaseHash)
{
    if (user.isEmpty() || password.isEmpty())
        return CWRTSPError::internalError(QStringLiteral("Authentication credentials required"), response);
    const QString challenge = response.headerForKey(QStringLiteral("WWW-Authenticate"));
    if (challenge.isEmpty())
        return CWRTSPError::protocolError(QStringLiteral("Expected WWW-Authentication header wasn't found."), response);
    // The comparison is case-sensitive and looks at the start of the header, so a challenge that
    // opens with another scheme is an error.
    if (!challenge.startsWith(QLatin1String("Digest")))
        return CWRTSPError::protocolError(QStringLiteral("Expected WWW-Authentication Digest wasn't found"), response);

    // A challenge without realm or nonce is answered with empty values; the receiver then refuses.
    const QString realm = substringOf(challenge, QStringLiteral("realm=\""), QStringLiteral("\""));
    const QString nonce = substringOf(challenge, QStringLiteral("nonce=\""), QStringLiteral("\""));

    // The arguments go to a single arg call, which fills all places in one pass; chained calls
    // would also replace a "%2" inside a user name or password.
    const QString ha1 = _digestMD5(QStringLiteral("%1:%2:%3").arg(user, realm, password), lowercaseHash);
    const QString ha2 = _digestMD5(QStringLiteral("%1:%2").arg(mMethod, mRequestURI), lowercaseHash);
    // The first two digests are hashed here as hex text, so the letter case chosen by the flag
    // changes the value of the result and not just its look. All three must use the same case.
    const QString digest = _digestMD5(QStringLiteral("%1:%2:%3").arg(ha1, nonce, ha2), lowercaseHash);

    // A later call replaces the earlier Authorization header, so a request can be answered again
    // with a fresh nonce.
    setHeader(QStringLiteral("Digest username=\"%1\", realm=\"%2\", nonce=\"%3\", uri=\"%4\", response=\"%5\"")
                  .arg(user, realm, nonce, mRequestURI, digest),
              QStringLiteral("Authorization"));
    return std::nullopt;
}

QByteArray CWRTSPRequest::_asDataWithBody(bool withBody) const
{
    QString head = QStringLiteral("%1 %2 RTSP/1.0\r\n").arg(mMethod, mRequestURI);
    for (const auto &[name, value] : mHeaders) {
        head += name;
        head += QLatin1String(": ");
        // A value that carried a line break would inject a header of its own.
        head += withoutLineBreaks(value);
        head += QLatin1String("\r\n");
    }
    head += QLatin1String("\r\n");
    QByteArray data = head.toUtf8();
    // A request without a body ends at the blank line.
    if (withBody && mBody)
        data += *mBody;
    return data;
}

QByteArray CWRTSPRequest::asDataShownInLogs() const
{
    if (!mBodyShownInLogs)
        return asData();
    // The head is unchanged, so Content-Length still gives the size of the real body, not of the
    // text shown in its place.
    return _asDataWithBody(false) + *mBodyShownInLogs;
}

QString CWRTSPRequest::asDisplayableDescription() const
{
    // Redaction works on a copy, so the request itself keeps its credentials and can still be
    // sent.
    CWRTSPRequest shown = *this;
    for (auto &entry : shown.mHeaders)
        if (isCredentialHeader(entry.first))
            entry.second = QStringLiteral("<redacted>");
    return QString::fromUtf8(shown._asDataWithBody(false)).replace(QLatin1String("\r\n"), QLatin1String("\n"));
}

QString CWRTSPRequest::description() const
{
    return QStringLiteral("<%1: %2>").arg(QStringLiteral("CWRTSPRequest"), asDisplayableDescription());
}
