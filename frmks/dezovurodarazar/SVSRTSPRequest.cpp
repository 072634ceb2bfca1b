/*
 * Parses the lines of an RTSP request into a method, a URI and headers, and answers questions
 * about them. Both factories end in the constructor, which stores header names in lower case;
 * lookups lower their name too, so letter case does not matter. The body is not part of parsing:
 * it is empty until setBody supplies it. The log text leaves out secret values, and a comparison
 * decides whether two requests belong to one stream.
 */
#include "dezovurodarazar/SVSRTSPRequest.h"

#include "dezovurodarazar/SVSSocketLineReader.h"
#include "dorovirivev/DodovevazuVocabulary.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

// Headers whose values are secrets and never go into a log.
bool isSecretHeader(const QString &lowerName)
{
    return lowerName == QLatin1String("authorization") || lowerName == QLatin1String("x-dodovevazuremoteauthtoken");
}

/// The body as it may be logged: the audio key and IV lines of an SDP body keep their names only.
QByteArray loggableBody(const QByteArray &body)
{
    // The match ends before the line end, so the logged SDP keeps its line structure and loses
    // only what follows the colon.
    static const QRegularExpression keyLines(QStringLiteral("^(a=(?:rsaaeskey|aesiv):)[^\r\n]*"),
                                             QRegularExpression::MultilineOption);
    if (!body.contains("a=rsaaeskey:") && !body.contains("a=aesiv:"))
        return body;
    // Latin 1 maps each byte to one character and back, so bytes outside the redacted lines come
    // out unchanged.
    return QString::fromLatin1(body).replace(keyLines, QStringLiteral("\\1<redacted>")).toLatin1();
}

} // namespace

std::shared_ptr<SVSRTSPRequest> SVSRTSPRequest::requestWithLines(const QStringList &lines)
{
    if (lines.isEmpty())
        return nullptr;
    // The split keeps empty parts: two blanks after the method give an empty URI, which still
    // counts as the second part. Later parts, such as the protocol version, are dropped unchecked.
    const QStringList parts = lines.first().split(QLatin1Char(' '));
    if (parts.size() < 2)
        return nullptr;
    QMap<QString, QString> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // The first ": " separates, so a value may itself contain one.
        const qsizetype at = lines[i].indexOf(QLatin1String(": "));
        if (at < 0)
            continue;
        headers.insert(lines[i].left(at).toLower(), lines[i].mid(at + 2));
    }
    return std::make_shared<SVSRTSPRequest>(parts[0], parts[1], headers);
}

std::shared_ptr<SVSRTSPRequest> SVSRTSPRequest::requestWithMethod(const QString &method, const QString &URI,
                                                                  const QMap<QString, QString> &headers)
{
    return std::make_shared<SVSRTSPRequest>(method, URI, headers);
}

SVSRTSPRequest::SVSRTSPRequest(const QString &method, const QString &URI, const QMap<QString, QString> &headers)
    : mMethod(method), mURI(URI)
{
    // Names that differ only in case collapse into one entry and the last in map order wins: of
    // "CSeq" and "cseq" the latter, as capitals sort first.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        mHeaders.insert(it.key().toLower(), it.value());
}

QString SVSRTSPRequest::stringForHeader(const QString &name) const
{
    return mHeaders.value(name.toLower());
}

QString SVSRTSPRequest::bodyString() const
{
    return SVSSocketLineReader::stringFromBytes(mBody);
}

int SVSRTSPRequest::CSeq() const
{
    // A missing or non-numeric header gives 0.
    return stringForHeader(QStringLiteral("CSeq")).trimmed().toInt();
}

QString SVSRTSPRequest::activeRemote() const
{
    return stringForHeader(SVCommonHeaderFieldActiveRemote);
}

QString SVSRTSPRequest::dacpID() const
{
    return stringForHeader(SVCommonHeaderFieldDACPID);
}

uint32_t SVSRTSPRequest::rtptime() const
{
    const QStringList parts = rtpInfo().split(QLatin1Char(';'));
    for (const QString &part : parts) {
        if (!part.startsWith(QLatin1String("rtptime=")))
            continue;
        // Parsed as 64 bits because an unsigned 32-bit timestamp can exceed an int:
        // "seq=5;rtptime=3000000000" gives 3000000000. Text that is no number gives 0.
        const qlonglong value = part.mid(8).trimmed().toLongLong();
        return value < 0 ? 0 : uint32_t(value);
    }
    return 0;
}

QString SVSRTSPRequest::description() const
{
    QStringList headerText;
    for (auto it = mHeaders.cbegin(); it != mHeaders.cend(); ++it)
        headerText.append(QStringLiteral("%1 = %2").arg(it.key(), isSecretHeader(it.key()) ? QStringLiteral("<redacted>") : it.value()));
    // Redacted before both renderings below, since the hex would reveal a key as much as the text.
    const QByteArray body = loggableBody(mBody);
    QString hex = QString::fromLatin1(body.left(2000).toHex());
    if (body.size() > 2000)
        hex += QLatin1String("...");
    // The strings go in through one arg call, so a "%2" inside a URI or body is not taken for a
    // placeholder.
    return QStringLiteral("<SVSRTSPRequest:%1 %2 %3 {%4} body: (%5)\n%6>")
        .arg(quintptr(this), 0, 16)
        .arg(mMethod, mURI, headerText.join(QLatin1String("; ")), hex, SVSSocketLineReader::stringFromBytes(body));
}

bool SVSRTSPRequest::hasSameMediaAsRequest(const SVSRTSPRequest &other) const
{
    const auto differ = [&](const QString &name) {
        return hasHeader(name) && other.hasHeader(name) && stringForHeader(name) != other.stringForHeader(name);
    };
    if (differ(SVCommonHeaderFieldDACPID) || differ(SVCommonHeaderFieldActiveRemote))
        return false;
    // An empty URI on either side cannot contradict the other, so the headers alone decide.
    if (mURI.isEmpty() || other.mURI.isEmpty() || mURI == other.mURI)
        return true;
    const QUrl mine(mURI, QUrl::StrictMode);
    const QUrl theirs(other.mURI, QUrl::StrictMode);
    if (!mine.isValid() || !theirs.isValid())
        return false;
    // A part missing on one side is no difference. Paths are not compared: /1 and /2 on one host
    // still match.
    const auto partsDiffer = [](const QString &a, const QString &b) { return !a.isEmpty() && !b.isEmpty() && a != b; };
    if (partsDiffer(mine.scheme(), theirs.scheme()) || partsDiffer(mine.host(), theirs.host())
        || partsDiffer(mine.userName(), theirs.userName()))
        return false;
    // The port is stricter: a URI without one does not match a URI that names 554.
    if (mine.port() < 0)
        return theirs.port() < 0;
    return mine.port() == theirs.port();
}
