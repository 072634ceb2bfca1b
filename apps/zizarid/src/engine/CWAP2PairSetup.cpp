/*
 * Builds the sender's pair-setup requests and checks the speaker's replies, one method per
 * message, called in the order M1 to M6. `m3DataFromM2` runs the SRP calculation and leaves behind
 * the session key and the proof expected in return, which `verifyM4` then compares. `m5Data` and
 * `processM6` derive their sealing key and part of the signed bytes from that session key, so they
 * work only while it is present. Intermediate secrets are wiped once used, and a refused or wrong
 * proof wipes the session key too.
 */
#include "engine/CWAP2PairSetup.h"

#include "engine/CWBytes.h"

#include "crypto/CommonHMAC.h"
#include "crypto/CommonRandom.h"
#include "crypto/Curve25519.h"
#include "crypto/SecureMemory.h"
#include "engine/CWAP2Encryption.h"
#include "engine/CWRTSPError.h"

namespace {

// 3072 bits, the size of the SRP modulus.
constexpr int kClientPrivateKeyLength = 384;

QByteArray recordValue(uint8_t value)
{
    return QByteArray(1, char(value));
}

} // namespace

// The seed is copied byte for byte, so wiping it in the destructor leaves the caller's array
// alone.
CWAP2PairSetup::CWAP2PairSetup(const QString &password, bool transient, const QString &pairingIdentifier,
                               const QByteArray &secretSeed)
    : _transient(transient), _userName(QStringLiteral("Pair-Setup")), _code(password),
      _pairingIdentifier(pairingIdentifier), _secretSeed(secretSeed.constData(), secretSeed.size())
{
    srp_init(&_srpContext, int(sizeof kSRPDefaultGenerator3072), kSRPDefaultGenerator3072,
             int(sizeof kSRPDefaultPrime3072), kSRPDefaultPrime3072, 512);
}

CWAP2PairSetup::~CWAP2PairSetup()
{
    secureWipe(_secretSeed);
    secureWipe(_clientPrivateKey);
    secureWipe(_sessionKey);
    secureWipe(_expectedServerProof);
}

QByteArray CWAP2PairSetup::m1Data() const
{
    QList<CWTLVRecord> records{{kCWTLVTypeMethod, recordValue(0)}, {kCWTLVTypeState, recordValue(1)}};
    if (_transient)
        records.append({kCWTLVTypeFlags, recordValue(16)});
    return _encoder.encodeTLVRecords(records);
}

std::optional<QByteArray> CWAP2PairSetup::m3DataFromM2(const QByteArray &m2, ErrorOr &error)
{
    error.reset();
    // Nothing of an earlier reply may enter this one's calculation, so the old values go even
    // before the new reply is parsed.
    _serverSalt.clear();
    _serverPublicKey.clear();
    const std::optional<QList<CWTLVRecord>> records = _encoder.decodeTLVRecordData(m2);
    if (!records) {
        error = CWRTSPError::protocolError(QStringLiteral("The pair-setup M2 reply was malformed."));
        return std::nullopt;
    }
    if ((error = errorFromTLVRecords(*records, QStringLiteral("pair-setup M2"))))
        return std::nullopt;
    // A missing record and an empty one are treated alike, and either ends the exchange here.
    _serverSalt = CWTLVEncoder::valueOfType(kCWTLVTypeSalt, *records).value_or(QByteArray());
    _serverPublicKey = CWTLVEncoder::valueOfType(kCWTLVTypePublicKey, *records).value_or(QByteArray());
    if (_serverSalt.isEmpty() || _serverPublicKey.isEmpty()) {
        error = CWRTSPError::protocolError(QStringLiteral("The pair-setup M2 reply had no salt or public key."));
        return std::nullopt;
    }

    const SRPContext &srp = _srpContext;
    // A private number of the right length that was set beforehand is kept; otherwise a fresh one
    // is drawn. It is wiped after use below, so a second M2 gets a new number.
    if (_clientPrivateKey.size() != kClientPrivateKeyLength) {
        _clientPrivateKey = QByteArray(kClientPrivateKeyLength, Qt::Uninitialized);
        if (CCRandomGenerateBytes(_clientPrivateKey.data(), size_t(_clientPrivateKey.size())) != kCCSuccess) {
            secureWipe(_clientPrivateKey);
            error = CWRTSPError::internalError(QStringLiteral("No random bytes for the pair-setup M3 request."));
            return std::nullopt;
        }
    }
    // A goes out padded to the modulus, as receivers send B: the form hashed into M1 is then the
    // same on both sides whichever way the other end reads it.
    _clientPublicKey = srp_A(srp, _clientPrivateKey).rightJustified(srp.modulusLength, '\0');
    QByteArray S = srp_client_S_with_password(srp, _serverSalt, _userName.toUtf8(), _code.toUtf8(), _clientPrivateKey,
                                              _clientPublicKey, _serverPublicKey);
    secureWipe(_clientPrivateKey);
    if (S.isEmpty()) {
        // B ≡ 0 (mod N) would give a key anyone can compute.
        error = CWRTSPError::protocolError(QStringLiteral("The pair-setup M2 reply had an unusable public key."));
        return std::nullopt;
    }
    // Both proofs and the later keys are built on this hash, so S itself is not needed again.
    _sessionKey = srp_K(srp, S);
    secureWipe(S);
    // B is hashed exactly as the receiver sent it, leading zeros and all.
    _clientProof = srp_client_proof(srp, _userName.toUtf8(), _serverSalt, _clientPublicKey, _serverPublicKey,
                                    _sessionKey);
    // Computed now from A, our proof and the session key, so that M4 needs only a comparison.
    _expectedServerProof = srp_server_proof(srp, _clientPublicKey, _clientProof, _sessionKey);
    return _encoder.encodeTLVRecords({{kCWTLVTypeState, recordValue(3)},
                                      {kCWTLVTypePublicKey, _clientPublicKey},
                                      {kCWTLVTypeProof, _clientProof}});
}

