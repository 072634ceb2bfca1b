/*
 * Computes HMACs with OpenSSL and builds HKDF on top of them. CCHKDF first condenses the input key
 * into a pseudorandom key, then repeats CCHmac under that key until the output is full; both use
 * the same digest, whose length sets the step.
 */
#include "crypto/CommonHMAC.h"

#include "crypto/SecureMemory.h"
#include "foundation/Assert.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace {

const EVP_MD *digestFor(CCHmacAlgorithm algorithm)
{
    switch (algorithm) {
    case kCCHmacAlgSHA1: return EVP_sha1();
    case kCCHmacAlgSHA256: return EVP_sha256();
    case kCCHmacAlgSHA512: return EVP_sha512();
    }
    FN_PARAMETER_ASSERT(algorithm == kCCHmacAlgSHA1 || algorithm == kCCHmacAlgSHA256 || algorithm == kCCHmacAlgSHA512);
    return nullptr;
}

} // namespace

size_t CCHmacLength(CCHmacAlgorithm algorithm)
{
    return size_t(EVP_MD_get_size(digestFor(algorithm)));
}

void CCHmac(CCHmacAlgorithm algorithm, const void *key, size_t keyLength, const void *data, size_t dataLength,
            void *macOut)
{
    FN_PARAMETER_ASSERT(macOut != nullptr);
    // Lets a null key or null data pass with length 0, which is how CCHKDF can be called without a
    // salt.
    static const unsigned char empty = 0;
    unsigned int written = 0;
    // HMAC fails only when the provider is missing, which is a broken installation.
    const unsigned char *result = HMAC(digestFor(algorithm), keyLength ? key : &empty, int(keyLength),
                                       dataLength ? static_cast<const unsigned char *>(data) : &empty, dataLength,
                                       static_cast<unsigned char *>(macOut), &written);
    FN_ASSERT(result != nullptr, "OpenSSL HMAC unavailable");
}

bool CCHKDF(CCHmacAlgorithm algorithm, const void *inputKey, size_t inputKeyLength, const void *salt,
            size_t saltLength, const void *info, size_t infoLength, void *output, size_t outputLength)
{
    const size_t hashLength = CCHmacLength(algorithm);
    // The block counter is a single byte, hence the limit: 255 * 64 = 16320 bytes for SHA-512.
    if (outputLength == 0 || outputLength > 255 * hashLength)
        return false;
    FN_PARAMETER_ASSERT(output != nullptr);
    // The stack buffer below reserves 1024 bytes for info.
    FN_PARAMETER_ASSERT(infoLength <= 1024);

    unsigned char prk[EVP_MAX_MD_SIZE];
    // The salt is the HMAC key here and the input key is the message, not the other way round.
    CCHmac(algorithm, salt, saltLength, inputKey, inputKeyLength, prk);

    // T(i) = HMAC(PRK, T(i-1) | info | i), built in one buffer on the stack.
    unsigned char block[EVP_MAX_MD_SIZE + 1024 + 1];
    unsigned char t[EVP_MAX_MD_SIZE];
    // Zero in the first round, so T(0) is empty and nothing is read from t before it is filled.
    size_t previous = 0;
    auto *out = static_cast<unsigned char *>(output);
    // For 100 bytes with SHA-512 the first round gives 64 and the second 36; the rest of the last
    // block is dropped.
    for (size_t done = 0, counter = 1; done < outputLength; ++counter) {
        std::memcpy(block, t, previous);
        if (infoLength)
            std::memcpy(block + previous, info, infoLength);
        block[previous + infoLength] = static_cast<unsigned char>(counter);
        CCHmac(algorithm, prk, hashLength, block, previous + infoLength + 1, t);
        const size_t take = std::min(hashLength, outputLength - done);
        std::memcpy(out + done, t, take);
        done += take;
        previous = hashLength;
    }
    // All three hold key material and would otherwise stay on the stack.
    secureWipe(prk, sizeof prk);
    secureWipe(t, sizeof t);
    secureWipe(block, sizeof block);
    return true;
}
