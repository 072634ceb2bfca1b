#pragma once
/// One-shot message digests. Each writes its digest to `md` (which must hold the digest's length)
/// and returns `md`.

#include <cstdint>

using CC_LONG = uint32_t;

inline constexpr int CC_MD5_DIGEST_LENGTH = 16;

/// MD5: only for protocols that demand it (HTTP Digest authentication); never for new secrets.
unsigned char *CC_MD5(const void *data, CC_LONG len, unsigned char *md);

inline constexpr int CC_SHA1_DIGEST_LENGTH = 20;
inline constexpr int CC_SHA512_DIGEST_LENGTH = 64;

/// SHA-1: only where a protocol fixes it (the 1024/2048-bit SRP groups); never for new secrets.
unsigned char *CC_SHA1(const void *data, CC_LONG len, unsigned char *md);
unsigned char *CC_SHA512(const void *data, CC_LONG len, unsigned char *md);