// Turns an error record into a failure and otherwise compares proofs. A matching proof shows that
// the speaker reached the same session key, and so holds a verifier for the same password.
bool CWAP2PairSetup::verifyM4(const QByteArray &m4, ErrorOr &error)
{
    error.reset();
    if (_clientProof.isEmpty() || _expectedServerProof.isEmpty()) {
        error = CWRTSPError::internalError(QStringLiteral("pair-setup M4 arrived before M3 was built."));
        return false;
    }
    const std::optional<QList<CWTLVRecord>> records = _encoder.decodeTLVRecordData(m4);
    if (!records) {
        error = CWRTSPError::protocolError(QStringLiteral("The pair-setup M4 reply was malformed."));
        return false;
    }
    if ((error = errorFromTLVRecords(*records, QStringLiteral("pair-setup M4")))) {
        // The receiver refused our proof: the key it would have shared is no key at all.
        secureWipe(_sessionKey);
        return false;
    }
    const QByteArray proof = CWTLVEncoder::valueOfType(kCWTLVTypeProof, *records).value_or(QByteArray());
    // The sizes are compared first because the constant-time comparison reads `proof.size()` bytes
    // from both arrays. A missing proof is empty and fails here, as the expected one is not.
    if (proof.size() != _expectedServerProof.size() ||
        !constantTimeEqual(proof.constData(), _expectedServerProof.constData(), size_t(proof.size()))) {
        secureWipe(_sessionKey);
        error = CWRTSPError::incorrectPasscodeError(QStringLiteral("The remote speaker's pairing proof did not match."));
        return false;
    }
    return true;
}

// Serves both M5 and M6. Without a session key the result is empty, which the seal and open
// functions reject for its size.
QByteArray CWAP2PairSetup::_pairSetupEncryptionKey() const
{
    return deriveKeyWithKey(_sessionKey, QStringLiteral("Pair-Setup-Encrypt-Salt"),
                            QStringLiteral("Pair-Setup-Encrypt-Info"), 32)
        .value_or(QByteArray());
}

