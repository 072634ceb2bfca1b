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

    bool isValid() const { return m_key != nullptr; }
    /// "PUBLIC KEY" (SubjectPublicKeyInfo) PEM, or the bare PKCS#1 "RSA PUBLIC KEY" form.
    QByteArray publicKeyPEM(bool pkcs1 = false) const;
    /// RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label) decryption; empty on failure.
    QByteArray unwrap(const QByteArray &ciphertext) const;

private:
    void *m_key;
};
