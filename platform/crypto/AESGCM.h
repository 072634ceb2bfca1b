#pragma once
/// AES in Galois/Counter mode (NIST SP 800-38D) with IVs of any length, for protocols that fix
/// a 16-byte IV. Unlike ChaChaPoly it allocates (the cipher context): not for real-time threads.

#include <cstddef>
#include <cstdint>

namespace AESGCM {

inline constexpr size_t kTagLength = 16;

/// Encrypts `length` bytes of `plaintext` into `ciphertext` (the same length) and writes the
/// 16-byte tag. The key is 16, 24 or 32 bytes; `aad` may be null when `aadLength` is 0. False for
/// a key of another length, an empty IV, or a failure of the cipher.
bool seal(const uint8_t *key, size_t keyLength, const uint8_t *iv, size_t ivLength, const uint8_t *aad,
          size_t aadLength, const uint8_t *plaintext, size_t length, uint8_t *ciphertext, uint8_t *tag);
/// Checks the tag and decrypts into `plaintext`. False when the tag does not verify; `plaintext`
/// then holds zeros, never unauthenticated bytes.
bool open(const uint8_t *key, size_t keyLength, const uint8_t *iv, size_t ivLength, const uint8_t *aad,
          size_t aadLength, const uint8_t *ciphertext, size_t length, const uint8_t *tag, uint8_t *plaintext);

} // namespace AESGCM
