// The receiver's side of pairing, for the sender's tests.
#include "AP2TestAccessory.h"

#include "crypto/CommonRandom.h"
#include "crypto/Curve25519.h"
#include "engine/CWAP2Encryption.h"
#include "engine/CWAP2PairSetup.h"
#include "engine/CWBytes.h"
#include "engine/CWSRP.h"
#include "engine/CWTLVRecord.h"

namespace {

QByteArray randomBytes(int n)
{
    QByteArray bytes(n, '\0');
    CCRandomGenerateBytes(bytes.data(), size_t(n));
    return bytes;
}

SRPContext group()
{
    // The 384 bytes are the 3072-bit prime (3072 / 8), and B is padded to the same width in
    // drawServerSecret(). Both sides must use the same prime, generator and hash, or their proofs
    // never match.
    SRPContext context;
    srp_init(&context, 1, kSRPDefaultGenerator3072, 384, kSRPDefaultPrime3072, 512);
    return context;
}

QList<CWTLVRecord> decode(const QByteArray &body)
{
    // A body that does not decode becomes an empty list, so the handlers go on with empty fields
    // instead of a separate parse error.
    return CWTLVEncoder().decodeTLVRecordData(body).value_or(QList<CWTLVRecord>());
}

QByteArray value(uint8_t type, const QList<CWTLVRecord> &records)
{
    // A missing record reads as an empty array, which the caller cannot tell from a record that is
    // present but empty.
    return CWTLVEncoder::valueOfType(type, records).value_or(QByteArray());
}

QByteArray encode(const QList<CWTLVRecord> &records)
{
    return CWTLVEncoder().encodeTLVRecords(records);
}

QByteArray hkdf(const QByteArray &key, const char *salt, const char *info)
{
    // Each salt and info pair turns the same secret into a separate 32-byte result. That is how
    // m_K gives the encryption key as well as the prefixes both sides sign.
    return CWAP2PairSetup::deriveKeyWithKey(key, QString::fromLatin1(salt), QString::fromLatin1(info), 32).value();
}

/// The records sealed in a message's encrypted-data record; none when it does not open.
QList<CWTLVRecord> openInner(const QByteArray &message, const QByteArray &key, const char *nonceName)
{
    return decode(CWAP2Encryption::openCiphertext(value(kCWTLVTypeEncryptedData, decode(message)), key,
                                                  CWAP2PairSetup::nonceWithName(nonceName))
                      .value_or(QByteArray()));
}

} // namespace

// Sets up what every exchange relies on: a long-term key pair from a random seed, then the SRP
// verifier from salt and password. The password is not used after this, only the verifier. The
// salt has to exist before the verifier, and the verifier before B.
AP2TestAccessory::AP2TestAccessory(QString password, QString identifier)
    : m_password(std::move(password)), m_identifier(std::move(identifier)), m_seed(randomBytes(32))
{
    CWAP2PairSetup::longTermKeysFromSeed(m_seed, m_publicKey, m_secretKey);
    m_salt = randomBytes(16);
    const SRPContext srp = group();
    m_v = srp_v(srp, srp_x(srp, m_salt, "Pair-Setup", m_password.toUtf8()));
    drawServerSecret();
}

void AP2TestAccessory::drawServerSecret()
{
    const SRPContext srp = group();
    // Replaces b and B together, since M4 computes with both. A new draw after M2 has gone out
    // would leave the sender with a B that no longer fits.
    m_b = randomBytes(32);
    // Zeros go in front, so a B of 383 bytes is sent as 384 with one leading zero byte and keeps
    // its numeric value.
    m_B = srp_B(srp, m_b, srp_k(srp), m_v).rightJustified(384, '\0');
}

QByteArray AP2TestAccessory::pairSetupM2(const QByteArray &)
{
    return encode({{kCWTLVTypeState, QByteArray(1, 2)}, {kCWTLVTypeSalt, m_salt}, {kCWTLVTypePublicKey, m_B}});
}

