/*
 * Makes our two messages of the pair-verify exchange. The constructor prepares both key pairs,
 * stage1Data sends their public halves, and stage2Data checks the receiver's signature before it
 * gives out ours. The reply has to answer the stage1Data of the same object, since the ephemeral
 * key behind the shared secret is drawn once, at construction.
 */
#include "engine/raop_Pair_Verify.h"

#include "engine/CWBytes.h"

#include "crypto/CommonCryptor.h"
#include "crypto/CommonRandom.h"
#include "crypto/Curve25519.h"
#include "crypto/SecureMemory.h"
#include "engine/AES128KeyIV.h"

#include <memory>

namespace {

constexpr qsizetype kVerifyKeyLength = 32;
constexpr qsizetype kSignatureLength = 64;

// Lets a unique_ptr release the cryptor on whichever return stage2Data takes once it holds one.
struct CryptorDeleter
{
    void operator()(_CCCryptor *cryptor) const { CCCryptorRelease(cryptor); }
};

} // namespace

raop_Pair_Verify::raop_Pair_Verify(const QByteArray &serverLTPK, const QByteArray &secretSeed)
    : mServerLTPK(serverLTPK)
{
    if (serverLTPK.size() != kVerifyKeyLength || secretSeed.size() != qsizetype(Curve25519::kSeedLength))
        return;
    mLTPK = QByteArray(kVerifyKeyLength, '\0');
    mLTSK = QByteArray(qsizetype(Curve25519::kSigningSecretKeyLength), '\0');
    if (!Curve25519::signingKeyPairFromSeed(bytesOf(secretSeed), bytesOf(mLTPK), bytesOf(mLTSK)))
        return;
    mSTSK = QByteArray(kVerifyKeyLength, '\0');
    if (CCRandomGenerateBytes(mSTSK.data(), size_t(mSTSK.size())) != kCCSuccess)
        return;
    // Clamps the X25519 private key: the low three bits and the top bit are cleared and bit 254 is
    // set, so a first byte of FF becomes F8 and a last byte of FF becomes 7F.
    mSTSK[0] = char(uint8_t(mSTSK[0]) & 248);
    mSTSK[31] = char((uint8_t(mSTSK[31]) & 63) | 64);
    mSTPK = QByteArray(kVerifyKeyLength, '\0');
    // Set last, so an early return above leaves the object invalid and both stages refuse.
    mValid = Curve25519::agreementPublicKey(bytesOf(mSTSK), bytesOf(mSTPK));
}

raop_Pair_Verify::~raop_Pair_Verify()
{
    secureWipe(mLTSK);
    secureWipe(mSTSK);
}

QByteArray raop_Pair_Verify::stage1Data() const
{
    if (!mValid)
        return {};
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end; 4 + 32 + 32 makes the 68 bytes.
    return QByteArray("\x01\x00\x00\x00", 4) + mSTPK + mLTPK;
}

std::optional<QByteArray> raop_Pair_Verify::stage2Data(const QByteArray &reply1) const
{
    if (!mValid || reply1.size() < kReply1Length)
        return std::nullopt;
    const QByteArray serverEphemeral = reply1.left(kVerifyKeyLength);
    QByteArray signature = reply1.mid(kVerifyKeyLength, kSignatureLength);

    QByteArray shared(kVerifyKeyLength, '\0');
    if (!Curve25519::sharedSecret(bytesOf(mSTSK), bytesOf(serverEphemeral), bytesOf(shared)))
        return std::nullopt;
    uint8_t key[16];
    uint8_t iv[16];
    make_aes128_key_iv(key, iv, size_t(shared.size()), bytesOf(shared), "Pair-Verify-AES-Key", "Pair-Verify-AES-IV");
    secureWipe(shared);
    CCCryptorRef ref = nullptr;
    // Counter mode XORs the same keystream either way, so this one encrypting cryptor also opens
    // the receiver's signature.
    const CCCryptorStatus status = CCCryptorCreateWithMode(kCCEncrypt, kCCModeCTR, kCCAlgorithmAES, ccNoPadding, iv,
                                                           key, sizeof key, nullptr, 0, 0, kCCModeOptionCTR_BE, &ref);
    secureWipe(key, sizeof key);
    secureWipe(iv, sizeof iv);
    if (status != kCCSuccess)
        return std::nullopt;
    const std::unique_ptr<_CCCryptor, CryptorDeleter> stream(ref);

    // One stream: the receiver's signature takes its first 64 bytes, ours the next 64.
    if (CCCryptorUpdate(ref, signature.constData(), size_t(signature.size()), signature.data(),
                        size_t(signature.size()), nullptr) != kCCSuccess)
        return std::nullopt;
    const QByteArray signedByServer = serverEphemeral + mSTPK;
    if (!Curve25519::verify(bytesOf(mServerLTPK), bytesOf(signedByServer), size_t(signedByServer.size()),
                            bytesOf(signature)))
        return std::nullopt;

    // The keys stand in the opposite order from the receiver's, so its own signature sent back
    // would not serve as ours.
    const QByteArray signedByUs = mSTPK + serverEphemeral;
    QByteArray ours(kSignatureLength, '\0');
    Curve25519::sign(bytesOf(mLTSK), bytesOf(signedByUs), size_t(signedByUs.size()), bytesOf(ours));
    if (CCCryptorUpdate(ref, ours.constData(), size_t(ours.size()), ours.data(), size_t(ours.size()), nullptr)
        != kCCSuccess)
        return std::nullopt;
    return QByteArray(4, '\0') + ours;
}
