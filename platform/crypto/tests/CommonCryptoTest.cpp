/*
 * Checks MD5, the AES cryptor in CBC and CTR mode and the random source against published vectors
 * and edge cases. A cryptor is made through makeCryptor or directly, handed to a Cryptor so that
 * it is released at the end of the scope, and fed through update, which sizes the output and trims
 * it to the count reported. The cryptor carries its chain or counter, and in CBC an unfinished
 * block, from one call to the next, so the order of updates and resets is part of what each test
 * states.
 */
#include "crypto/CommonCryptor.h"
#include "crypto/CommonDigest.h"
#include "crypto/CommonRandom.h"

#include <QByteArray>

#include <gtest/gtest.h>

#include <string>

namespace {

// `md` is an array and not a pointer, so sizeof gives the full digest length.
QByteArray md5Hex(const QByteArray &text)
{
    unsigned char md[CC_MD5_DIGEST_LENGTH];
    CC_MD5(text.constData(), CC_LONG(text.size()), md);
    return QByteArray(reinterpret_cast<const char *>(md), sizeof md).toHex();
}

// Lets a unique_ptr own the C handle; get() lends it to the calls that take a CCCryptorRef.
struct CryptorDeleter { void operator()(_CCCryptor *c) const { CCCryptorRelease(c); } };
using Cryptor = std::unique_ptr<_CCCryptor, CryptorDeleter>;

// A null `iv` is passed on as a null pointer, which differs from an array of zeros. EXPECT is used
// because ASSERT needs a function that returns void.
Cryptor makeCryptor(CCOperation op, const QByteArray &key, const QByteArray &iv)
{
    CCCryptorRef ref = nullptr;
    EXPECT_EQ(CCCryptorCreate(op, kCCAlgorithmAES128, 0, key.constData(), size_t(key.size()),
                              iv.isNull() ? nullptr : iv.constData(), &ref),
              kCCSuccess);
    return Cryptor(ref);
}

QByteArray update(CCCryptorRef c, const QByteArray &in, size_t *moved = nullptr)
{
    // One block of room beyond the input, because bytes held from an earlier call can come out
    // with this one: with 4 bytes held, 12 more complete a block and 16 are written.
    QByteArray out(in.size() + 16, '\0');
    size_t n = 0;
    EXPECT_EQ(CCCryptorUpdate(c, in.constData(), size_t(in.size()), out.data(), size_t(out.size()), &n), kCCSuccess);
    if (moved)
        *moved = n;
    // Cuts off the unused room. The result is shorter than the input when the cryptor keeps an
    // unfinished block.
    out.truncate(qsizetype(n));
    return out;
}

// NIST SP 800-38A, F.2.1 (CBC-AES128.Encrypt).
const QByteArray kNISTKey = QByteArray::fromHex("2b7e151628aed2a6abf7158809cf4f3c");
const QByteArray kNISTIV = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
// Two blocks of 16 bytes, so that the second one checks the chaining and not just the cipher.
const QByteArray kNISTPlain = QByteArray::fromHex("6bc1bee22e409f96e93d7e117393172a"
                                                  "ae2d8a571e03ac9c9eb76fac45af8e51");
const QByteArray kNISTCipher = QByteArray::fromHex("7649abac8119b246cee98e9b12e9197d"
                                                   "5086cb9b507219ee95db113a917678b2");

} // namespace