// Proves our long-term identity to the speaker: identifier, public key and signature go out
// together, sealed under a key taken from the session. The key pair is rebuilt from the seed on
// each call, so the same seed presents the same public key.
std::optional<QByteArray> CWAP2PairSetup::m5Data()
{
    if (_sessionKey.isEmpty() || _pairingIdentifier.isEmpty() || _secretSeed.size() != 32)
        return std::nullopt;
    QByteArray publicKey, privateKey;
    if (!longTermKeysFromSeed(_secretSeed, publicKey, privateKey))
        return std::nullopt;
    // The signature covers 32 bytes derived from the session key, then the identifier, then the
    // public key. The derived bytes tie it to this session, and the speaker has to join the parts
    // in the same order to verify it.
    QByteArray signedData = deriveKeyWithKey(_sessionKey, QStringLiteral("Pair-Setup-Controller-Sign-Salt"),
                                             QStringLiteral("Pair-Setup-Controller-Sign-Info"), 32)
                                .value_or(QByteArray()) +
                            _pairingIdentifier.toUtf8() + publicKey;
    QByteArray signature(Curve25519::kSignatureLength, Qt::Uninitialized);
    Curve25519::sign(bytesOf(privateKey), bytesOf(signedData), size_t(signedData.size()),
                     reinterpret_cast<uint8_t *>(signature.data()));
    secureWipe(privateKey);
    secureWipe(signedData);
    QByteArray inner = _encoder.encodeTLVRecords({{kCWTLVTypeIdentifier, _pairingIdentifier.toUtf8()},
                                                  {kCWTLVTypePublicKey, publicKey},
                                                  {kCWTLVTypeSignature, signature}});
    QByteArray key = _pairSetupEncryptionKey();
    // M5 and M6 are sealed under the same key, so their different names are what keeps the nonces
    // apart.
    const std::optional<QByteArray> sealed = CWAP2Encryption::sealPlaintext(inner, key, nonceWithName("PS-Msg05"));
    secureWipe(key);
    if (!sealed)
        return std::nullopt;
    return _encoder.encodeTLVRecords({{kCWTLVTypeState, recordValue(5)}, {kCWTLVTypeEncryptedData, *sealed}});
}

// The counterpart of `m5Data`: opens the sealed part, takes identifier, key and signature from it,
// and rebuilds the signed bytes to check them. The accessory fields are filled only once the
// signature verifies.
bool CWAP2PairSetup::processM6(const QByteArray &m6, ErrorOr &error)
{
    error.reset();
    const std::optional<QList<CWTLVRecord>> records = _encoder.decodeTLVRecordData(m6);
    if (!records) {
        error = CWRTSPError::protocolError(QStringLiteral("The pair-setup M6 reply was malformed."));
        return false;
    }
    if ((error = errorFromTLVRecords(*records, QStringLiteral("pair-setup M6"))))
        return false;
    QByteArray key = _pairSetupEncryptionKey();
    // Without an encrypted record the input is empty, hence shorter than a tag, and ends in the
    // decryption error below.
    const std::optional<QByteArray> inner = CWAP2Encryption::openCiphertext(
        CWTLVEncoder::valueOfType(kCWTLVTypeEncryptedData, *records).value_or(QByteArray()), key,
        nonceWithName("PS-Msg06"));
    secureWipe(key);
    if (!inner) {
        error = CWRTSPError::protocolError(QStringLiteral("The pair-setup M6 reply could not be decrypted."));
        return false;
    }
    const std::optional<QList<CWTLVRecord>> identity = _encoder.decodeTLVRecordData(*inner);
    const QByteArray identifier =
        identity ? CWTLVEncoder::valueOfType(kCWTLVTypeIdentifier, *identity).value_or(QByteArray()) : QByteArray();
    const QByteArray publicKey =
        identity ? CWTLVEncoder::valueOfType(kCWTLVTypePublicKey, *identity).value_or(QByteArray()) : QByteArray();
    const QByteArray signature =
        identity ? CWTLVEncoder::valueOfType(kCWTLVTypeSignature, *identity).value_or(QByteArray()) : QByteArray();
    // Both sizes must be exact, because `verify` gets bare pointers for key and signature and
    // cannot check their lengths.
    if (identifier.isEmpty() || publicKey.size() != qsizetype(Curve25519::kPublicKeyLength) ||
        signature.size() != qsizetype(Curve25519::kSignatureLength)) {
        error = CWRTSPError::protocolError(QStringLiteral("The pair-setup M6 reply did not contain the speaker's identity."));
        return false;
    }
    // These strings differ from the controller strings of M5, so our own signature sent back to us
    // would not verify. The public key under test comes from the message itself; the signature
    // shows that the sender holds its private half, and the seal ties it to the session.
    const QByteArray signedData = deriveKeyWithKey(_sessionKey, QStringLiteral("Pair-Setup-Accessory-Sign-Salt"),
                                                   QStringLiteral("Pair-Setup-Accessory-Sign-Info"), 32)
                                      .value_or(QByteArray()) +
                                  identifier + publicKey;
    if (!Curve25519::verify(bytesOf(publicKey), bytesOf(signedData), size_t(signedData.size()), bytesOf(signature))) {
        error = CWRTSPError::protocolError(QStringLiteral("The remote speaker's pairing signature could not be verified."));
        return false;
    }
    _accessoryIdentifier = QString::fromUtf8(identifier);
    _accessoryLTPK = publicKey;
    // A name that is not UTF-8 would not come back the same from the stored pairing.
    return _accessoryIdentifier.toUtf8() == identifier;
}

