/*
 * Runs our side of a PIN pairing as three request bodies and one final key, keeping the state
 * between replies in members. The stages go in order, because each uses what the one before left:
 * stage2Data computes the key mK and the proof mM1, stage3Data checks the receiver's proof against
 * them and sets mProofTaken, and stage4Key opens nothing without that flag. The last two stages
 * share gcm, which derives its key and IV from mK on each call.
 */
#include "engine/raop_Pair_Setup.h"

#include "engine/CWBytes.h"

#include "crypto/AESGCM.h"
#include "crypto/CommonRandom.h"
#include "crypto/Curve25519.h"
#include "crypto/SecureMemory.h"
#include "engine/AES128KeyIV.h"
#include "foundation/PropertyListSerialization.h"

#include <QVariantMap>

namespace {

constexpr qsizetype kSetupKeyLength = 32;
constexpr qsizetype kSetupTagLength = 16;
constexpr qsizetype kSetupClientPrivateKeyLength = 256;

QByteArray plist(const QVariantMap &entries)
{
    return PropertyListSerialization::dataWithPropertyList(entries, PropertyListFormat::Binary);
}

/// The data entry of a property-list reply; empty when the reply is no dictionary or the entry
/// is missing or of another type.
QByteArray dataEntry(const QVariantMap &reply, const QString &key)
{
    // The type is compared exactly because toByteArray would also convert a string, and text must
    // not pass for key bytes.
    const QVariant value = reply.value(key);
    return value.typeId() == QMetaType::QByteArray ? value.toByteArray() : QByteArray();
}

QVariantMap dictionaryOfReply(const QByteArray &reply)
{
    return PropertyListSerialization::propertyListWithData(reply).toMap();
}

/// Adds `increment` to the 16-byte IV as one big-endian number.
void advance(uint8_t iv[16], int increment)
{
    // The carry starts as the increment and moves from the last byte towards the first: an IV
    // ending 00 FF plus 1 gives 0x100 at the last byte, so that byte becomes 00 and the one before
    // it 01. A carry out of byte 0 is dropped.
    unsigned carry = unsigned(increment);
    for (int i = 15; i >= 0 && carry != 0; --i) {
        carry += iv[i];
        iv[i] = uint8_t(carry);
        carry >>= 8;
    }
}

} // namespace

raop_Pair_Setup::raop_Pair_Setup(const QString &userName, const QString &code, const QByteArray &secretSeed)
    : mUserName(userName), mPIN(code)
{
    // A seed of another size leaves mLTPK empty, and stage2Data then refuses to go on. The secret
    // half is wiped at once, as pairing only sends the public key.
    if (secretSeed.size() == qsizetype(Curve25519::kSeedLength)) {
        QByteArray publicKey(kSetupKeyLength, '\0');
        QByteArray secretKey(qsizetype(Curve25519::kSigningSecretKeyLength), '\0');
        if (Curve25519::signingKeyPairFromSeed(bytesOf(secretSeed), bytesOf(publicKey), bytesOf(secretKey)))
            mLTPK = publicKey;
        secureWipe(secretKey);
    }
    srp_init(&mSRP, int(sizeof kSRPDefaultGenerator2048), kSRPDefaultGenerator2048, int(sizeof kSRPDefaultPrime2048),
             kSRPDefaultPrime2048, 1);
}

raop_Pair_Setup::~raop_Pair_Setup()
{
    secureWipe(mTestClientPrivateKey);
    secureWipe(mK);
    secureWipe(mM1);
}

QByteArray raop_Pair_Setup::stage1Data() const
{
    return plist({{QStringLiteral("method"), QStringLiteral("pin")}, {QStringLiteral("user"), mUserName}});
}

