/*
 * Generates a 2048-bit RSA pair and plays the other party's role with OpenSSL directly: it exports
 * the keys as PEM, wraps and unwraps with OAEP, and recovers signed data with the public half. The
 * pair is kept as an untyped pointer that is cast back to EVP_PKEY at each use and freed by the
 * destructor. When the final OpenSSL operation fails, the OAEP and recovery helpers return an
 * empty array, so a test sees the failure as a mismatch.
 */
#include "RSATestKeyPair.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

RSATestKeyPair::RSATestKeyPair() : m_key(EVP_RSA_gen(2048)) {}

// The pair is generated at the first call and kept until the program ends, which spares tests the
// slow key generation.
const RSATestKeyPair &RSATestKeyPair::shared()
{
    static const RSATestKeyPair key;
    return key;
}

RSATestKeyPair::~RSATestKeyPair()
{
    EVP_PKEY_free(static_cast<EVP_PKEY *>(m_key));
}

namespace {

// `selection` says which parts of the key are written, `structure` which ASN.1 form they take.
QByteArray encodePEM(void *key, int selection, const char *structure)
{
    BIO *bio = BIO_new(BIO_s_mem());
    OSSL_ENCODER_CTX *encoder = OSSL_ENCODER_CTX_new_for_pkey(static_cast<EVP_PKEY *>(key), selection, "PEM", structure, nullptr);
    OSSL_ENCODER_to_bio(encoder, bio);
    OSSL_ENCODER_CTX_free(encoder);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    // Copies the text out, because `data` belongs to the BIO freed next.
    QByteArray pem(data, int(length));
    BIO_free(bio);
    return pem;
}

using OAEPOperation = int (*)(EVP_PKEY_CTX *, unsigned char *, size_t *, const unsigned char *, size_t);

/// RSAES-OAEP with SHA-1, MGF1-SHA-1 and `label` (empty unless given), one way or the other.
QByteArray oaep(void *key, const QByteArray &input, bool encrypt, const QByteArray &label = {})
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(key), nullptr);
    if (encrypt)
        EVP_PKEY_encrypt_init(ctx);
    else
        EVP_PKEY_decrypt_init(ctx);
    // The padding mode has to be set before the two digests, since OpenSSL accepts those for OAEP
    // only.
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1());
    // The context takes ownership of the label and frees it with OpenSSL's allocator, so it gets a
    // copy made by OPENSSL_memdup and not the array's own bytes.
    if (!label.isEmpty())
        EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, OPENSSL_memdup(label.constData(), size_t(label.size())), int(label.size()));
    unsigned char out[512];
    // Goes in as the room available and comes back as the bytes written. 512 bytes are enough for
    // a 4096-bit modulus; this pair needs 256.
    size_t length = sizeof out;
    const OAEPOperation operation = encrypt ? EVP_PKEY_encrypt : EVP_PKEY_decrypt;
    const int ok = operation(ctx, out, &length, reinterpret_cast<const unsigned char *>(input.constData()), size_t(input.size()));
    EVP_PKEY_CTX_free(ctx);
    return ok == 1 ? QByteArray(reinterpret_cast<const char *>(out), qsizetype(length)) : QByteArray();
}

} // namespace

QByteArray RSATestKeyPair::publicKeyPEM(bool pkcs1) const
{
    // "type-specific" is the bare PKCS#1 structure.
    return encodePEM(m_key, EVP_PKEY_PUBLIC_KEY, pkcs1 ? "type-specific" : "SubjectPublicKeyInfo");
}

QByteArray RSATestKeyPair::unwrap(const QByteArray &ciphertext) const
{
    return oaep(m_key, ciphertext, false);
}

// PKCS#8 form, not encrypted, since no cipher is set on the encoder.
QByteArray RSATestKeyPair::privateKeyPEM() const
{
    return encodePEM(m_key, EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
}

// The label is bound into the padding. unwrap uses an empty one, so it cannot open what was
// wrapped here with another label.
QByteArray RSATestKeyPair::wrap(const QByteArray &plaintext, const QByteArray &label) const
{
    return oaep(m_key, plaintext, true, label);
}

namespace {

// Applies the public key to a signature and returns what the signer put in, instead of comparing
// it with an expected digest.
QByteArray verifyRecover(void *key, const QByteArray &signature, int padding)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY *>(key), nullptr);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
    unsigned char out[512];
    size_t length = sizeof out;
    const int ok = EVP_PKEY_verify_recover(ctx, out, &length, reinterpret_cast<const unsigned char *>(signature.constData()),
                                           size_t(signature.size()));
    EVP_PKEY_CTX_free(ctx);
    return ok == 1 ? QByteArray(reinterpret_cast<const char *>(out), qsizetype(length)) : QByteArray();
}

} // namespace

// Checks and strips the PKCS#1 v1.5 padding. No digest is set on the context, so the payload comes
// back as it was signed, with any digest prefix still on it.
QByteArray RSATestKeyPair::recover(const QByteArray &signature) const
{
    return verifyRecover(m_key, signature, RSA_PKCS1_PADDING);
}

// Leaves the padding in place: the result is the whole 256-byte block, so a test can look at the
// padding bytes themselves.
QByteArray RSATestKeyPair::publicRaw(const QByteArray &signature) const
{
    return verifyRecover(m_key, signature, RSA_NO_PADDING);
}
