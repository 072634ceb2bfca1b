#pragma once
/// The ChaCha20-Poly1305 authenticated cipher (RFC 8439, 96-bit nonce) over caller buffers: no
/// allocation and no lock, so it may run on a real-time thread.

#include <cstddef>
#include <cstdint>

namespace ChaChaPoly {

inline constexpr size_t kKeyLength = 32;
inline constexpr size_t kNonceLength = 12;
inline constexpr size_t kTagLength = 16;

/// Encrypts `length` bytes of `plaintext` into `ciphertext` (the same length; it may be the
/// plaintext's own buffer) and writes the 16-byte tag. `aad` may be null when `aadLength` is 0.
bool seal(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength, const uint8_t *plaintext,
          size_t length, uint8_t *ciphertext, uint8_t *tag);
/// Checks the tag and decrypts into `plaintext` (may be the ciphertext's buffer). False when the
/// tag does not verify; `plaintext` then holds zeros, never unauthenticated bytes.
bool open(const uint8_t *key, const uint8_t *nonce, const uint8_t *aad, size_t aadLength, const uint8_t *ciphertext,
          size_t length, const uint8_t *tag, uint8_t *plaintext);

} // namespace ChaChaPoly
