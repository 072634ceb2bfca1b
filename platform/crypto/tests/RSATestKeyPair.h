#pragma once
/// A fresh 2048-bit RSA key pair for tests, with the receiving side's operation done by OpenSSL
/// directly, so that a test checks our wrapping rather than reusing it.

#include <QByteArray>

class RSATestKeyPair
{
public:
    RSATestKeyPair();
    ~RSATestKeyPair();
    RSATestKeyPair(const RSATestKeyPair &) = delete;
    RSATestKeyPair &operator=(const RSATestKeyPair &) = delete;
    /// One pair for a whole test program (making one takes a moment).
    static const RSATestKeyPair &shared();

    bool isValid() const { return m_key != nullptr; }
    /// "PUBLIC KEY" (SubjectPublicKeyInfo) PEM, or the bare PKCS#1 "RSA PUBLIC KEY" form.
    QByteArray publicKeyPEM(bool pkcs1 = false) const;
    /// RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label) decryption; empty on failure.
    QByteArray unwrap(const QByteArray &ciphertext) const;

    /// The private key as unencrypted PKCS#8 PEM, for a receiver under test.
    QByteArray privateKeyPEM() const;
    /// RSAES-OAEP (SHA-1, MGF1-SHA-1, the empty label unless another is given) encryption with
    /// fresh padding; empty on failure.
    QByteArray wrap(const QByteArray &plaintext, const QByteArray &label = {}) const;
    /// The public-key operation with PKCS#1 v1.5 block type 1 checked and removed (OpenSSL's
    /// verify-recover): the data a private-key signature carries; empty when it does not verify.
    QByteArray recover(const QByteArray &signature) const;
    /// The public-key operation alone (no padding): the k-byte block a signature came from.
    QByteArray publicRaw(const QByteArray &signature) const;

private:
    void *m_key;
};
