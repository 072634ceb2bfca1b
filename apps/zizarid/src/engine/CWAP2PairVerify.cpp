/*
 * Reconnects to a speaker that is already paired, by proving both stored identities over a fresh
 * key agreement. `m1Data` draws an ephemeral key pair, `m3DataFromM2` combines it with the
 * speaker's key, checks the speaker's signature and answers with ours, and `verifyM4` marks the
 * exchange as finished. Only then does `sharedSecret` hand out the agreed secret. The steps depend
 * on each other through `_ephemeralSecretKey` and `_sharedSecret`, whose size of 32 bytes tells
 * that the step before has been done.
 */
#include "engine/CWAP2PairVerify.h"

#include "engine/CWBytes.h"

#include "crypto/CommonRandom.h"
#include "crypto/Curve25519.h"
#include "crypto/SecureMemory.h"
#include "engine/CWAP2Encryption.h"
#include "engine/CWAP2PairSetup.h"
#include "engine/CWRTSPError.h"

namespace {

constexpr qsizetype kKeyLength = 32;

} // namespace

CWAP2PairVerify::CWAP2PairVerify(const QString &pairingIdentifier, const QByteArray &secretSeed,
                                 const QString &accessoryIdentifier, const QByteArray &accessoryLTPK)
    : _pairingIdentifier(pairingIdentifier), _secretSeed(secretSeed.constData(), secretSeed.size()),
      _accessoryIdentifier(accessoryIdentifier), _accessoryLTPK(accessoryLTPK)
{
}

CWAP2PairVerify::~CWAP2PairVerify()
{
    secureWipe(_secretSeed);
    secureWipe(_ephemeralSecretKey);
    secureWipe(_sharedSecret);
}

std::optional<QByteArray> CWAP2PairVerify::m1Data()
{
    // Without both identifiers and the speaker's stored key there is nothing to verify against, so
    // no key is drawn. Our own seed is checked only when M3 has to be signed.
    if (_pairingIdentifier.isEmpty() || _accessoryIdentifier.isEmpty() || _accessoryLTPK.size() != kKeyLength)
        return std::nullopt;
    uint8_t random[kKeyLength];
    if (CCRandomGenerateBytes(random, sizeof random) != kCCSuccess)
        return std::nullopt;
    // Shapes the random bytes into an X25519 private key: the low three bits are cleared, the top
    // bit is cleared and the one below it set. A last byte of 255 becomes 63 and then 127; a last
    // byte of 0 becomes 64.
    random[0] &= 248;
    random[31] = uint8_t((random[31] & 63) | 64);
    secureWipe(_ephemeralSecretKey);
    _ephemeralSecretKey = QByteArray(reinterpret_cast<const char *>(random), kKeyLength);
    // The member now holds the key, so the copy on the stack must not outlive this call.
    secureWipe(random, sizeof random);
    _ephemeralPublicKey = QByteArray(kKeyLength, Qt::Uninitialized);
    if (!Curve25519::agreementPublicKey(bytesOf(_ephemeralSecretKey), bytesOf(_ephemeralPublicKey)))
        return std::nullopt;
    return _encoder.encodeTLVRecords(
        {{kCWTLVTypeState, QByteArray(1, char(1))}, {kCWTLVTypePublicKey, _ephemeralPublicKey}});
}

QByteArray CWAP2PairVerify::_verifyEncryptionKey() const
{
    return CWAP2PairSetup::deriveKeyWithKey(_sharedSecret, QStringLiteral("Pair-Verify-Encrypt-Salt"),
                                            QStringLiteral("Pair-Verify-Encrypt-Info"), 32)
        .value_or(QByteArray());
}

