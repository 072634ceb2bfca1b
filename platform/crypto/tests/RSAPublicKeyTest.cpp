#include "crypto/RSAPublicKey.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

namespace {

struct KeyPair
{
    EVP_PKEY *pkey = EVP_RSA_gen(2048);
    ~KeyPair() { EVP_PKEY_free(pkey); }

    QByteArray publicPEM(bool pkcs1 = false) const
    {
        BIO *bio = BIO_new(BIO_s_mem());
        // "type-specific" is the bare PKCS#1 structure ("RSA PUBLIC KEY").
        OSSL_ENCODER_CTX *encoder = OSSL_ENCODER_CTX_new_for_pkey(
            pkey, EVP_PKEY_PUBLIC_KEY, "PEM", pkcs1 ? "type-specific" : "SubjectPublicKeyInfo", nullptr);
        OSSL_ENCODER_to_bio(encoder, bio);
        OSSL_ENCODER_CTX_free(encoder);
        char *data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        QByteArray pem(data, int(length));
        BIO_free(bio);
        return pem;
    }

    QByteArray decryptOAEPSHA1(const QByteArray &ciphertext) const
    {
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1());
        unsigned char out[512];
        size_t length = sizeof out;
        const int ok = EVP_PKEY_decrypt(ctx, out, &length,
                                        reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                                        size_t(ciphertext.size()));
        EVP_PKEY_CTX_free(ctx);
        return ok == 1 ? QByteArray(reinterpret_cast<const char *>(out), qsizetype(length)) : QByteArray();
    }
};

} // namespace

TEST(RSAPublicKey, WrapsForThePrivateHalfInBothPEMForms)
{
    KeyPair pair;
    ASSERT_NE(pair.pkey, nullptr);
    const QByteArray secret = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    for (bool pkcs1 : {false, true}) {
        SCOPED_TRACE(pkcs1 ? "PKCS#1" : "SubjectPublicKeyInfo");
        const QByteArray pem = pair.publicPEM(pkcs1);
        EXPECT_TRUE(pem.startsWith(pkcs1 ? "-----BEGIN RSA PUBLIC KEY-----" : "-----BEGIN PUBLIC KEY-----"));
        Error error;
        auto key = RSAPublicKey::keyWithPEM(pem, &error);
        ASSERT_NE(key, nullptr) << error.debugDescription().toStdString();
        EXPECT_EQ(key->keySizeInBits(), 2048);
        EXPECT_EQ(key->blockSize(), 256);

        QByteArray first, second;
        const auto bytes = std::span(reinterpret_cast<const uint8_t *>(secret.constData()), size_t(secret.size()));
        ASSERT_FALSE(key->encryptOAEPSHA1(bytes, first));
        ASSERT_FALSE(key->encryptOAEPSHA1(bytes, second));
        EXPECT_EQ(first.size(), 256);
        EXPECT_NE(first, second); // OAEP padding is randomised
        EXPECT_EQ(pair.decryptOAEPSHA1(first), secret);
        EXPECT_EQ(pair.decryptOAEPSHA1(second), secret);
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

    EVP_PKEY *ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, ed);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    EXPECT_EQ(RSAPublicKey::keyWithPEM(QByteArray(data, int(length))), nullptr);
    BIO_free(bio);
    EVP_PKEY_free(ed);

    KeyPair pair;
    auto key = RSAPublicKey::keyWithPEM(pair.publicPEM());
    ASSERT_NE(key, nullptr);
    const std::vector<uint8_t> tooLong(256 - 41, 1);
    QByteArray out("x");
    EXPECT_TRUE(key->encryptOAEPSHA1(tooLong, out).has_value());
    EXPECT_TRUE(out.isEmpty());
    const std::vector<uint8_t> longest(256 - 42, 1);
    EXPECT_FALSE(key->encryptOAEPSHA1(longest, out).has_value());
}
