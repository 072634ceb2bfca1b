// The receiver's RSA operations cross-checked with OpenSSL on a key made for the test: OpenSSL's
// OAEP-SHA1 wrapping unwraps with ours, and OpenSSL's public-key operation recovers exactly what
// our PKCS#1 v1.5 signature carries. Also the receiver key file setting and its mode check.
#include "RSATestKeyPair.h"
#include "TestEnv.h"

#include "dezovurodarazar/SVSRSA.h"
#include "dezovurodarazar/SVSReceiverRSAKey.h"

#include <gtest/gtest.h>

#include <QFile>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <random>
#include <vector>

namespace {

/// A working key for the test key pair, cleared on destruction.
struct WorkingKey
{
    WorkingKey() : WorkingKey(SVSRSAKeyDictionaryFromPEM(RSATestKeyPair::shared().privateKeyPEM())) {}
    // Whether the key loaded is kept in valid and not asserted here, so a test can also build one
    // from a dictionary that must be refused.
    explicit WorkingKey(const QVariantMap &dictionary) { valid = nanoRSA_key_init(&key, dictionary); }
    ~WorkingKey()
    {
        // A key whose initialisation was refused is not cleared.
        if (valid)
            nanoRSA_key_clear(&key);
    }
    nanoRSA_key key;
    bool valid = false;
};

// Returns the signature, or a null array when the operation reports a negative length. Even an
// empty result would not be null, so isNull() in a test means refusal and nothing else.
QByteArray sign(const WorkingKey &working, const QByteArray &data)
{
    // The buffer starts as 0xAA, not zero, so leading zero bytes in a signature must have been
    // written by the operation and cannot be left over from the allocation.
    std::vector<uint8_t> out(size_t(working.key.k), 0xAA);
    const int length = nanoRSA_private_encrypt_pkcs1_15(int(data.size()), reinterpret_cast<const uint8_t *>(data.constData()), out.data(), &working.key);
    return length < 0 ? QByteArray() : QByteArray(reinterpret_cast<const char *>(out.data()), length);
}

// Returns the operation's own result, the message length or a negative number, and writes to
// message only on success.
int unwrap(const WorkingKey &working, const QByteArray &ciphertext, QByteArray *message)
{
    std::vector<uint8_t> out(size_t(working.key.k));
    const int length = nanoRSA_private_decrypt_pkcs1_oaep(int(ciphertext.size()), reinterpret_cast<const uint8_t *>(ciphertext.constData()),
                                                          out.data(), &working.key);
    if (length >= 0)
        *message = QByteArray(reinterpret_cast<const char *>(out.data()), length);
    return length;
}

} // namespace

TEST(ReceiverRSA, OpenSSLWrappingUnwrapsWithOurs)
{
    WorkingKey working;
    ASSERT_TRUE(working.valid);
    ASSERT_EQ(working.key.k, 256);
    std::mt19937 random(7);
    // OAEP with SHA-1 takes 2 * 20 + 2 = 42 bytes of the block, so 214 is the longest message a
    // 256-byte key can carry.
    for (int length : {1, 16, 100, 256 - 42}) {
        QByteArray message(length, '\0');
        for (char &c : message)
            c = char(random());
        QByteArray unwrapped;
        EXPECT_EQ(unwrap(working, RSATestKeyPair::shared().wrap(message), &unwrapped), length);
        EXPECT_EQ(unwrapped, message) << length << " bytes";
    }

    const QByteArray wrapped = RSATestKeyPair::shared().wrap(QByteArray(16, 'k'));
    QByteArray unused;
    EXPECT_EQ(unwrap(working, wrapped.left(255), &unused), -1) << "k - 1 bytes";
    EXPECT_EQ(unwrap(working, wrapped + 'x', &unused), -1) << "k + 1 bytes";
    QByteArray flipped = wrapped;
    flipped[100] = char(flipped[100] ^ 0x01);
    EXPECT_EQ(unwrap(working, flipped, &unused), -1) << "a changed ciphertext";
    // 256 bytes of 0xff are 2^2048 - 1, which has the right length but is larger than a 2048-bit
    // modulus, so the length check alone cannot catch it.
    EXPECT_EQ(unwrap(working, QByteArray(256, '\xff'), &unused), -1) << "a number past the modulus";
    EXPECT_EQ(unwrap(working, RSATestKeyPair().wrap(QByteArray(16, 'k')), &unused), -1) << "another key's wrapping";
    EXPECT_EQ(unwrap(working, RSATestKeyPair::shared().wrap(QByteArray()), &unused), -1) << "no byte after the separator";
    // A wrapping under another label differs from a good one only in the label's hash at the
    // front of the data block: everything after it (zeros, separator, key) is well formed.
    const QByteArray labelled = RSATestKeyPair::shared().wrap(QByteArray(16, 'k'), QByteArrayLiteral("other label"));
    // An empty ciphertext would be refused for its length, and the check below would then pass
    // without testing the label.
    ASSERT_FALSE(labelled.isEmpty());
    EXPECT_EQ(unwrap(working, labelled, &unused), -1) << "a wrapping under another label";
}