QByteArray raop_Pair_Setup::stage2Data(const QByteArray &reply1)
{
    // Results of an earlier attempt go first, so that after an early return below the empty mM1
    // and the lowered flag make the later stages refuse.
    secureWipe(mK);
    mM1.clear();
    mProofTaken = false;
    const QVariantMap reply = dictionaryOfReply(reply1);
    mB = dataEntry(reply, QStringLiteral("pk"));
    mSalt = dataEntry(reply, QStringLiteral("salt"));
    if (mB.isEmpty() || mSalt.isEmpty() || mLTPK.isEmpty())
        return {};

    QByteArray a = mTestClientPrivateKey;
    if (a.isEmpty()) {
        a = QByteArray(kSetupClientPrivateKeyLength, Qt::Uninitialized);
        if (CCRandomGenerateBytes(a.data(), size_t(a.size())) != kCCSuccess) {
            secureWipe(a);
            return {};
        }
    }
    mA = srp_A(mSRP, a);
    QByteArray S = srp_client_S_with_password(mSRP, mSalt, mUserName.toUtf8(), mPIN.toUtf8(), a, mA, mB);
    secureWipe(a);
    if (S.isEmpty()) // B ≡ 0 (mod N) would give a key anyone can compute
        return {};
    mK = srp_K(mSRP, S);
    secureWipe(S);
    mM1 = srp_client_proof(mSRP, mUserName.toUtf8(), mSalt, mA, mB, mK);
    return plist({{QStringLiteral("pk"), mA}, {QStringLiteral("proof"), mM1}});
}

bool raop_Pair_Setup::gcm(bool seal, int increment, const QByteArray &in, QByteArray &out, QByteArray &tag) const
{
    uint8_t key[16];
    uint8_t iv[16];
    make_aes128_key_iv(key, iv, size_t(mK.size()), bytesOf(mK), "Pair-Setup-AES-Key", "Pair-Setup-AES-IV");
    // Our message uses increment 1 and the receiver's 2, so the two do not share an IV under the
    // one key, which GCM does not tolerate.
    advance(iv, increment);
    out = QByteArray(in.size(), '\0');
    bool done = false;
    if (seal) {
        tag = QByteArray(kSetupTagLength, '\0');
        done = AESGCM::seal(key, sizeof key, iv, sizeof iv, nullptr, 0, bytesOf(in), size_t(in.size()), bytesOf(out),
                            bytesOf(tag));
    } else {
        done = AESGCM::open(key, sizeof key, iv, sizeof iv, nullptr, 0, bytesOf(in), size_t(in.size()), bytesOf(tag),
                            bytesOf(out));
    }
    secureWipe(key, sizeof key);
    secureWipe(iv, sizeof iv);
    return done;
}

QByteArray raop_Pair_Setup::stage3Data(const QByteArray &reply2)
{
    const QByteArray proof = dataEntry(dictionaryOfReply(reply2), QStringLiteral("proof"));
    if (mK.isEmpty() || mM1.isEmpty())
        return {};
    const QByteArray expected = srp_server_proof(mSRP, mA, mM1, mK);
    // The sizes are compared first because constantTimeEqual takes one length for both buffers.
    if (proof.size() != expected.size() || !constantTimeEqual(proof.constData(), expected.constData(), size_t(proof.size())))
        return {};
    mProofTaken = true;
    QByteArray sealed;
    QByteArray tag;
    if (!gcm(true, 1, mLTPK, sealed, tag))
        return {};
    return plist({{QStringLiteral("epk"), sealed}, {QStringLiteral("authTag"), tag}});
}

std::optional<QByteArray> raop_Pair_Setup::stage4Key(const QByteArray &reply3) const
{
    const QVariantMap reply = dictionaryOfReply(reply3);
    const QByteArray sealed = dataEntry(reply, QStringLiteral("epk"));
    QByteArray tag = dataEntry(reply, QStringLiteral("authTag"));
    // gcm passes the tag on without its length, so its 16 bytes are checked here. GCM keeps the
    // length of the data, so 32 sealed bytes open to a 32-byte key.
    if (!mProofTaken || mK.isEmpty() || sealed.size() != kSetupKeyLength || tag.size() != kSetupTagLength)
        return std::nullopt;
    QByteArray serverKey;
    if (!gcm(false, 2, sealed, serverKey, tag))
        return std::nullopt;
    return serverKey;
}
