#pragma once
/// Status codes shared by the digest, cipher and random services. The values are the platform's
/// own, so that a logged status reads the same on every system.

#include <cstdint>

using CCStatus = int32_t;
using CCCryptorStatus = int32_t;
using CCRNGStatus = CCCryptorStatus;

enum : CCCryptorStatus {
    kCCSuccess = 0,
    kCCParamError = -4300,
    kCCBufferTooSmall = -4301,
    kCCMemoryFailure = -4302,
    kCCAlignmentError = -4303,
    kCCDecodeError = -4304,
    kCCUnimplemented = -4305,
    kCCOverflow = -4306,
    kCCRNGFailure = -4307,
    kCCUnspecifiedError = -4308,
    kCCCallSequenceError = -4309,
    kCCKeySizeError = -4310,
    kCCInvalidKey = -4311,
};
