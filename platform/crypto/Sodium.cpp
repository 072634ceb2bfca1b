// The primitives that libsodium carries: the AEAD cipher and Curve25519.
#include "crypto/ChaChaPoly.h"
#include "crypto/Curve25519.h"

#include "foundation/Assert.h"

#include <sodium.h>

namespace {

// Each wrapper below calls this first, so callers need no set-up step of their own. sodium_init
// returns 0 the first time, 1 when the library is already set up and -1 on failure, so both 0 and
// 1 pass the check.
void ensureInitialised()
{
    // sodium_init is thread-safe and idempotent; a static makes it run once per process.
    static const int status = sodium_init();
    FN_ASSERT(status >= 0, "libsodium could not be initialised");
}

/// libsodium declares its message pointers non-null even for an empty message.
uint8_t gEmpty[1];

// Replaces a null pointer only. The length passed beside it must then be 0, since gEmpty has a
// single byte.
const uint8_t *orEmpty(const uint8_t *bytes) { return bytes ? bytes : gEmpty; }
uint8_t *orEmpty(uint8_t *bytes) { return bytes ? bytes : gEmpty; }

} // namespace

// Takes a 32-byte key and a 12-byte nonce, and writes `length` bytes of cipher text plus a
// separate 16-byte tag. A nonce must not be used twice with the same key.
bool ChaChaPoly::seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength,
                      const uint8_t *plaintext, size_t length, uint8_t *ciphertext, uint8_t *tag)
{
    ensureInitialised();
    unsigned long long tagLength = 0;
    return crypto_aead_chacha20poly1305_ietf_encrypt_detached(orEmpty(ciphertext), tag, &tagLength, orEmpty(plaintext),
                                                              length, aadLength ? aad : nullptr, aadLength, nullptr,
                                                              nonce, key) == 0;
}

// The tag is checked before anything is decrypted. On a mismatch libsodium fills the output with
// zeros and this returns false.
bool ChaChaPoly::open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength,
                      const uint8_t *ciphertext, size_t length, const uint8_t *tag, uint8_t *plaintext)
{
    ensureInitialised();
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(orEmpty(plaintext), nullptr, orEmpty(ciphertext), length,
                                                              tag, aadLength ? aad : nullptr, aadLength, nonce,
                                                              key) == 0;
}

// From a 32-byte seed come a 32-byte public key and a 64-byte secret key, which is the seed
// followed by the public key.
bool Curve25519::signingKeyPairFromSeed(const uint8_t *seed, uint8_t *publicKey, uint8_t *secretKey)
{
    ensureInitialised();
    return crypto_sign_ed25519_seed_keypair(publicKey, secretKey, seed) == 0;
}

// `secretKey` is the 64-byte form made by signingKeyPairFromSeed, not the seed. The signature
// takes 64 bytes and is the same each time for the same key and message.
void Curve25519::sign(const uint8_t *secretKey, const uint8_t *message, size_t length, uint8_t *signature)
{
    ensureInitialised();
    const int status = crypto_sign_ed25519_detached(signature, nullptr, orEmpty(message), length, secretKey);
    FN_ASSERT(status == 0, "Ed25519 signing failed");
}

bool Curve25519::verify(const uint8_t *publicKey, const uint8_t *message, size_t length, const uint8_t *signature)
{
    ensureInitialised();
    return crypto_sign_ed25519_verify_detached(signature, orEmpty(message), length, publicKey) == 0;
}

bool Curve25519::agreementPublicKey(const uint8_t *secretKey, uint8_t *publicKey)
{
    ensureInitialised();
    return crypto_scalarmult_curve25519_base(publicKey, secretKey) == 0;
}

// False when the result would be all zeros, which is what a peer key of small order leads to;
// `shared` must not be used then.
bool Curve25519::sharedSecret(const uint8_t *secretKey, const uint8_t *peerPublicKey, uint8_t *shared)
{
    ensureInitialised();
    return crypto_scalarmult_curve25519(shared, secretKey, peerPublicKey) == 0;
}
