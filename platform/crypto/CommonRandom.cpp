/*
 * Fills the buffer from OpenSSL's generator in pieces of at most INT_MAX bytes, since RAND_bytes
 * takes an int; a count of 0 succeeds at once.
 */
#include "crypto/CommonRandom.h"

#include "foundation/Assert.h"

#include <openssl/rand.h>

#include <climits>

CCRNGStatus CCRandomGenerateBytes(void *bytes, size_t count)
{
    FN_PARAMETER_ASSERT(bytes != nullptr || count == 0);
    auto *out = static_cast<unsigned char *>(bytes);
    while (count > 0) {
        const int chunk = count > size_t(INT_MAX) ? INT_MAX : int(count);
        if (RAND_bytes(out, chunk) != 1)
            return kCCRNGFailure;
        out += chunk;
        count -= size_t(chunk);
    }
    return kCCSuccess;
}
