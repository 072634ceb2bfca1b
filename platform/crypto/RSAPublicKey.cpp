/*
 * Reads an RSA public key from PEM text, encrypts short messages to it and identifies it by a hash
 * of its modulus. keyWithPEM is where a key is parsed and checked, so the other methods use m_key
 * without testing it. OpenSSL reports errors through a queue that belongs to the thread; the code
 * empties it when parsing ends and on the failures it reports, so that old entries don't show up
 * in a later message.
 */
#include "crypto/RSAPublicKey.h"

#include "crypto/CommonCryptoStatus.h"

#include <QCryptographicHash>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace {

Error cryptoError(CCCryptorStatus status, const QString &description)
{
    QString detail = description;
    // Takes the oldest queued entry, usually the nearest to the cause; the rest are cleared below.
    if (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        detail += QStringLiteral(" (%1)").arg(QString::fromLatin1(text));
    }
    ERR_clear_error();
    return Error(NSOSStatusErrorDomain, status, {{NSLocalizedDescriptionKey, detail}});
}

} // namespace

struct RSAPublicKey::Key
{
    EVP_PKEY *pkey = nullptr;
    // Freeing null is allowed, so a Key whose parsing failed can be destroyed too.
    ~Key() { EVP_PKEY_free(pkey); }
};

RSAPublicKey::RSAPublicKey(std::unique_ptr<Key> key) : m_key(std::move(key)) {}
// Defined where Key is complete, which deleting it through a unique_ptr requires.
RSAPublicKey::~RSAPublicKey() = default;

std::shared_ptr<RSAPublicKey> RSAPublicKey::keyWithPEM(const QByteArray &pem, Error *error)
{
    auto key = std::make_unique<Key>();
    // Both structures are common: SubjectPublicKeyInfo ("PUBLIC KEY") and bare PKCS#1.
    for (const char *structure : {"SubjectPublicKeyInfo", "type-specific"}) {
        OSSL_DECODER_CTX *decoder = OSSL_DECODER_CTX_new_for_pkey(
            &key->pkey, "PEM", structure, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
        if (decoder == nullptr)
            continue;
        // The decoder moves the pointer and lowers the length as it reads, so each attempt starts
        // with fresh ones.
        const auto *data = reinterpret_cast<const unsigned char *>(pem.constData());
        size_t length = size_t(pem.size());
        const bool decoded = OSSL_DECODER_from_data(decoder, &data, &length) == 1;
        OSSL_DECODER_CTX_free(decoder);
        if (decoded && key->pkey != nullptr)
            break;
    }
    if (key->pkey == nullptr || EVP_PKEY_get_base_id(key->pkey) != EVP_PKEY_RSA) {
        if (error)
            *error = cryptoError(kCCDecodeError, QStringLiteral("The text holds no RSA public key."));
        // Needed for callers that pass no error, as cryptoError has not run then.
        ERR_clear_error();
        return nullptr;
    }
    // A key found on the second attempt leaves the errors of the first in the queue.
    ERR_clear_error();
    return std::shared_ptr<RSAPublicKey>(new RSAPublicKey(std::move(key)));
}

int RSAPublicKey::keySizeInBits() const
{
    return EVP_PKEY_get_bits(m_key->pkey);
}

int RSAPublicKey::blockSize() const
{
    return EVP_PKEY_get_size(m_key->pkey);
}

ErrorOr RSAPublicKey::encryptOAEPSHA1(std::span<const uint8_t> plaintext, QByteArray &ciphertext) const
{
    // Filled again only at the very end, so it is empty after any failure.
    ciphertext.clear();
    // OAEP takes two SHA-1 hashes of 20 bytes and 2 more bytes, 42 in all: a 2048-bit key has
    // 256-byte blocks and carries at most 214 bytes.
    constexpr int kOAEPSHA1Overhead = 2 * 20 + 2;
    if (plaintext.size() > size_t(blockSize() - kOAEPSHA1Overhead))
        return cryptoError(kCCParamError, QStringLiteral("The data is too long for the key."));

    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_from_pkey(nullptr, m_key->pkey, nullptr);
    if (context == nullptr)
        return cryptoError(kCCMemoryFailure, QStringLiteral("Could not use the RSA key."));
    // Frees the context on each of the returns below.
    struct Free { EVP_PKEY_CTX *c; ~Free() { EVP_PKEY_CTX_free(c); } } freeContext{context};

    // SHA-1 is set both for OAEP itself and for its mask generation; the receiver must use the
    // same pair to decrypt.
    if (EVP_PKEY_encrypt_init(context) != 1
        || EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) != 1
        || EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) != 1
        || EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()) != 1)
        return cryptoError(kCCUnspecifiedError, QStringLiteral("Could not set up RSA-OAEP."));

    // The first call, with a null output, only asks for the largest size. The second stores the
    // real length, to which the buffer is then cut.
    size_t length = 0;
    if (EVP_PKEY_encrypt(context, nullptr, &length, plaintext.data(), plaintext.size()) != 1)
        return cryptoError(kCCUnspecifiedError, QStringLiteral("RSA-OAEP encryption failed."));
    QByteArray out(qsizetype(length), Qt::Uninitialized);
    if (EVP_PKEY_encrypt(context, reinterpret_cast<unsigned char *>(out.data()), &length,
                         plaintext.data(), plaintext.size()) != 1)
        return cryptoError(kCCUnspecifiedError, QStringLiteral("RSA-OAEP encryption failed."));
    out.truncate(qsizetype(length));
    ciphertext = out;
    return std::nullopt;
}

QByteArray RSAPublicKey::modulus() const
{
    BIGNUM *n = nullptr;
    // OpenSSL allocates the number because n starts as null, so it has to be freed here.
    if (EVP_PKEY_get_bn_param(m_key->pkey, OSSL_PKEY_PARAM_RSA_N, &n) != 1 || n == nullptr) {
        ERR_clear_error();
        return {};
    }
    // The bytes are big-endian without leading zeros.
    QByteArray bytes(BN_num_bytes(n), Qt::Uninitialized);
    BN_bn2bin(n, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_free(n);
    return bytes;
}

QByteArray RSAPublicKey::fingerprint() const
{
    return RSAModulusFingerprint(modulus());
}

QByteArray RSAModulusFingerprint(QByteArrayView modulus)
{
    // Leading zeros are skipped so that a modulus with a sign byte in front, 257 bytes for 2048
    // bits, hashes like the bare 256 bytes.
    qsizetype first = 0;
    while (first < modulus.size() && modulus[first] == 0)
        ++first;
    // Nothing is left to hash, so the result is empty; fingerprint() returns the same when the
    // modulus can't be read.
    if (first == modulus.size())
        return {};
    return QCryptographicHash::hash(modulus.sliced(first), QCryptographicHash::Sha256).toHex();
}
