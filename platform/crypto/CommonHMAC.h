#pragma once
/// One-shot keyed message authentication (HMAC), and the one-block HKDF that pairing derives its
/// keys with.

#include <cstddef>
#include <cstdint>

using CCHmacAlgorithm = uint32_t;

enum : CCHmacAlgorithm {
    kCCHmacAlgSHA1 = 0,
    kCCHmacAlgSHA256 = 2,
    kCCHmacAlgSHA512 = 4,
};

/// Bytes of the algorithm's MAC: 20, 32 or 64.
size_t CCHmacLength(CCHmacAlgorithm algorithm);

/// Writes the MAC of `data` under `key` to `macOut` (CCHmacLength bytes).
void CCHmac(CCHmacAlgorithm algorithm, const void *key, size_t keyLength, const void *data, size_t dataLength,
            void *macOut);

/// HKDF (extract, then expand) with the algorithm's HMAC: `outputLength` bytes of key material
/// from `inputKey`, `salt` and `info`. False, with nothing written, when the length is 0 or more
/// than 255 blocks.
bool CCHKDF(CCHmacAlgorithm algorithm, const void *inputKey, size_t inputKeyLength, const void *salt,
            size_t saltLength, const void *info, size_t infoLength, void *output, size_t outputLength);
