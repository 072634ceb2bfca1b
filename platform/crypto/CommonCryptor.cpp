/*
 * Wraps an OpenSSL cipher context in a cryptor that can be used for many messages. Creation checks
 * the request, picks the cipher by mode and key length and keys the context; after that
 * CCCryptorReset changes only the IV, and CCCryptorUpdate moves the data. There is no finishing
 * call, so a partial block still held when the cryptor is reset or released never comes out. The
 * cryptor has no lock and changes with each update, so calls on one cryptor must not overlap.
 */
#include "crypto/CommonCryptor.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <new>

struct _CCCryptor
{
    EVP_CIPHER_CTX *context = nullptr;
    // Kept here so that an update can work out its output size before it touches the cipher. Stays
    // below 16.
    size_t pending = 0; // bytes of a partial block held by the cipher
    bool stream = false; // CTR: no block is ever held
};

namespace {

// Null for any other length, which the caller turns into kCCKeySizeError.
const EVP_CIPHER *aesCBCForKeyLength(size_t keyLength)
{
    switch (keyLength) {
    case kCCKeySizeAES128: return EVP_aes_128_cbc();
    case kCCKeySizeAES192: return EVP_aes_192_cbc();
    case kCCKeySizeAES256: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

const EVP_CIPHER *aesCTRForKeyLength(size_t keyLength)
{
    switch (keyLength) {
    case kCCKeySizeAES128: return EVP_aes_128_ctr();
    case kCCKeySizeAES192: return EVP_aes_192_ctr();
    case kCCKeySizeAES256: return EVP_aes_256_ctr();
    default: return nullptr;
    }
}

// Used when the caller passes a null IV. One block long, as CBC and CTR both read 16 bytes.
const unsigned char kZeroIV[kCCBlockSizeAES128] = {};

} // namespace

CCCryptorStatus CCCryptorCreate(CCOperation op, CCAlgorithm alg, CCOptions options, const void *key,
                                size_t keyLength, const void *iv, CCCryptorRef *cryptorRef)
{
    if (cryptorRef != nullptr)
        *cryptorRef = nullptr;
    // Padding and ECB are not needed yet by any caller.
    if (options != 0)
        return cryptorRef == nullptr ? kCCParamError : kCCUnimplemented;
    // A null cryptorRef that got this far is refused by the call below.
    return CCCryptorCreateWithMode(op, kCCModeCBC, alg, ccNoPadding, iv, key, keyLength, nullptr, 0, 0, 0,
                                   cryptorRef);
}

CCCryptorStatus CCCryptorCreateWithMode(CCOperation op, CCMode mode, CCAlgorithm alg, CCPadding padding,
                                        const void *iv, const void *key, size_t keyLength, const void *tweak,
                                        size_t tweakLength, int numRounds, CCModeOptions options,
                                        CCCryptorRef *cryptorRef)
{
    // These checks come before *cryptorRef is written, so after kCCParamError a direct caller must
    // not read it.
    if (cryptorRef == nullptr || key == nullptr || (op != kCCEncrypt && op != kCCDecrypt))
        return kCCParamError;
    *cryptorRef = nullptr;
    if (alg != kCCAlgorithmAES || padding != ccNoPadding || tweak != nullptr || tweakLength != 0 || numRounds != 0)
        return kCCUnimplemented;
    const EVP_CIPHER *cipher = nullptr;
    // Mode and options are matched as a pair: CTR without the big-endian option is refused, and so
    // is CBC with any option. Only then does the key length count, so a 20-byte key gives
    // kCCKeySizeError just for a supported pair.
    if (mode == kCCModeCBC && options == 0)
        cipher = aesCBCForKeyLength(keyLength);
    else if (mode == kCCModeCTR && options == kCCModeOptionCTR_BE)
        cipher = aesCTRForKeyLength(keyLength);
    else
        return kCCUnimplemented;
    if (cipher == nullptr)
        return kCCKeySizeError;

    auto *cryptor = new (std::nothrow) _CCCryptor;
    if (cryptor == nullptr)
        return kCCMemoryFailure;
    cryptor->stream = mode == kCCModeCTR;
    cryptor->context = EVP_CIPHER_CTX_new();
    if (cryptor->context == nullptr) {
        delete cryptor;
        return kCCMemoryFailure;
    }
    const auto *ivBytes = iv ? static_cast<const unsigned char *>(iv) : kZeroIV;
    // EVP pads by default. Left on, decryption would hold back the last whole block and the sizes
    // worked out in CCCryptorUpdate would be wrong.
    if (EVP_CipherInit_ex(cryptor->context, cipher, nullptr, static_cast<const unsigned char *>(key),
                          ivBytes, op == kCCEncrypt ? 1 : 0) != 1
        || EVP_CIPHER_CTX_set_padding(cryptor->context, 0) != 1) {
        // Frees the context and the struct together; *cryptorRef is still null here.
        CCCryptorRelease(cryptor);
        return kCCUnspecifiedError;
    }
    *cryptorRef = cryptor;
    return kCCSuccess;
}

CCCryptorStatus CCCryptorReset(CCCryptorRef cryptorRef, const void *iv)
{
    if (cryptorRef == nullptr)
        return kCCParamError;
    // The -1 below keeps the direction chosen at creation.
    const auto *ivBytes = iv ? static_cast<const unsigned char *>(iv) : kZeroIV;
    // No cipher and no key: keep both, set the IV, drop any partial block.
    if (EVP_CipherInit_ex(cryptorRef->context, nullptr, nullptr, nullptr, ivBytes, -1) != 1)
        return kCCUnspecifiedError;
    // Must follow the cipher's own state, or the next update would expect output for bytes that
    // are gone.
    cryptorRef->pending = 0;
    return kCCSuccess;
}

CCCryptorStatus CCCryptorUpdate(CCCryptorRef cryptorRef, const void *dataIn, size_t dataInLength,
                                void *dataOut, size_t dataOutAvailable, size_t *dataOutMoved)
{
    if (dataOutMoved)
        *dataOutMoved = 0;
    if (cryptorRef == nullptr || (dataInLength > 0 && (dataIn == nullptr || dataOut == nullptr)))
        return kCCParamError;
    // EVP counts in int. The spare block leaves room for held bytes that come out along with the
    // new ones.
    if (dataInLength > size_t(INT_MAX) - kCCBlockSizeAES128)
        return kCCParamError;
    // With 5 bytes pending and 30 coming in, the total is 35: CBC gives out 32 and holds 3, while
    // CTR gives out 30.
    const size_t total = cryptorRef->pending + dataInLength;
    const size_t produced = cryptorRef->stream ? dataInLength : total - total % kCCBlockSizeAES128;
    // Checked before the cipher sees any data, so the caller can repeat the same call with a
    // larger buffer.
    if (dataOutAvailable < produced)
        return kCCBufferTooSmall;
    if (dataInLength == 0)
        return kCCSuccess;
    int written = 0;
    if (EVP_CipherUpdate(cryptorRef->context, static_cast<unsigned char *>(dataOut), &written,
                         static_cast<const unsigned char *>(dataIn), int(dataInLength)) != 1)
        return kCCUnspecifiedError;
    // Updated only after the cipher has accepted the input.
    cryptorRef->pending = cryptorRef->stream ? 0 : total % kCCBlockSizeAES128;
    if (dataOutMoved)
        *dataOutMoved = size_t(written);
    return kCCSuccess;
}

CCCryptorStatus CCCryptorRelease(CCCryptorRef cryptorRef)
{
    if (cryptorRef == nullptr)
        return kCCSuccess;
    EVP_CIPHER_CTX_free(cryptorRef->context); // clears the key schedule
    delete cryptorRef;
    return kCCSuccess;
}
