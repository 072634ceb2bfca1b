#pragma once
/// Cryptographically secure random bytes, for keys, IVs, nonces and protocol identifiers.

#include "crypto/CommonCryptoStatus.h"

#include <cstddef>

/// Fills `bytes` with `count` random bytes. kCCSuccess, or kCCRNGFailure when the generator
/// could not be seeded (the buffer must not be used then).
CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count);