QByteArray AP2TestAccessory::pairSetupM4(const QByteArray &m3)
{
    const SRPContext srp = group();
    const QList<CWTLVRecord> records = decode(m3);
    const QByteArray A = value(kCWTLVTypePublicKey, records);
    const QByteArray M1 = value(kCWTLVTypeProof, records);
    // M2 must have been answered with the current B, because u hashes A together with it. S and K
    // are stored before the proof is checked, so the getters return them after an error reply too.
    m_S = srp_server_S(srp, A, m_v, srp_u(srp, A, m_B), m_b);
    m_K = srp_K(srp, m_S);
    // The password enters only through the verifier: a sender with another password arrives at
    // another S, hence another K, and its M1 differs here.
    if (srp_client_proof(srp, "Pair-Setup", m_salt, A, m_B, m_K) != M1)
        return encode({{kCWTLVTypeState, QByteArray(1, 4)}, {kCWTLVTypeError, QByteArray(1, 2)}});
    QByteArray M2 = srp_server_proof(srp, A, M1, m_K);
    // Flips the lowest bit of one byte, 0x41 becoming 0x40, so the proof keeps its length and
    // fails only on comparison. It runs before alterProof, which therefore receives the changed
    // proof when both are set.
    if (corruptProof)
        M2[10] = char(M2[10] ^ 1);
    const std::optional<QByteArray> proof = alterProof ? alterProof(M2) : std::optional<QByteArray>(M2);
    // The reply then carries the state alone, with neither a proof nor an error record.
    if (!proof)
        return encode({{kCWTLVTypeState, QByteArray(1, 4)}});
    return encode({{kCWTLVTypeState, QByteArray(1, 4)}, {kCWTLVTypeProof, *proof}});
}

QByteArray AP2TestAccessory::pairSetupM6(const QByteArray &m5)
{
    // Needs the m_K of a preceding pairSetupM4. The same key opens M5 and seals M6; the differing
    // nonce names keep the two messages apart.
    const QByteArray key = hkdf(m_K, "Pair-Setup-Encrypt-Salt", "Pair-Setup-Encrypt-Info");
    const QList<CWTLVRecord> inner = openInner(m5, key, "PS-Msg05");
    const QByteArray identifier = value(kCWTLVTypeIdentifier, inner);
    const QByteArray ltpk = value(kCWTLVTypePublicKey, inner);
    const QByteArray info =
        hkdf(m_K, "Pair-Setup-Controller-Sign-Salt", "Pair-Setup-Controller-Sign-Info") + identifier + ltpk;
    // The length is tested first because verify is told the size of the message but not of the
    // key. An M5 that does not open yields an empty key and is refused here as well.
    if (ltpk.size() != 32 || !Curve25519::verify(bytesOf(ltpk), bytesOf(info), size_t(info.size()),
                                                 bytesOf(value(kCWTLVTypeSignature, inner))))
        return encode({{kCWTLVTypeState, QByteArray(1, 6)}, {kCWTLVTypeError, QByteArray(1, 2)}});
    // Stored only once the signature has held; pairVerifyM4 later accepts this identifier and key
    // and no other.
    m_controllerIdentifier = QString::fromUtf8(identifier);
    m_controllerLTPK = ltpk;

    QByteArray presented = m_publicKey;
    if (presentOtherKey) {
        QByteArray otherSecret;
        // The other pair's secret half is dropped. The signed text below names the presented key,
        // but m_secretKey still signs it, so a check against the presented key fails.
        CWAP2PairSetup::longTermKeysFromSeed(randomBytes(32), presented, otherSecret);
    }
    const QByteArray ourInfo =
        hkdf(m_K, "Pair-Setup-Accessory-Sign-Salt", "Pair-Setup-Accessory-Sign-Info") + m_identifier.toUtf8() + presented;
    QByteArray signature(64, '\0');
    Curve25519::sign(bytesOf(m_secretKey), bytesOf(ourInfo), size_t(ourInfo.size()), bytesOf(signature));
    // Changed after signing and before sealing, so the sender can open the message and finds the
    // fault only when it checks the signature.
    if (corruptSignature)
        signature[3] = char(signature[3] ^ 1);
    const QByteArray sealed = CWAP2Encryption::sealPlaintext(
        encode({{kCWTLVTypeIdentifier, m_identifier.toUtf8()}, {kCWTLVTypePublicKey, presented},
                {kCWTLVTypeSignature, signature}}),
        key, CWAP2PairSetup::nonceWithName("PS-Msg06")).value();
    return encode({{kCWTLVTypeState, QByteArray(1, 6)}, {kCWTLVTypeEncryptedData, sealed}});
}

