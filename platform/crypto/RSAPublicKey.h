#pragma once
/// An RSA public key read from PEM, for wrapping a short secret (a session key) so that only the
/// holder of the private half can read it.

#include "foundation/Error.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <span>

class RSAPublicKey
{
public:
    /// Reads a "PUBLIC KEY" (SubjectPublicKeyInfo) or "RSA PUBLIC KEY" (PKCS#1) PEM block. Null,
    /// with *error set (when given), when the text holds no RSA public key.
    static std::shared_ptr<RSAPublicKey> keyWithPEM(const QByteArray &pem, Error *error = nullptr);

    ~RSAPublicKey();
    RSAPublicKey(const RSAPublicKey &) = delete;
    RSAPublicKey &operator=(const RSAPublicKey &) = delete;

    int keySizeInBits() const;
    /// Bytes of every ciphertext: the modulus length.
    int blockSize() const;

    /// RSAES-OAEP with SHA-1 and MGF1-SHA-1 and an empty label. The plaintext may be at most
    /// blockSize() - 42 bytes. Each call uses fresh random padding.
    ErrorOr encryptOAEPSHA1(std::span<const uint8_t> plaintext, QByteArray &ciphertext) const;

    /// The modulus as big-endian bytes without leading zero bytes.
    QByteArray modulus() const;
    /// RSAModulusFingerprint of the modulus.
    QByteArray fingerprint() const;

private:
    struct Key;
    explicit RSAPublicKey(std::unique_ptr<Key> key);
    std::unique_ptr<Key> m_key;
};

/// What names an RSA key pair without giving either half away: the SHA-256 of its modulus
/// (big-endian, leading zero bytes left out) as 64 lower-case hexadecimal characters. A receiver
/// advertises it so that a sender can tell whether the key it wraps audio keys for is the
/// receiver's. Empty for an empty modulus.
QByteArray RSAModulusFingerprint(QByteArrayView modulus);
