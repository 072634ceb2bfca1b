#pragma once
/// The receiver's RSA private-key operations, on GMP: the PKCS#1 v1.5 (block type 1) operation
/// that answers a sender's Apple-Challenge, and RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label)
/// decryption of the session's audio key. The private exponent is used only through
/// `mpz_powm_sec`, whose time and memory access do not depend on it.
///
/// The key comes as a dictionary of hexadecimal texts: "n" the modulus, "d" the private
/// exponent, "e" the public exponent. It is parsed for each operation and cleared after it.

#include <QVariantMap>

#include <gmp.h>

#include <cstdint>

/// Keys of the receiver key dictionary.
inline const QString SVSRSAKeyModulusKey = QStringLiteral("n");
inline const QString SVSRSAKeyPrivateExponentKey = QStringLiteral("d");
inline const QString SVSRSAKeyPublicExponentKey = QStringLiteral("e");

/// A working key: n, d and k, the modulus length in bytes.
struct nanoRSA_key
{
    mpz_t n;
    mpz_t d;
    int k;
};

/// Fills `key` from the dictionary; false (and nothing to clear) when "n", "d" or "e" is missing,
/// "n" or "d" is not hexadecimal, or the numbers cannot form a key (an even or tiny modulus, a
/// zero exponent).
bool nanoRSA_key_init(nanoRSA_key *key, const QVariantMap &dictionary);
void nanoRSA_key_clear(nanoRSA_key *key);

/// m^d mod n of the padded block 00 01 FF… 00 data, written as exactly k bytes. Returns k, or -1
/// when the data is longer than k - 11 bytes.
int nanoRSA_private_encrypt_pkcs1_15(int length, const uint8_t *data, uint8_t *output, const nanoRSA_key *key);
/// RSAES-OAEP decryption of exactly k bytes; `output` has room for k bytes. Returns the message
/// length, or -1 on any failure.
int nanoRSA_private_decrypt_pkcs1_oaep(int length, const uint8_t *data, uint8_t *output, const nanoRSA_key *key);
/// MGF1 with SHA-1: SHA-1(seed ‖ counter) block after block, cut to `outputLength`.
void nanoRSA_MGF1(int outputLength, uint8_t *output, int seedLength, const uint8_t *seed);