TEST(ReceiverRSA, SignatureRecoversToTheDataAndIsAlwaysKBytes)
{
    WorkingKey working;
    ASSERT_TRUE(working.valid);
    // PKCS#1 v1.5 needs at least 11 bytes of padding (00 01, eight ff, 00), so 245 bytes is the
    // most that fits and the 246 tried below must fail.
    for (int length : {32, 48, 256 - 11}) {
        const QByteArray data(length, char(length));
        const QByteArray signature = sign(working, data);
        ASSERT_EQ(signature.size(), 256);
        EXPECT_EQ(RSATestKeyPair::shared().recover(signature), data) << length << " bytes";
    }
    EXPECT_TRUE(sign(working, QByteArray(256 - 10, 'x')).isNull()) << "more than k - 11 bytes";

    // A result whose number is shorter than the modulus still fills k bytes, zeros in front.
    std::mt19937 random(11);
    int found = 0;
    // A signature is a number below the modulus, so its first byte is zero about once in 128 to
    // 256 tries, depending on the modulus. Two are expected within some 512 attempts; 20000 leaves
    // ample room.
    for (int attempt = 0; attempt < 20000 && found < 2; ++attempt) {
        QByteArray challenge(32, '\0');
        for (char &c : challenge)
            c = char(random());
        const QByteArray signature = sign(working, challenge);
        if (signature[0] != '\0')
            continue;
        ++found;
        EXPECT_EQ(signature.size(), 256);
        EXPECT_EQ(RSATestKeyPair::shared().recover(signature), challenge);
        // The full block adds up to the key size: 2 bytes 00 01, 221 of ff, one 00 and the 32-byte
        // challenge make 256. Comparing it raw checks the padding too, not just the data recovered
        // from it.
        QByteArray block = QByteArray::fromHex("0001") + QByteArray(256 - 32 - 3, '\xff') + QByteArray(1, '\0') + challenge;
        EXPECT_EQ(RSATestKeyPair::shared().publicRaw(signature), block);
    }
    // Without this, a run that met no short signature would pass with the checks in the loop never
    // made.
    EXPECT_EQ(found, 2) << "no signature with a leading zero byte came up";
}

