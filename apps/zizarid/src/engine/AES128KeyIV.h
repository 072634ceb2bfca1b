#pragma once
/// The AES-128 key and IV that AirPlay 1 pairing derives from a shared secret: each is the first
/// 16 bytes of SHA-512 over its label (without a terminating zero) followed by the secret.

#include <cstddef>
#include <cstdint>

void make_aes128_key_iv(uint8_t key[16], uint8_t iv[16], size_t secretLength, const uint8_t *secret,
                        const char *keyLabel, const char *ivLabel);
