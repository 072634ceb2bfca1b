// AirPlay 1 pairing's pieces on their own: the key and IV derivation against values computed
// apart, and what the pair-setup and pair-verify messages make of replies that are short, forged
// or off by a byte. Whole pairings against an independent receiver are in the peer tests.
#include "crypto/AESGCM.h"
#include "crypto/CommonCryptor.h"
#include "crypto/Curve25519.h"
#include "engine/AES128KeyIV.h"
#include "engine/CWBytes.h"
#include "engine/CWSRP.h"
#include "engine/raop_Pair_Setup.h"
#include "engine/raop_Pair_Verify.h"
#include "foundation/PropertyListSerialization.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace {

// Consecutive byte values from first, so keys, salts and seeds are the same in each run:
// rangeOf(1, 16) is 01 to 10 in hex.
QByteArray rangeOf(int first, int count)
{
    QByteArray bytes;
    for (int i = 0; i < count; ++i)
        bytes.append(char(first + i));
    return bytes;
}

QByteArray plist(const QVariantMap &entries)
{
    return PropertyListSerialization::dataWithPropertyList(entries, PropertyListFormat::Binary);
}

// Data whose top level is no dictionary gives an empty map, so a missing entry shows up later as
// an empty value, not as an error here.
QVariantMap dictionaryOf(const QByteArray &data)
{
    return PropertyListSerialization::propertyListWithData(data).toMap();
}

/// The receiver's side of one PIN pair-setup, on the same SRP arithmetic.
struct PinReceiver
{
    // salt and b have their values before this body runs, from their initializers below. The order
    // here matters: v is made from the salt, user name and PIN, and B from b and v.
    explicit PinReceiver(const QByteArray &user, const QByteArray &pin)
    {
        srp_init(&srp, int(sizeof kSRPDefaultGenerator2048), kSRPDefaultGenerator2048, int(sizeof kSRPDefaultPrime2048),
                 kSRPDefaultPrime2048, 1);
        v = srp_v(srp, srp_x(srp, salt, user, pin));
        B = srp_B(srp, b, srp_k(srp), v);
        this->user = user;
    }
    QByteArray reply1() const { return plist({{"pk", B}, {"salt", salt}}); }
    /// M2 for the sender's stage 2 body; K kept for the sealed keys.
    QByteArray proofFor(const QByteArray &stage2)
    {
        const QVariantMap request = dictionaryOf(stage2);
        const QByteArray A = request.value("pk").toByteArray();
        // Both ends reach the same K without the PIN being sent: this side uses v and b with the
        // sender's A. gcm derives its key from K, so this function must run first.
        K = srp_K(srp, srp_server_S(srp, A, v, srp_u(srp, A, B), b));
        return srp_server_proof(srp, A, request.value("proof").toByteArray(), K);
    }
    /// Seals (`seal`) or opens with the key and IV of K, the IV advanced by `increment`.
    bool gcm(bool seal, int increment, const QByteArray &in, QByteArray &out, QByteArray &tag) const
    {
        uint8_t key[16], iv[16];
        make_aes128_key_iv(key, iv, size_t(K.size()), bytesOf(K), "Pair-Setup-AES-Key", "Pair-Setup-AES-IV");
        // Adds to the IV as one big-endian number, from the last byte up. An IV ending in 00 ff
        // with increment 1 sums to 256 in the last byte, leaves 00 there and carries 1, so it ends
        // in 01 00. A carry out of the first byte is dropped.
        for (int i = 15, carry = increment; i >= 0 && carry != 0; --i, carry >>= 8) {
            carry += iv[i];
            iv[i] = uint8_t(carry);
        }
        out = QByteArray(in.size(), '\0');
        if (seal) {
            tag = QByteArray(16, '\0');
            return AESGCM::seal(key, 16, iv, 16, nullptr, 0, bytesOf(in), size_t(in.size()), bytesOf(out), bytesOf(tag));
        }
        return AESGCM::open(key, 16, iv, 16, nullptr, 0, bytesOf(in), size_t(in.size()), bytesOf(tag), bytesOf(out));
    }

    SRPContext srp;
    QByteArray user;
    QByteArray salt = rangeOf(1, 16);
    QByteArray b = rangeOf(7, 32);
    // v and B are set by the constructor; K is empty until proofFor has run.
    QByteArray v, B, K;
};

} // namespace

