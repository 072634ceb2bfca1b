// The pairing primitives against their published test vectors: the AEAD cipher (RFC 8439), AES-GCM
// (the GCM paper's vectors, and a 16-byte IV against Python's cryptography package), HKDF (RFC
// 5869, and SHA-512 against OpenSSL's own HKDF), Ed25519 (RFC 8032) and X25519 (RFC 7748).
#include "crypto/AESGCM.h"
#include "crypto/ChaChaPoly.h"
#include "crypto/CommonHMAC.h"
#include "crypto/Curve25519.h"
#include "crypto/SecureMemory.h"

#include <QByteArray>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <vector>

namespace {

// fromHex skips characters that are not hexadecimal digits, so a typing slip in a vector shows up
// as a wrong length or value and not as an error.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Both ends are included: rangeOf(0x80, 0x9f) has 32 bytes. The counter is an int, so the loop
// also ends when `last` is 0xff.
QByteArray rangeOf(int first, int last)
{
    QByteArray bytes;
    for (int i = first; i <= last; ++i)
        bytes.append(char(i));
    return bytes;
}

// Picked for const arrays; constData() reads without detaching a shared one.
const uint8_t *u8(const QByteArray &bytes)
{
    return reinterpret_cast<const uint8_t *>(bytes.constData());
}

// Picked for non-const arrays. data() detaches first, so writes through the pointer do not reach
// other arrays that shared the bytes. The array must already have its final size, because a resize
// can move the bytes.
uint8_t *u8(QByteArray &bytes)
{
    return reinterpret_cast<uint8_t *>(bytes.data());
}

} // namespace

