#pragma once
/// Symmetric ciphers behind an opaque cryptor: create once with a key, then reset (new IV) and
/// update for every message. Reset and update neither allocate nor block, so a cryptor made
/// beforehand may be used on a real-time thread.
///
/// Supported so far: AES (128, 192 or 256-bit keys) in CBC mode without padding, and in CTR mode
/// with a big-endian counter (a stream: every byte in gives a byte out, and the key stream runs on
/// across updates). Other modes and options answer kCCUnimplemented.

#include "crypto/CommonCryptoStatus.h"

#include <cstddef>
#include <cstdint>

using CCOperation = uint32_t;
using CCAlgorithm = uint32_t;
using CCOptions = uint32_t;
using CCMode = uint32_t;
using CCPadding = uint32_t;
using CCModeOptions = uint32_t;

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

enum : CCMode {
    kCCModeCBC = 2,
    kCCModeCTR = 4,
};

enum : CCPadding {
    ccNoPadding = 0,
};

enum : CCModeOptions {
    /// The counter block is one 128-bit big-endian number, the IV its first value.
    kCCModeOptionCTR_BE = 0x0002,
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

/// Makes a cryptor of a mode: CBC (as CCCryptorCreate) or CTR, which needs kCCModeOptionCTR_BE.
/// `iv` is the first counter block in CTR mode. Tweaks and round counts are not supported: pass
/// null, 0 and 0.
CCCryptorStatus CCCryptorCreateWithMode(CCOperation op, CCMode mode, CCAlgorithm alg, CCPadding padding,
                                        const void *iv, const void *key, size_t keyLength, const void *tweak,
                                        size_t tweakLength, int numRounds, CCModeOptions options,
                                        CCCryptorRef *cryptorRef);
/// Starts a new message under the same key: sets the IV (null: all zero) and drops any buffered
/// partial block.
CCCryptorStatus CCCryptorReset(CCCryptorRef cryptorRef, const void *iv);

/// Processes `dataInLength` bytes. In CBC mode without padding, only whole blocks come out; a
/// trailing partial block is held until more input arrives. In CTR mode every byte comes out. `dataOut` may equal `dataIn` (in place). *dataOutMoved
/// (optional) receives the byte count written.
CCCryptorStatus CCCryptorUpdate(CCCryptorRef cryptorRef, const void *dataIn, size_t dataInLength,
                                void *dataOut, size_t dataOutAvailable, size_t *dataOutMoved);

/// Frees the cryptor and wipes its key schedule. A null cryptor is accepted.
CCCryptorStatus CCCryptorRelease(CCCryptorRef cryptorRef);
