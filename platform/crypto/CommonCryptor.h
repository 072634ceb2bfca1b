#pragma once
/// Symmetric ciphers behind an opaque cryptor: create once with a key, then reset (new IV) and
/// update for every message. Reset and update neither allocate nor block, so a cryptor made
/// beforehand may be used on a real-time thread.
///
/// Supported so far: AES (128, 192 or 256-bit keys) in CBC mode without padding. Other modes and
/// options answer kCCUnimplemented.

#include "crypto/CommonCryptoStatus.h"

#include <cstddef>
#include <cstdint>

using CCOperation = uint32_t;
using CCAlgorithm = uint32_t;
using CCOptions = uint32_t;

enum : CCOperation {
    kCCEncrypt = 0,
    kCCDecrypt = 1,
};

enum : CCAlgorithm {
    kCCAlgorithmAES = 0,
    kCCAlgorithmAES128 = kCCAlgorithmAES,
};

enum : CCOptions {
    kCCOptionPKCS7Padding = 0x0001,
    kCCOptionECBMode = 0x0002,
};

enum : size_t {
    kCCBlockSizeAES128 = 16,
    kCCKeySizeAES128 = 16,
    kCCKeySizeAES192 = 24,
    kCCKeySizeAES256 = 32,
};

struct _CCCryptor;
using CCCryptorRef = _CCCryptor *;

/// Makes a cryptor. `iv` (one block) may be null for an all-zero IV. On success *cryptorRef holds
/// the cryptor, to be released with CCCryptorRelease.
CCCryptorStatus CCCryptorCreate(CCOperation op, CCAlgorithm alg, CCOptions options, const void *key,
                                size_t keyLength, const void *iv, CCCryptorRef *cryptorRef);

/// Starts a new message under the same key: sets the IV (null: all zero) and drops any buffered
/// partial block.
CCCryptorStatus CCCryptorReset(CCCryptorRef cryptorRef, const void *iv);

/// Processes `dataInLength` bytes. Without padding, only whole blocks come out; a trailing partial
/// block is held until more input arrives. `dataOut` may equal `dataIn` (in place). *dataOutMoved
/// (optional) receives the byte count written.
CCCryptorStatus CCCryptorUpdate(CCCryptorRef cryptorRef, const void *dataIn, size_t dataInLength,
                                void *dataOut, size_t dataOutAvailable, size_t *dataOutMoved);

/// Frees the cryptor and wipes its key schedule. A null cryptor is accepted.
CCCryptorStatus CCCryptorRelease(CCCryptorRef cryptorRef);