TEST(AP1Pairing, KeyAndIVAreTheLabelledSHA512OfTheSecret)
{
    // Python 3: hashlib.sha512(label + secret).digest()[:16] for each label.
    const struct
    {
        // 40 bytes is the length of the pair-setup K and 32 that of the pair-verify shared secret;
        // the empty secret covers a length of zero.
        QByteArray secret;
        const char *keyLabel;
        const char *ivLabel;
        const char *key;
        const char *iv;
    } cases[] = {
        {rangeOf(0, 40), "Pair-Setup-AES-Key", "Pair-Setup-AES-IV", "7057def482b810da5d4ac81816df2e8d",
         "e975805955b609359bb91bc2e0df87d8"},
        {rangeOf(0, 32), "Pair-Verify-AES-Key", "Pair-Verify-AES-IV", "7a2cb071ecb17bbfc2126de3bd57fcd4",
         "24309482c001edad6fdeb9e22f3f6468"},
        {QByteArray(), "Pair-Verify-AES-Key", "Pair-Verify-AES-IV", "b53115aeafea529b8ae189cf7b79cb41",
         "a33aead720d45bbc327f45490500b779"},
        {QByteArray(32, '\xff'), "", "x", "27cd6935864716a79d74dd5fabbd8964", "3e0f2fdf3fb67c9460bff3f21d1629b1"},
    };
    for (const auto &c : cases) {
        uint8_t key[16], iv[16];
        make_aes128_key_iv(key, iv, size_t(c.secret.size()), bytesOf(c.secret), c.keyLabel, c.ivLabel);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(key), 16).toHex(), c.key) << c.keyLabel;
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(iv), 16).toHex(), c.iv) << c.ivLabel;
    }
}

// The bad replies to stages 2 and 3 go in before the good ones, so a refusal must also leave the
// sender able to carry on.
TEST(AP1Pairing, PairSetupGoesOnOnlyWithTheReceiversExactProofAndSealedKey)
{
    const QByteArray seed = rangeOf(40, 32);
    PinReceiver receiver("AA:BB:CC:DD:EE:FF", "1234");
    raop_Pair_Setup setup("AA:BB:CC:DD:EE:FF", "1234", seed);
    EXPECT_EQ(dictionaryOf(setup.stage1Data()),
              (QVariantMap{{"method", QStringLiteral("pin")}, {"user", QStringLiteral("AA:BB:CC:DD:EE:FF")}}));

    // Replies without B or salt, or no property list at all, give an empty body.
    for (const QByteArray &reply : {plist({{"salt", receiver.salt}}), plist({{"pk", receiver.B}}),
                                    plist({{"pk", QStringLiteral("text")}, {"salt", receiver.salt}}), QByteArray("junk")})
        EXPECT_TRUE(setup.stage2Data(reply).isEmpty());

    const QByteArray stage2 = setup.stage2Data(receiver.reply1());
    ASSERT_FALSE(stage2.isEmpty());
    const QByteArray M2 = receiver.proofFor(stage2);
    ASSERT_EQ(M2.size(), 20);
    ASSERT_EQ(receiver.K.size(), 40);

    // One flipped bit, a byte missing, a byte added and nothing at all: the proof must match in
    // content and in length, so comparing just a prefix would not pass.
    QByteArray changed = M2;
    changed[7] = char(changed[7] ^ 0x10);
    for (const QByteArray &proof : {changed, M2.left(19), M2 + '\0', QByteArray()})
        EXPECT_TRUE(setup.stage3Data(plist({{"proof", proof}})).isEmpty()) << proof.toHex().constData();

    const QVariantMap stage3 = dictionaryOf(setup.stage3Data(plist({{"proof", M2}})));
    QByteArray ourKey, tag = stage3.value("authTag").toByteArray();
    // Increment 1 is the IV for the sender's sealed key; the receiver's answer below uses 2, since
    // GCM must not repeat an IV under the same key.
    ASSERT_TRUE(receiver.gcm(false, 1, stage3.value("epk").toByteArray(), ourKey, tag));
    EXPECT_EQ(ourKey, setup.publicKey());

    const QByteArray serverKey = rangeOf(100, 32);
    QByteArray sealed, serverTag;
    ASSERT_TRUE(receiver.gcm(true, 2, serverKey, sealed, serverTag));
    EXPECT_EQ(setup.stage4Key(plist({{"epk", sealed}, {"authTag", serverTag}})), serverKey);
    // Sealed under the sender's IV, cut short, or with a tag changed: no key.
    QByteArray wrongIV, wrongIVTag;
    // Sealed correctly in itself, so its tag is valid for increment 1. What refuses it is the IV
    // that stage4Key opens with.
    ASSERT_TRUE(receiver.gcm(true, 1, serverKey, wrongIV, wrongIVTag));
    QByteArray badTag = serverTag;
    badTag[0] = char(badTag[0] ^ 1);
    for (const QVariantMap &reply : {QVariantMap{{"epk", wrongIV}, {"authTag", wrongIVTag}},
                                     QVariantMap{{"epk", sealed.left(31)}, {"authTag", serverTag}},
                                     QVariantMap{{"epk", sealed}, {"authTag", serverTag.left(15)}},
                                     QVariantMap{{"epk", sealed}, {"authTag", badTag}}})
        EXPECT_FALSE(setup.stage4Key(plist(reply)).has_value());
}