TEST(CommonDigest, MD5KnownAnswers)
{
    // RFC 1321, appendix A.5.
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(CommonCryptor, AESCBCMatchesNISTVectorsBothWays)
{
    Cryptor enc = makeCryptor(kCCEncrypt, kNISTKey, kNISTIV);
    EXPECT_EQ(update(enc.get(), kNISTPlain), kNISTCipher);

    // Decryption has its own cryptor, whose chain starts from the same IV.
    Cryptor dec = makeCryptor(kCCDecrypt, kNISTKey, kNISTIV);
    EXPECT_EQ(update(dec.get(), kNISTCipher), kNISTPlain);
}

TEST(CommonCryptor, ResetStartsAFreshChainAndInPlaceWorks)
{
    Cryptor enc = makeCryptor(kCCEncrypt, kNISTKey, kNISTIV);
    const QByteArray first = update(enc.get(), kNISTPlain);
    // Without a reset the chain continues from the last block: a different result.
    EXPECT_NE(update(enc.get(), kNISTPlain), first);

    // Puts the chain back to the IV, so the same plaintext must give the published cipher text
    // again.
    ASSERT_EQ(CCCryptorReset(enc.get(), kNISTIV.constData()), kCCSuccess);
    QByteArray buffer = kNISTPlain;
    size_t moved = 0;
    ASSERT_EQ(CCCryptorUpdate(enc.get(), buffer.constData(), size_t(buffer.size()), buffer.data(),
                              size_t(buffer.size()), &moved),
              kCCSuccess);
    // Two whole blocks went in, so all 32 bytes come out and none are held.
    EXPECT_EQ(moved, size_t(32));
    EXPECT_EQ(buffer, kNISTCipher);
}

TEST(CommonCryptor, PartialBlockIsHeldUntilCompletedAndDroppedByReset)
{
    Cryptor enc = makeCryptor(kCCEncrypt, kNISTKey, kNISTIV);
    size_t moved = 99;
    // Of the 20 bytes, 16 form a block and come out; the other 4 wait inside the cryptor.
    EXPECT_TRUE(update(enc.get(), kNISTPlain.left(20), &moved) == kNISTCipher.left(16));
    EXPECT_EQ(moved, size_t(16));
    // The remaining 12 bytes join the 4 held ones and give the second block whole.
    EXPECT_EQ(update(enc.get(), kNISTPlain.mid(20)), kNISTCipher.mid(16));

    ASSERT_EQ(CCCryptorReset(enc.get(), kNISTIV.constData()), kCCSuccess);
    // These 5 bytes yield no output and stay held. If the reset kept them, they would shift the
    // plaintext that follows and the last comparison would fail.
    update(enc.get(), QByteArray(5, 'x'));
    ASSERT_EQ(CCCryptorReset(enc.get(), kNISTIV.constData()), kCCSuccess);
    EXPECT_EQ(update(enc.get(), kNISTPlain), kNISTCipher);
}

TEST(CommonCryptor, RefusesWhatItCannotDo)
{
    // Starts as a non-null value, so the null check below proves that a failed create clears it.
    CCCryptorRef ref = reinterpret_cast<CCCryptorRef>(1);
    const char key[32] = {};
    // AES keys have 16, 24 or 32 bytes; 15 is none of them.
    EXPECT_EQ(CCCryptorCreate(kCCEncrypt, kCCAlgorithmAES, 0, key, 15, nullptr, &ref), kCCKeySizeError);
    EXPECT_EQ(ref, nullptr);
    EXPECT_EQ(CCCryptorCreate(kCCEncrypt, kCCAlgorithmAES, kCCOptionPKCS7Padding, key, 16, nullptr, &ref),
              kCCUnimplemented);
    EXPECT_EQ(CCCryptorCreate(kCCEncrypt, 7, 0, key, 16, nullptr, &ref), kCCUnimplemented);
    // An operation that is neither encrypt nor decrypt is a parameter error, while an unknown
    // algorithm or padding counts as unimplemented.
    EXPECT_EQ(CCCryptorCreate(5, kCCAlgorithmAES, 0, key, 16, nullptr, &ref), kCCParamError);
    EXPECT_EQ(CCCryptorReset(nullptr, nullptr), kCCParamError);

    // 256-bit keys work too; too small an output buffer is refused before anything is written.
    ASSERT_EQ(CCCryptorCreate(kCCEncrypt, kCCAlgorithmAES, 0, key, 32, nullptr, &ref), kCCSuccess);
    Cryptor owned(ref);
    char in[32] = {}, out[16];
    size_t moved = 7;
    // Without padding, 32 bytes in need 32 bytes out. With room for 16 the call is refused as a
    // whole instead of doing one block, and `moved` goes from 7 to 0.
    EXPECT_EQ(CCCryptorUpdate(ref, in, 32, out, sizeof out, &moved), kCCBufferTooSmall);
    EXPECT_EQ(moved, size_t(0));
    EXPECT_EQ(CCCryptorRelease(nullptr), kCCSuccess);
}

TEST(CommonCryptor, AESCTRIsABigEndianCounterStreamAcrossUpdates)
{
    // NIST SP 800-38A, F.5.1 (CTR-AES128.Encrypt): the second counter block carries out of the
    // last byte. The second case carries out of the low 64 bits, where a counter of half the
    // width would wrap instead (expected blocks: AES-ECB of the two counters, computed apart).
    const struct
    {
        const char *what;
        // `iv` is the first counter block. In the first case the ending fdfeff is followed by
        // fdff00; in the second the low eight bytes go from all ff to all 00 and the byte above
        // them becomes 01.
        QByteArray iv, plain, cipher;
    } cases[] = {
        {"NIST F.5.1", QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
         kNISTPlain + QByteArray::fromHex("30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"),
         QByteArray::fromHex("874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                             "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee")},
        {"carry past 64 bits", QByteArray::fromHex("0000000000000000ffffffffffffffff"), QByteArray(32, '\0'),
         QByteArray::fromHex("ef8737b783c4fa88e687ee9467073f6edc0a3bc38609c26f6f2a63a39cf7ee93")},
    };
    for (const auto &c : cases) {
        // CTR XORs the data with the same key stream in both directions, so each case is run again
        // with input and output swapped.
        for (const CCOperation op : {kCCEncrypt, kCCDecrypt}) {
            CCCryptorRef ref = nullptr;
            ASSERT_EQ(CCCryptorCreateWithMode(op, kCCModeCTR, kCCAlgorithmAES, ccNoPadding, c.iv.constData(),
                                              kNISTKey.constData(), kNISTKey.size(), nullptr, 0, 0,
                                              kCCModeOptionCTR_BE, &ref),
                      kCCSuccess)
                << c.what;
            Cryptor owned(ref);
            const QByteArray &in = op == kCCEncrypt ? c.plain : c.cipher;
            const QByteArray &out = op == kCCEncrypt ? c.cipher : c.plain;
            // Pieces that cut blocks anywhere: every byte comes out, and the key stream goes on.
            QByteArray result;
            size_t moved = 0;
            // `at` advances by the old piece before the piece grows by 6. A 64-byte input is cut
            // into 5, 11, 17, 23 and 8 bytes, a 32-byte one into 5, 11 and 16.
            for (qsizetype at = 0, piece = 5; at < in.size(); at += piece, piece += 6) {
                result += update(ref, in.mid(at, piece), &moved);
                // mid() stops at the end of the input, hence the min for the last piece. Unlike
                // CBC, nothing is held back here.
                EXPECT_EQ(moved, size_t(std::min(piece, in.size() - at))) << c.what;
            }
            EXPECT_EQ(result.toHex(), out.toHex()) << c.what << (op == kCCEncrypt ? " encrypt" : " decrypt");
        }
    }

    // CTR without the big-endian option is not offered; CBC through the same door is.
    CCCryptorRef ref = nullptr;
    EXPECT_EQ(CCCryptorCreateWithMode(kCCEncrypt, kCCModeCTR, kCCAlgorithmAES, ccNoPadding, nullptr,
                                      kNISTKey.constData(), 16, nullptr, 0, 0, 0, &ref),
              kCCUnimplemented);
    // `ref` owns nothing up to this point; the handle made here goes to `cbc` for release.
    ASSERT_EQ(CCCryptorCreateWithMode(kCCEncrypt, kCCModeCBC, kCCAlgorithmAES, ccNoPadding, kNISTIV.constData(),
                                      kNISTKey.constData(), 16, nullptr, 0, 0, 0, &ref),
              kCCSuccess);
    Cryptor cbc(ref);
    EXPECT_EQ(update(ref, kNISTPlain), kNISTCipher);
}

TEST(CommonRandom, FillsDistinctBuffers)
{
    QByteArray a(64, '\0'), b(64, '\0');
    ASSERT_EQ(CCRandomGenerateBytes(a.data(), size_t(a.size())), kCCSuccess);
    ASSERT_EQ(CCRandomGenerateBytes(b.data(), size_t(b.size())), kCCSuccess);
    // 64 random bytes are all zero, or equal to another 64, with a chance of 1 in 2^512, so these
    // checks do not fail by bad luck.
    EXPECT_NE(a, QByteArray(64, '\0'));
    EXPECT_NE(a, b);
    // A null buffer is accepted when no bytes are asked for.
    EXPECT_EQ(CCRandomGenerateBytes(nullptr, 0), kCCSuccess);
}