TEST(ChaChaPoly, SealsAndOpensTheAEADVectorOfRFC8439)
{
    const QByteArray key = rangeOf(0x80, 0x9f);
    const QByteArray nonce = hex("070000004041424344454647");
    const QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
    const QByteArray plaintext("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                               "future, sunscreen would be it.");
    const QByteArray expected = hex(
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
        "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
        "86cec64b6116");
    const QByteArray expectedTag = hex("1ae10b594f09e26a7e902ecbd0600691");

    // The functions write through raw pointers and cannot grow an array, so the outputs get their
    // full size first: as long as the text, and 16 bytes for the tag.
    QByteArray ciphertext(plaintext.size(), '\0'), tag(16, '\0');
    ASSERT_TRUE(ChaChaPoly::seal(u8(key), u8(nonce), u8(aad), size_t(aad.size()), u8(plaintext),
                                 size_t(plaintext.size()), u8(ciphertext), u8(tag)));
    EXPECT_EQ(ciphertext.toHex(), expected.toHex());
    EXPECT_EQ(tag.toHex(), expectedTag.toHex());

    QByteArray opened(plaintext.size(), '\0');
    ASSERT_TRUE(ChaChaPoly::open(u8(key), u8(nonce), u8(aad), size_t(aad.size()), u8(ciphertext),
                                 size_t(ciphertext.size()), u8(tag), u8(opened)));
    EXPECT_EQ(opened, plaintext);

    // In place, as the audio path seals.
    QByteArray inPlace = plaintext;
    // Source and destination are the same buffer. The tag is written again with the same value,
    // since key, nonce, associated data and text are unchanged, and the loop below still depends
    // on it.
    ASSERT_TRUE(ChaChaPoly::seal(u8(key), u8(nonce), u8(aad), size_t(aad.size()), u8(inPlace),
                                 size_t(inPlace.size()), u8(inPlace), u8(tag)));
    EXPECT_EQ(inPlace, ciphertext);

    // One bit anywhere (cipher text, tag, associated data) and nothing opens; the output holds
    // zeros, never unauthenticated plaintext.
    for (int what = 0; what < 3; ++what) {
        // Fresh copies in each round, so just one of the three is altered: the cipher text at 0,
        // the tag at 1, the associated data at 2. All of them are longer than 5 bytes, so index 5
        // exists in each.
        QByteArray c = ciphertext, t = tag, d = aad;
        (what == 0 ? c : what == 1 ? t : d)[5] ^= 0x01;
        // Filled with 'x' beforehand, so the zeros found afterwards must have been written by
        // open.
        QByteArray out(plaintext.size(), 'x');
        EXPECT_FALSE(ChaChaPoly::open(u8(key), u8(nonce), u8(d), size_t(d.size()), u8(c), size_t(c.size()), u8(t),
                                      u8(out)))
            << what;
        EXPECT_EQ(out, QByteArray(plaintext.size(), '\0')) << what;
    }
}

TEST(HKDF, GivesTheOutputOfRFC5869)
{
    struct Case
    {
        const char *name;
        CCHmacAlgorithm algorithm;
        // An empty pair of braces gives an array of size 0. HKDF treats a missing salt as a hash
        // length of zeros, and HMAC pads a short key with zeros, so an empty salt gives the same
        // result.
        QByteArray ikm, salt, info;
        const char *okm;
    };
    const std::vector<Case> cases = {
        {"1 (SHA-256)", kCCHmacAlgSHA256, QByteArray(22, 0x0b), rangeOf(0x00, 0x0c), rangeOf(0xf0, 0xf9),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"2 (SHA-256, long inputs)", kCCHmacAlgSHA256, rangeOf(0x00, 0x4f), rangeOf(0x60, 0xaf), rangeOf(0xb0, 0xff),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"3 (SHA-256, no salt or info)", kCCHmacAlgSHA256, QByteArray(22, 0x0b), {}, {},
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
        {"4 (SHA-1)", kCCHmacAlgSHA1, QByteArray(11, 0x0b), rangeOf(0x00, 0x0c), rangeOf(0xf0, 0xf9),
         "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
        {"7 (SHA-1, salt not given)", kCCHmacAlgSHA1, QByteArray(22, 0x0c), {}, {},
         "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
    };
    for (const Case &c : cases) {
        // The expected text also sets how much output is asked for: 42 bytes, or 82 in case 2.
        // With SHA-256, 42 bytes take two 32-byte blocks with the second cut short; with SHA-1
        // they take three of 20.
        const QByteArray expected = hex(c.okm);
        QByteArray okm(expected.size(), '\0');
        ASSERT_TRUE(CCHKDF(c.algorithm, c.ikm.constData(), size_t(c.ikm.size()), c.salt.constData(),
                           size_t(c.salt.size()), c.info.constData(), size_t(c.info.size()), okm.data(),
                           size_t(okm.size())))
            << c.name;
        EXPECT_EQ(okm.toHex(), expected.toHex()) << c.name;
    }
}

TEST(HKDF, WithSHA512AgreesWithOpenSSLsOwnHKDFForEveryLength)
{
    // RFC 5869 publishes no SHA-512 vectors: OpenSSL's HKDF is the reference, over one block and
    // across block borders, with the pairing's own labels as salt and info.
    const QByteArray ikm = rangeOf(0x00, 0x3f);
    const QByteArray salt("Pair-Setup-Encrypt-Salt"), info("Pair-Setup-Encrypt-Info");
    // SHA-512 yields 64 bytes a block, so 63, 64 and 65 lie around the first border and 128 ends
    // on the second. 200 needs a fourth block, of which 8 bytes are used.
    for (const int length : {1, 32, 63, 64, 65, 128, 200}) {
        QByteArray ours(length, '\0'), theirs(length, '\0');
        ASSERT_TRUE(CCHKDF(kCCHmacAlgSHA512, ikm.constData(), size_t(ikm.size()), salt.constData(),
                           size_t(salt.size()), info.constData(), size_t(info.size()), ours.data(), size_t(length)));

        EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
        ASSERT_NE(kdf, nullptr);
        EVP_KDF_CTX *context = EVP_KDF_CTX_new(kdf);
        // A writable array, because the parameter constructor takes a non-const char pointer. The
        // length 0 given below makes OpenSSL measure the string itself.
        char digest[] = "SHA512";
        // The parameters hold pointers and not copies, so the digest name and the three arrays
        // must live until the derivation is done. The constructors take non-const pointers because
        // the same structure also serves for results; the casts are for that, and the derivation
        // only reads these inputs. The end entry closes the list.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char *>(ikm.constData()), size_t(ikm.size())),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char *>(salt.constData()), size_t(salt.size())),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.constData()), size_t(info.size())),
            OSSL_PARAM_construct_end()};
        ASSERT_EQ(EVP_KDF_derive(context, reinterpret_cast<unsigned char *>(theirs.data()), size_t(length), params), 1);
        EVP_KDF_CTX_free(context);
        EVP_KDF_free(kdf);
        EXPECT_EQ(ours.toHex(), theirs.toHex()) << length;
    }
    char out[1];
    // Asking for no output at all is refused.
    EXPECT_FALSE(CCHKDF(kCCHmacAlgSHA512, "k", 1, nullptr, 0, nullptr, 0, out, 0));
    // HKDF numbers its blocks with one byte, starting at 1, so it can give at most 255 blocks: 255
    // * 64 = 16320 bytes with SHA-512. This asks for 16321.
    std::vector<char> tooLong(255 * 64 + 1);
    EXPECT_FALSE(CCHKDF(kCCHmacAlgSHA512, "k", 1, nullptr, 0, nullptr, 0, tooLong.data(), tooLong.size()));
}

TEST(Curve25519, SignsAndAgreesAsTheRFCsVectorsSay)
{
    // RFC 8032 §7.1, test 1: the seed gives the public key, and the empty message its signature.
    const QByteArray seed = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    // Ed25519 sizes: 32 bytes for the public key, 64 for the secret key and 64 for the signature.
    QByteArray publicKey(32, '\0'), secretKey(64, '\0'), signature(64, '\0');
    ASSERT_TRUE(Curve25519::signingKeyPairFromSeed(u8(seed), u8(publicKey), u8(secretKey)));
    EXPECT_EQ(publicKey.toHex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // A null message of length 0 is valid input here and in verify.
    Curve25519::sign(u8(secretKey), nullptr, 0, u8(signature));
    EXPECT_EQ(signature.toHex(), "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
                                 "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(Curve25519::verify(u8(publicKey), nullptr, 0, u8(signature)));
    // The last byte belongs to the signature's scalar half, stored with its low byte first. 0x0b
    // becomes 0x4b, which puts the scalar above the group order, so the signature must fail.
    signature[63] = char(signature[63] ^ 0x40);
    EXPECT_FALSE(Curve25519::verify(u8(publicKey), nullptr, 0, u8(signature)));

    // RFC 7748 §6.1.
    const QByteArray alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const QByteArray bobPublic = hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    QByteArray alicePublic(32, '\0'), shared(32, '\0');
    ASSERT_TRUE(Curve25519::agreementPublicKey(u8(alice), u8(alicePublic)));
    EXPECT_EQ(alicePublic.toHex(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    ASSERT_TRUE(Curve25519::sharedSecret(u8(alice), u8(bobPublic), u8(shared)));
    EXPECT_EQ(shared.toHex(), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // A peer key of small order would make the secret all zeros: refused.
    const QByteArray zeroPoint(32, '\0');
    // The arguments are well formed, so the return value is the only sign of refusal, and callers
    // have to check it.
    EXPECT_FALSE(Curve25519::sharedSecret(u8(alice), u8(zeroPoint), u8(shared)));
}

TEST(AESGCM, SealsAndOpensKnownVectorsAndRefusesATamperedMessage)
{
    const struct
    {
        const char *what;
        // The first case has 60 bytes of text, which end in a partial block, and 20 bytes of
        // associated data. The second has two whole blocks and no associated data.
        QByteArray key, iv, aad, plain, cipher, tag;
    } cases[] = {
        // "The Galois/Counter Mode of Operation", McGrew and Viega, test case 4.
        {"12-byte IV with associated data", hex("feffe9928665731c6d6a8f9467308308"), hex("cafebabefacedbaddecaf888"),
         hex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
         hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
             "aa0de657ba637b39"),
         hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b39"
             "6a0aac973d58e091"),
         hex("5bc94fbc3221a5db94fae95ae7121a47")},
        // A 16-byte IV goes through GHASH rather than being used as it is. Python 3:
        // AESGCM(bytes(range(16))).encrypt(bytes(range(16, 32)), bytes(range(32, 64)), None).
        {"16-byte IV", rangeOf(0, 15), rangeOf(16, 31), {}, rangeOf(32, 63),
         hex("e5bfd595599702affe31e9a98d0201f8c5cc12ac593391cf91bfbdad7f7e4ddf"), hex("3fd958f0e3832fe2a020cab24a5b7c82")},
    };
    for (const auto &c : cases) {
        QByteArray cipher(c.plain.size(), '\0'), tag(16, '\0'), plain(c.plain.size(), '\0');
        ASSERT_TRUE(AESGCM::seal(u8(c.key), size_t(c.key.size()), u8(c.iv), size_t(c.iv.size()), u8(c.aad),
                                 size_t(c.aad.size()), u8(c.plain), size_t(c.plain.size()), u8(cipher), u8(tag)))
            << c.what;
        EXPECT_EQ(cipher.toHex(), c.cipher.toHex()) << c.what;
        EXPECT_EQ(tag.toHex(), c.tag.toHex()) << c.what;
        // Opens the cipher text and tag from the table and not those just sealed, so an error
        // shared by seal and open could not cancel itself out.
        ASSERT_TRUE(AESGCM::open(u8(c.key), size_t(c.key.size()), u8(c.iv), size_t(c.iv.size()), u8(c.aad),
                                 size_t(c.aad.size()), u8(c.cipher), size_t(c.cipher.size()), u8(c.tag), u8(plain)))
            << c.what;
        EXPECT_EQ(plain, c.plain) << c.what;

        // One bit changed in the text, the tag or the associated data: nothing comes out.
        for (int part = 0; part < 3; ++part) {
            // Empty associated data has no first byte to flip, so a single 'x' is used in its
            // place; flipping its lowest bit makes it 'y'.
            QByteArray text = c.cipher, badTag = c.tag, aad = c.aad.isEmpty() ? QByteArray("x") : c.aad;
            (part == 0 ? text : part == 1 ? badTag : aad)[0] ^= 0x01;
            // Filled with 'z' so that the zeros checked below must come from open itself.
            QByteArray out(c.plain.size(), 'z');
            EXPECT_FALSE(AESGCM::open(u8(c.key), size_t(c.key.size()), u8(c.iv), size_t(c.iv.size()), u8(aad),
                                      size_t(aad.size()), u8(text), size_t(text.size()), u8(badTag), u8(out)))
                << c.what << " part " << part;
            EXPECT_EQ(out, QByteArray(c.plain.size(), '\0')) << c.what << " part " << part;
        }
    }
    QByteArray tag(16, '\0');
    const QByteArray key(15, 'k');
    // A key of 15 bytes is no AES key size and must be refused. The same array also serves as the
    // IV, of which 12 bytes are named.
    EXPECT_FALSE(AESGCM::seal(u8(key), 15, u8(key), 12, nullptr, 0, nullptr, 0, nullptr, u8(tag)));
}

TEST(SecureMemory, WipesAndComparesWhatItIsGiven)
{
    QByteArray secret("secret bytes");
    // The QByteArray overload also empties the array, while the pointer overload used next zeroes
    // the bytes and leaves the size as it was.
    secureWipe(secret);
    EXPECT_TRUE(secret.isEmpty());
    QByteArray alone(16, 'k');
    secureWipe(alone.data(), size_t(alone.size()));
    EXPECT_EQ(alone, QByteArray(16, '\0'));
    // A shared array is let go, not wiped: the other owner keeps its bytes.
    QByteArray one(8, 's');
    // Copying a QByteArray shares the bytes until one side writes, so `one` is no longer their
    // sole owner.
    QByteArray two = one;
    secureWipe(one);
    EXPECT_EQ(two, QByteArray(8, 's'));

    EXPECT_TRUE(constantTimeEqual("abcd", "abcd", 4));
    // The ranges differ in the last byte alone, so a comparison that stopped early would miss it.
    EXPECT_FALSE(constantTimeEqual("abcd", "abce", 4));
    // With length 0 there is nothing to compare, so differing contents still count as equal.
    EXPECT_TRUE(constantTimeEqual("a", "b", 0));
}