TEST(ReceiverRSA, MGF1MatchesOpenSSL)
{
    const QByteArray seed("a seed of some length");
    // SHA-1 gives 20 bytes a round: 1 cuts the first hash short, 20 fills it exactly, 21 needs one
    // byte of a second, and 235 (256 - 20 - 1, the OAEP data block for this key size) takes eleven
    // full rounds and 15 bytes.
    for (int length : {1, 20, 21, 235}) {
        std::vector<uint8_t> ours(static_cast<size_t>(length)), theirs(static_cast<size_t>(length));
        nanoRSA_MGF1(length, ours.data(), int(seed.size()), reinterpret_cast<const uint8_t *>(seed.constData()));
        // OpenSSL's MGF1, through its deprecated public entry point.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        ASSERT_EQ(PKCS1_MGF1(theirs.data(), long(length), reinterpret_cast<const unsigned char *>(seed.constData()), long(seed.size()), EVP_sha1()), 0);
#pragma GCC diagnostic pop
        EXPECT_EQ(ours, theirs) << length;
    }
}

TEST(ReceiverRSA, KeysThatCannotWorkAreRefused)
{
    const QVariantMap good = SVSRSAKeyDictionaryFromPEM(RSATestKeyPair::shared().privateKeyPEM());
    ASSERT_EQ(good.size(), 3);
    EXPECT_EQ(good.value(SVSRSAKeyPublicExponentKey).toString(), QStringLiteral("010001"));
    struct Row { const char *name; QString key; QString value; };
    // Each row spoils one entry of a good dictionary. The even modulus keeps its length and
    // changes only its last hex digit to 2, so only its parity makes it unusable.
    const Row rows[] = {
        {"no e", SVSRSAKeyPublicExponentKey, QString()},
        {"modulus not hex", SVSRSAKeyModulusKey, QStringLiteral("00ZZ")},
        {"even modulus", SVSRSAKeyModulusKey, good.value(SVSRSAKeyModulusKey).toString().chopped(1) + QLatin1Char('2')},
        {"zero exponent", SVSRSAKeyPrivateExponentKey, QStringLiteral("0")},
        {"empty exponent", SVSRSAKeyPrivateExponentKey, QStringLiteral("")},
    };
    for (const Row &row : rows) {
        QVariantMap bad = good;
        // A null value means the entry is taken out; otherwise it replaces the good one. The other
        // two entries stay good, so a refusal comes from this row's change.
        if (row.value.isNull())
            bad.remove(row.key);
        else
            bad.insert(row.key, row.value);
        EXPECT_FALSE(WorkingKey(bad).valid) << row.name;
    }
}

TEST(ReceiverRSAKeyFile, OnlyAnOwnerOnlyFileIsTaken)
{
    const QString path = testenv::tempDir() + QStringLiteral("/receiver.pem");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(RSATestKeyPair::shared().privateKeyPEM());
    // Closing writes out the buffered PEM before it is read back by path.
    file.close();

    Error error;
    // Each of these modes gives the group or others at least read access; chmod sets them exactly,
    // whatever the umask was when the file was created.
    for (mode_t mode : {0644, 0640, 0604, 0660}) {
        ::chmod(QFile::encodeName(path).constData(), mode);
        // Starting from a fresh error makes each refusal report its own, not one left from the
        // mode before.
        error = Error();
        EXPECT_TRUE(SVSRSAKeyDictionaryFromPEMFile(path, &error).isEmpty()) << std::oct << mode;
        EXPECT_FALSE(error.domain().isEmpty());
    }
    // Read-only for the owner is accepted as well: what counts is that nobody else has access.
    for (mode_t mode : {0600, 0400}) {
        ::chmod(QFile::encodeName(path).constData(), mode);
        EXPECT_EQ(SVSRSAKeyDictionaryFromPEMFile(path, &error), SVSRSAKeyDictionaryFromPEM(RSATestKeyPair::shared().privateKeyPEM())) << std::oct << mode;
    }
    EXPECT_TRUE(SVSRSAKeyDictionaryFromPEMFile(path + QStringLiteral(".missing"), &error).isEmpty());
    EXPECT_TRUE(SVSRSAKeyDictionaryFromPEM(RSATestKeyPair::shared().publicKeyPEM(), &error).isEmpty()) << "a public key is no private key";
    EXPECT_TRUE(SVSRSAKeyDictionaryFromPEM("garbage", &error).isEmpty());
}
