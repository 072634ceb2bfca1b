/*
 * Decides whether an RTSP request may proceed, using Digest with MD5.
 * generateUnauthorizedHeaders() creates a nonce, remembers it in mNonces with its expiry and puts
 * it in the challenge; the sender answers in a later request, and isAuthorizedWithRequest()
 * recomputes the response from the password, that nonce and the request's own method and URI. So a
 * challenge has to be issued before a response can be accepted. The nonce list is changed without
 * a lock.
 */
#include "dezovurodarazar/SVSRTSPAuthorizer.h"

#include "crypto/CommonDigest.h"
#include "crypto/CommonRandom.h"

#include <openssl/crypto.h>

bool SVSRTSPAuthorizer::isAuthorizedWithRequest(const SVSRTSPRequest &request)
{
    // A password that is empty but not null still counts as one and has to be proven.
    return !hasPassword() || _isAuthGood(request);
}

QMap<QString, QString> SVSRTSPAuthorizer::generateUnauthorizedHeaders()
{
    if (!hasPassword())
        return {};
    return {{QStringLiteral("WWW-Authenticate"), QStringLiteral("Digest realm=\"raop\", nonce=\"%1\"").arg(_generateNonce())}};
}

QString SVSRTSPAuthorizer::md5Hex(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    unsigned char digest[CC_MD5_DIGEST_LENGTH];
    CC_MD5(bytes.constData(), CC_LONG(bytes.size()), digest);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex().toUpper());
}

QString SVSRTSPAuthorizer::_generateNonce()
{
    static const char kDigits[] = "0123456789ABCDEF";
    uint8_t random[40];
    QString nonce;
    if (CCRandomGenerateBytes(random, sizeof random) == 0) {
        // The low four bits of each random byte pick one digit, so 40 bytes give 40 digits; 0x3A
        // gives "A".
        for (uint8_t byte : random)
            nonce.append(QLatin1Char(kDigits[byte & 0x0F]));
    }
    const auto now = mClock();
    // Entries share one lifetime and are appended in time order, so the front is the oldest.
    // Dropping at 16 leaves 15, and the push below restores 16.
    while (!mNonces.empty() && (mNonces.size() >= kMaxNonces || mNonces.front().expires <= now))
        mNonces.pop_front();
    // Without randomness there is no nonce to remember, and so nothing can be accepted.
    if (!nonce.isEmpty())
        mNonces.push_back({nonce, now + kNonceLifetime});
    return nonce;
}

bool SVSRTSPAuthorizer::_isNonceIssued(const QString &nonce)
{
    const auto now = mClock();
    // A match does not use the nonce up: it serves again until it expires or newer ones push it
    // out.
    for (const IssuedNonce &issued : mNonces)
        if (issued.nonce == nonce && issued.expires > now)
            return true;
    return false;
}

bool SVSRTSPAuthorizer::_isAuthGood(const SVSRTSPRequest &request)
{
    const QString header = request.stringForHeader(QStringLiteral("Authorization"));
    if (!header.startsWith(QLatin1String("Digest ")))
        return false;
    QMap<QString, QString> fields;
    for (const QString &piece : header.mid(7).split(QLatin1String(", "))) {
        const qsizetype at = piece.indexOf(QLatin1Char('='));
        if (at < 0)
            continue;
        // Cut at the first "=", so a value may itself contain that sign.
        QString value = piece.mid(at + 1);
        while (value.startsWith(QLatin1Char('"')))
            value.remove(0, 1);
        while (value.endsWith(QLatin1Char('"')))
            value.chop(1);
        fields.insert(piece.left(at).trimmed(), value);
    }
    const auto username = fields.constFind(QStringLiteral("username"));
    const auto response = fields.constFind(QStringLiteral("response"));
    // A missing nonce gives an empty string, which matches nothing because empty nonces are never
    // stored.
    const QString nonce = fields.value(QStringLiteral("nonce"));
    if (username == fields.cend() || response == fields.cend() || !_isNonceIssued(nonce))
        return false;
    // Senders hash in one of two ways: the intermediate digests in upper-case hex, or, as
    // Digest itself has it and most senders do, in lower case (then the whole chain differs).
    // Either is accepted; the given response is compared in one case with both, in time
    // independent of where the texts differ.
    const QByteArray given = response->toLatin1().toUpper();
    bool good = false;
    for (const bool lowerCase : {false, true}) {
        const auto hex = [lowerCase](const QString &text) { return lowerCase ? md5Hex(text).toLower() : md5Hex(text); };
        // One arg() call fills both places, so a "%2" inside the user name stays plain text.
        const QString ha1 = hex(QStringLiteral("%1:raop:%2").arg(*username, mPassword));
        const QString ha2 = hex(QStringLiteral("%1:%2").arg(request.method(), request.URI()));
        const QByteArray expected = md5Hex(QStringLiteral("%1:%2:%3").arg(ha1, nonce, ha2)).toLatin1();
        good |= given.size() == expected.size()
            && CRYPTO_memcmp(given.constData(), expected.constData(), size_t(expected.size())) == 0;
    }
    return good;
}