// Authenticates the speaker first and only then signs and seals our own identity, so a speaker
// that fails a check learns nothing about who we are. Success leaves `_sharedSecret` filled for
// `verifyM4`.
std::optional<QByteArray> CWAP2PairVerify::m3DataFromM2(const QByteArray &m2, ErrorOr &error)
{
    error.reset();
    // A reply that fails any check leaves no shared secret behind: M4 must not find one to
    // accept when M3 was never built.
    const auto fail = [this, &error](Error e) -> std::optional<QByteArray> {
        secureWipe(_sharedSecret);
        error = std::move(e);
        return std::nullopt;
    };
    if (_ephemeralSecretKey.size() != kKeyLength)
        return fail(CWRTSPError::internalError(QStringLiteral("pair-verify M2 arrived before M1 was built.")));
    const std::optional<QList<CWTLVRecord>> records = _encoder.decodeTLVRecordData(m2);
    if (!records)
        return fail(CWRTSPError::protocolError(QStringLiteral("The pair-verify M2 reply was malformed.")));
    if (ErrorOr recordError = CWAP2PairSetup::errorFromTLVRecords(*records, QStringLiteral("pair-verify M2")))
        return fail(*recordError);
    const QByteArray accessoryKey = CWTLVEncoder::valueOfType(kCWTLVTypePublicKey, *records).value_or(QByteArray());
    const QByteArray encrypted = CWTLVEncoder::valueOfType(kCWTLVTypeEncryptedData, *records).value_or(QByteArray());
    // The key's length is checked here because the agreement below receives only a pointer to it.
    if (accessoryKey.size() != kKeyLength || encrypted.isEmpty())
        return fail(CWRTSPError::protocolError(QStringLiteral("The pair-verify M2 reply was missing the speaker's key.")));

    _accessoryEphemeralPublicKey = accessoryKey;
    QByteArray shared(kKeyLength, Qt::Uninitialized);
    if (!Curve25519::sharedSecret(bytesOf(_ephemeralSecretKey), bytesOf(accessoryKey), bytesOf(shared))) {
        secureWipe(shared);
        return fail(CWRTSPError::protocolError(QStringLiteral("The pair-verify M2 reply was missing the speaker's key.")));
    }
    secureWipe(_sharedSecret);
    _sharedSecret = shared;
    secureWipe(shared);
    // The secret and this key exist before the speaker has been authenticated. Each failing exit
    // from here on therefore wipes the key itself and, through `fail`, the shared secret.
    QByteArray key = _verifyEncryptionKey();

    const std::optional<QByteArray> inner =
        CWAP2Encryption::openCiphertext(encrypted, key, CWAP2PairSetup::nonceWithName("PV-Msg02"));
    if (!inner) {
        secureWipe(key);
        return fail(CWRTSPError::protocolError(QStringLiteral("The pair-verify M2 reply could not be decrypted.")));
    }
    const std::optional<QList<CWTLVRecord>> identity = _encoder.decodeTLVRecordData(*inner);
    const QByteArray identifier =
        identity ? CWTLVEncoder::valueOfType(kCWTLVTypeIdentifier, *identity).value_or(QByteArray()) : QByteArray();
    const QByteArray signature =
        identity ? CWTLVEncoder::valueOfType(kCWTLVTypeSignature, *identity).value_or(QByteArray()) : QByteArray();
    if (identifier.isEmpty() || signature.size() != 64) {
        secureWipe(key);
        return fail(CWRTSPError::protocolError(
            QStringLiteral("The pair-verify M2 reply did not contain the speaker's identity.")));
    }
    // Compared before the signature, so that another device answering in the speaker's place is
    // reported as such and not as a bad signature.
    if (identifier != _accessoryIdentifier.toUtf8()) {
        secureWipe(key);
        return fail(CWRTSPError::protocolError(QStringLiteral(
            "The remote speaker identified itself as a different device than the one we paired with.")));
    }
    // The speaker signs its ephemeral key, its identifier and then our ephemeral key. Ours is new
    // with each `m1Data`, so a signature recorded from an earlier exchange does not fit.
    const QByteArray accessoryInfo = accessoryKey + identifier + _ephemeralPublicKey;
    // The check uses the long-term key stored at pairing, not one offered in this reply.
    if (!Curve25519::verify(bytesOf(_accessoryLTPK), bytesOf(accessoryInfo), size_t(accessoryInfo.size()),
                            bytesOf(signature))) {
        secureWipe(key);
        return fail(CWRTSPError::protocolError(QStringLiteral(
            "The remote speaker's signature could not be verified; the stored pairing is no longer valid.")));
    }

    QByteArray publicKey, privateKey;
    if (!CWAP2PairSetup::longTermKeysFromSeed(_secretSeed, publicKey, privateKey)) {
        secureWipe(key);
        return fail(CWRTSPError::internalError(QStringLiteral("Our stored pairing key is missing or the wrong size.")));
    }
    // The same layout seen from our side: our ephemeral key comes first and the speaker's last.
    // Swapping them would make the speaker reject M3.
    const QByteArray deviceInfo = _ephemeralPublicKey + _pairingIdentifier.toUtf8() + accessoryKey;
    QByteArray ourSignature(64, Qt::Uninitialized);
    Curve25519::sign(bytesOf(privateKey), bytesOf(deviceInfo), size_t(deviceInfo.size()), bytesOf(ourSignature));
    secureWipe(privateKey);
    const QByteArray innerM3 = _encoder.encodeTLVRecords(
        {{kCWTLVTypeIdentifier, _pairingIdentifier.toUtf8()}, {kCWTLVTypeSignature, ourSignature}});
    const std::optional<QByteArray> sealed =
        CWAP2Encryption::sealPlaintext(innerM3, key, CWAP2PairSetup::nonceWithName("PV-Msg03"));
    secureWipe(key);
    if (!sealed)
        return fail(CWRTSPError::internalError(QStringLiteral("Could not encrypt the pair-verify M3 request.")));
    return _encoder.encodeTLVRecords({{kCWTLVTypeState, QByteArray(1, char(3))}, {kCWTLVTypeEncryptedData, *sealed}});
}

// M4 brings no proof to compare: a reply that parses and has no error record means the speaker
// accepted M3. The size check on the shared secret ensures that M3 was really built.
bool CWAP2PairVerify::verifyM4(const QByteArray &m4, ErrorOr &error)
{
    error.reset();
    const std::optional<QList<CWTLVRecord>> records = _encoder.decodeTLVRecordData(m4);
    if (!records) {
        error = CWRTSPError::protocolError(QStringLiteral("The pair-verify M4 reply was malformed."));
        return false;
    }
    if ((error = CWAP2PairSetup::errorFromTLVRecords(*records, QStringLiteral("pair-verify M4"))))
        return false;
    if (_sharedSecret.size() != kKeyLength) {
        error = CWRTSPError::internalError(QStringLiteral("pair-verify M4 arrived before M3 was built."));
        return false;
    }
    _verified = true;
    // The ephemeral secret has done its work; only the shared secret lives on.
    secureWipe(_ephemeralSecretKey);
    // Another M2 is refused from now on until `m1Data` has drawn a new key.
    return true;
}

// Gives none between M2 and M4, although `_sharedSecret` is already filled then, so no channel can
// be keyed before the speaker has accepted us.
std::optional<QByteArray> CWAP2PairVerify::sharedSecret() const
{
    if (!_verified || _sharedSecret.size() != kKeyLength)
        return std::nullopt;
    return _sharedSecret;
}
