/*
 * Tests RSAPublicKey against a key pair whose private half is at hand. The public half is exported
 * as PEM, read back and used to wrap a secret, which the pair then unwraps. The second test feeds
 * in what must be refused: a PEM block without a key, empty text, a key of another algorithm and a
 * plaintext one byte too long.
 */
#include "RSATestKeyPair.h"

#include "crypto/RSAPublicKey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

TEST(RSAPublicKey, WrapsForThePrivateHalfInBothPEMForms)
{
    RSATestKeyPair pair;
    ASSERT_TRUE(pair.isValid());
    const QByteArray secret = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    for (bool pkcs1 : {false, true}) {
        SCOPED_TRACE(pkcs1 ? "PKCS#1" : "SubjectPublicKeyInfo");
        const QByteArray pem = pair.publicKeyPEM(pkcs1);
        EXPECT_TRUE(pem.startsWith(pkcs1 ? "-----BEGIN RSA PUBLIC KEY-----" : "-----BEGIN PUBLIC KEY-----"));
        Error error;
        auto key = RSAPublicKey::keyWithPEM(pem, &error);
        ASSERT_NE(key, nullptr) << error.debugDescription().toStdString();
        EXPECT_EQ(key->keySizeInBits(), 2048);
        EXPECT_EQ(key->blockSize(), 256);

        QByteArray first, second;
        const auto bytes = std::span(reinterpret_cast<const uint8_t *>(secret.constData()), size_t(secret.size()));
        // The result holds an error when something went wrong, so false means success.
        ASSERT_FALSE(key->encryptOAEPSHA1(bytes, first));
        ASSERT_FALSE(key->encryptOAEPSHA1(bytes, second));
        EXPECT_EQ(first.size(), 256);
        EXPECT_NE(first, second); // OAEP padding is randomised
        EXPECT_EQ(pair.unwrap(first), secret);
        EXPECT_EQ(pair.unwrap(second), secret);
    }
}

TEST(RSAPublicKey, RefusesWhatIsNotAnRSAPublicKeyAndOverlongData)
{
    Error error;
    EXPECT_EQ(RSAPublicKey::keyWithPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", &error),
              nullptr);
    EXPECT_EQ(error.domain(), NSOSStatusErrorDomain);
    EXPECT_FALSE(error.localizedDescription().isEmpty());
    EXPECT_EQ(RSAPublicKey::keyWithPEM(QByteArray()), nullptr);

    // A well-formed PUBLIC KEY block of another algorithm: it parses, so the refusal has to come
    // from the key's type.
    EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ed);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own memory, so the bytes are copied before BIO_free.
    EXPECT_EQ(RSAPublicKey::keyWithPEM(QByteArray(data, int(length))), nullptr);
    BIO_free(bio);
    EVP_PKEY_free(ed);

    RSATestKeyPair pair;
    auto key = RSAPublicKey::keyWithPEM(pair.publicKeyPEM());
    ASSERT_NE(key, nullptr);
    // OAEP with SHA-1 takes 2 * 20 + 2 = 42 bytes of the block, which leaves 256 - 42 = 214 for
    // the plaintext. This one has 215.
    const std::vector<uint8_t> tooLong(256 - 41, 1);
    // Starts non-empty to show that a failed call clears the output.
    QByteArray out("x");
    EXPECT_TRUE(key->encryptOAEPSHA1(tooLong, out).has_value());
    EXPECT_TRUE(out.isEmpty());
    const std::vector<uint8_t> longest(256 - 42, 1);
    EXPECT_FALSE(key->encryptOAEPSHA1(longest, out).has_value());
}
