#include "RSATestKeyPair.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

RSATestKeyPair::RSATestKeyPair() : m_key(EVP_RSA_gen(2048)) {}

RSATestKeyPair::~RSATestKeyPair()
{
    EVP_PKEY_free(static_cast<EVP_PKEY *>(m_key));
}

QByteArray RSATestKeyPair::publicKeyPEM(bool pkcs1) const
{
    BIO *bio = BIO_new(BIO_s_mem());
    // "type-specific" is the bare PKCS#1 structure.
    OSSL_ENCODER_CTX *encoder = OSSL_ENCODER_CTX_new_for_pkey(static_cast<EVP_PKEY *>(m_key), EVP_PKEY_PUBLIC_KEY, "PEM",
                                                              pkcs1 ? "type-specific" : "SubjectPublicKeyInfo", nullptr);
    OSSL_ENCODER_to_bio(encoder, bio);
    OSSL_ENCODER_CTX_free(encoder);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(length));
    BIO_free(bio);
    return pem;
}

QByteArray RSATestKeyPair::unwrap(const QByteArray &ciphertext) const
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(m_key), nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1());
    unsigned char out[512];
    size_t length = sizeof out;
    const int ok = EVP_PKEY_decrypt(ctx, out, &length, reinterpret_cast<const unsigned char *>(ciphertext.constData()),
                                    size_t(ciphertext.size()));
    EVP_PKEY_CTX_free(ctx);
    return ok == 1 ? QByteArray(reinterpret_cast<const char *>(out), qsizetype(length)) : QByteArray();
}