TEST(AP1Pairing, PairVerifyAnswersOnlyAReceiverThatSignsWithThePairedKey)
{
    QByteArray serverSeed = rangeOf(9, 32), serverPublic(32, '\0'), serverSecret(64, '\0');
    ASSERT_TRUE(Curve25519::signingKeyPairFromSeed(bytesOf(serverSeed), bytesOf(serverPublic), bytesOf(serverSecret)));
    const QByteArray ourSeed = rangeOf(50, 32);
    raop_Pair_Verify verify(serverPublic, ourSeed);
    ASSERT_TRUE(verify.isValid());
    const QByteArray stage1 = verify.stage1Data();
    // 4 header bytes, the 32-byte ephemeral key and the 32-byte long-term key.
    ASSERT_EQ(stage1.size(), 68);
    EXPECT_EQ(stage1.left(4), QByteArray("\x01\x00\x00\x00", 4));
    EXPECT_EQ(stage1.mid(4, 32), verify.ephemeralPublicKey());
    EXPECT_EQ(stage1.mid(36), verify.publicKey());

    // The receiver's reply, signed with `signer`, and the CTR stream it was sealed with.
    const QByteArray ephemeralSecret = rangeOf(77, 32);
    QByteArray ephemeralPublic(32, '\0'), shared(32, '\0');
    ASSERT_TRUE(Curve25519::agreementPublicKey(bytesOf(ephemeralSecret), bytesOf(ephemeralPublic)));
    // The receiver's own half of the key agreement: its ephemeral secret with the sender's
    // ephemeral public key gives the value the sender gets from the opposite pair.
    ASSERT_TRUE(Curve25519::sharedSecret(bytesOf(ephemeralSecret), bytesOf(verify.ephemeralPublicKey()), bytesOf(shared)));
    // Leaves the cipher stream open, 64 bytes in, and hands it to the caller, who must release it.
    const auto replyFrom = [&](const QByteArray &signer, CCCryptorRef *stream) {
        uint8_t key[16], iv[16];
        make_aes128_key_iv(key, iv, 32, bytesOf(shared), "Pair-Verify-AES-Key", "Pair-Verify-AES-IV");
        EXPECT_EQ(CCCryptorCreateWithMode(kCCEncrypt, kCCModeCTR, kCCAlgorithmAES, ccNoPadding, iv, key, 16, nullptr,
                                          0, 0, kCCModeOptionCTR_BE, stream),
                  kCCSuccess);
        QByteArray signature(64, '\0');
        // The signer's ephemeral key comes first. The sender's signature further down covers the
        // same two keys in the opposite order.
        const QByteArray message = ephemeralPublic + verify.ephemeralPublicKey();
        Curve25519::sign(bytesOf(signer), bytesOf(message), size_t(message.size()), bytesOf(signature));
        CCCryptorUpdate(*stream, signature.constData(), 64, signature.data(), 64, nullptr);
        return ephemeralPublic + signature;
    };

    CCCryptorRef stream = nullptr;
    const QByteArray reply = replyFrom(serverSecret, &stream);
    const std::optional<QByteArray> stage2 = verify.stage2Data(reply);
    ASSERT_TRUE(stage2);
    ASSERT_EQ(stage2->size(), 68);
    EXPECT_EQ(stage2->left(4), QByteArray(4, '\0'));
    QByteArray ours = stage2->mid(4);
    // The sender's signature is sealed with bytes 64 to 127 of the same key stream, so this has to
    // be the stream that sealed the reply; a fresh one would start at byte 0 and give other bytes.
    // An encrypting stream opens it because CTR applies the same XOR both ways.
    CCCryptorUpdate(stream, ours.constData(), 64, ours.data(), 64, nullptr);
    CCCryptorRelease(stream);
    const QByteArray signedByUs = verify.ephemeralPublicKey() + ephemeralPublic;
    EXPECT_TRUE(Curve25519::verify(bytesOf(verify.publicKey()), bytesOf(signedByUs), size_t(signedByUs.size()), bytesOf(ours)));

    // Short by a byte, or signed with another key: no second body.
    EXPECT_FALSE(verify.stage2Data(reply.left(95)).has_value());
    QByteArray otherSeed = rangeOf(10, 32), otherPublic(32, '\0'), otherSecret(64, '\0');
    ASSERT_TRUE(Curve25519::signingKeyPairFromSeed(bytesOf(otherSeed), bytesOf(otherPublic), bytesOf(otherSecret)));
    // Sealed under the right shared secret and validly signed by the other key, so nothing but the
    // check against the paired key can refuse it.
    const QByteArray forged = replyFrom(otherSecret, &stream);
    CCCryptorRelease(stream);
    EXPECT_FALSE(verify.stage2Data(forged).has_value());

    // A stored key or seed of the wrong size makes nothing to send.
    for (const auto &[key, seed] : {std::pair{serverPublic.left(31), ourSeed}, std::pair{serverPublic, ourSeed.left(16)}}) {
        // A 31-byte key or a 16-byte seed: either one alone is enough to make the object invalid.
        raop_Pair_Verify broken(key, seed);
        EXPECT_FALSE(broken.isValid());
        EXPECT_TRUE(broken.stage1Data().isEmpty());
    }
}