// Code 0 stands for no error. Code 2 alone becomes an incorrect-passcode error; the others become
// protocol errors with the stage appended. Code 3 with a delay of 30 during "pair-setup M2" reads
// "The remote speaker asked us to wait 30 seconds before pairing again. (pair-setup M2)".
ErrorOr CWAP2PairSetup::errorFromTLVRecords(const QList<CWTLVRecord> &records, const QString &stage)
{
    uint64_t retryDelay = 0;
    const uint8_t code = CWTLVEncoder::errorCodeInRecords(records, &retryDelay);
    QString text;
    switch (code) {
    case 0:
        return std::nullopt;
    case 2:
        return CWRTSPError::incorrectPasscodeError(QStringLiteral("The remote speaker rejected the passcode or password."));
    case 3:
        text = retryDelay ? QStringLiteral("The remote speaker asked us to wait %1 seconds before pairing again.")
                                .arg(retryDelay)
                          : QStringLiteral("The remote speaker asked us to wait before pairing again.");
        break;
    case 4: text = QStringLiteral("The remote speaker has too many paired devices."); break;
    case 5: text = QStringLiteral("The remote speaker has had too many failed pairing attempts."); break;
    case 6:
    case 7: text = QStringLiteral("The remote speaker is busy and cannot pair right now."); break;
    default: text = QStringLiteral("The remote speaker returned pairing error %1.").arg(code); break;
    }
    return CWRTSPError::protocolError(QStringLiteral("%1 (%2)").arg(text, stage));
}

// The eight-character names used by the pairing messages make 4 + 8 = 12 bytes; a name of another
// length gives a nonce that sealing and opening refuse.
QByteArray CWAP2PairSetup::nonceWithName(const char *name)
{
    return QByteArray(4, '\0') + QByteArray(name);
}

// The same seed gives the same pair, so the seed is all that has to be kept. With a seed of the
// wrong size both outputs stay as they were.
bool CWAP2PairSetup::longTermKeysFromSeed(const QByteArray &seed, QByteArray &publicKey, QByteArray &privateKey)
{
    if (seed.size() != qsizetype(Curve25519::kSeedLength))
        return false;
    publicKey = QByteArray(Curve25519::kPublicKeyLength, Qt::Uninitialized);
    privateKey = QByteArray(Curve25519::kSigningSecretKeyLength, Qt::Uninitialized);
    return Curve25519::signingKeyPairFromSeed(bytesOf(seed), reinterpret_cast<uint8_t *>(publicKey.data()),
                                              reinterpret_cast<uint8_t *>(privateKey.data()));
}

// Turns one secret into separate keys: the salt and info strings decide which one comes out, so
// each purpose needs its own strings, and both ends must use identical ones.
std::optional<QByteArray> CWAP2PairSetup::deriveKeyWithKey(const QByteArray &key, const QString &salt,
                                                           const QString &info, int length)
{
    if (key.isEmpty() || length < 1 || length > CC_SHA512_DIGEST_LENGTH)
        return std::nullopt;
    const QByteArray saltBytes = salt.toUtf8();
    const QByteArray infoBytes = info.toUtf8();
    QByteArray output(length, Qt::Uninitialized);
    if (!CCHKDF(kCCHmacAlgSHA512, key.constData(), size_t(key.size()), saltBytes.constData(), size_t(saltBytes.size()),
                infoBytes.constData(), size_t(infoBytes.size()), output.data(), size_t(length)))
        return std::nullopt;
    return output;
}