QByteArray AP2TestAccessory::pairVerifyM2(const QByteArray &m1)
{
    // The peer's key, the fresh key pair and the shared secret stay in members because
    // pairVerifyM4 needs them. Each call replaces them, so an M3 must answer the latest M2.
    m_peerVerifyPublic = value(kCWTLVTypePublicKey, decode(m1));
    m_verifySecret = randomBytes(32);
    m_verifyPublic = QByteArray(32, '\0');
    m_verifyShared = QByteArray(32, '\0');
    Curve25519::agreementPublicKey(bytesOf(m_verifySecret), bytesOf(m_verifyPublic));
    Curve25519::sharedSecret(bytesOf(m_verifySecret), bytesOf(m_peerVerifyPublic), bytesOf(m_verifyShared));
    // The substitute name goes into both the signed text and the identifier record. The signature
    // itself therefore holds, and only the identifier is not the one known from pairing.
    const QByteArray name = (signAsOtherIdentifier ? QStringLiteral("11:22:33:44:55:66") : m_identifier).toUtf8();
    const QByteArray info = m_verifyPublic + name + m_peerVerifyPublic;
    QByteArray signature(64, '\0');
    Curve25519::sign(bytesOf(m_secretKey), bytesOf(info), size_t(info.size()), bytesOf(signature));
    if (corruptSignature)
        signature[3] = char(signature[3] ^ 1);
    const QByteArray key = hkdf(m_verifyShared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    const QByteArray sealed =
        CWAP2Encryption::sealPlaintext(encode({{kCWTLVTypeIdentifier, name}, {kCWTLVTypeSignature, signature}}), key,
                                       CWAP2PairSetup::nonceWithName("PV-Msg02")).value();
    return encode({{kCWTLVTypeState, QByteArray(1, 2)}, {kCWTLVTypePublicKey, m_verifyPublic},
                   {kCWTLVTypeEncryptedData, sealed}});
}

QByteArray AP2TestAccessory::pairVerifyM4(const QByteArray &m3)
{
    const QByteArray key = hkdf(m_verifyShared, "Pair-Verify-Encrypt-Salt", "Pair-Verify-Encrypt-Info");
    const QList<CWTLVRecord> inner = openInner(m3, key, "PV-Msg03");
    const QByteArray identifier = value(kCWTLVTypeIdentifier, inner);
    // The mirror image of the text signed in M2: there our key, our name, the peer's key; here the
    // peer's key, its name, our key.
    const QByteArray info = m_peerVerifyPublic + identifier + m_verifyPublic;
    // Before any pairing the stored identifier is empty, and so is the one from an M3 that does
    // not open. The names would then be equal, and it is the key length, 0 instead of 32, that
    // refuses the controller.
    m_controllerVerified = identifier == m_controllerIdentifier.toUtf8() && m_controllerLTPK.size() == 32 &&
                           Curve25519::verify(bytesOf(m_controllerLTPK), bytesOf(info), size_t(info.size()),
                                              bytesOf(value(kCWTLVTypeSignature, inner)));
    if (!m_controllerVerified)
        return encode({{kCWTLVTypeState, QByteArray(1, 4)}, {kCWTLVTypeError, QByteArray(1, 2)}});
    return encode({{kCWTLVTypeState, QByteArray(1, 4)}});
}
