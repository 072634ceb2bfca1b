/*
 * Each public function picks its OpenSSL digest and leaves the work to digestWith, which hashes
 * the whole input in one call and asserts, having no error to return.
 */
#include "crypto/CommonDigest.h"

#include "foundation/Assert.h"

#include <openssl/evp.h>

namespace {

unsigned char *digestWith(const EVP_MD *type, const void *data, CC_LONG len, unsigned char *md)
{
    FN_PARAMETER_ASSERT(md != nullptr);
    FN_PARAMETER_ASSERT(data != nullptr || len == 0);
    // Gives OpenSSL a valid address when there is no input, so callers may pass null with length
    // 0.
    static const unsigned char empty = 0;
    unsigned int written = 0;
    // EVP_Digest fails only when the provider is missing, which is a broken installation.
    const int ok = EVP_Digest(len ? data : &empty, len, md, &written, type, nullptr);
    FN_ASSERT(ok == 1, "OpenSSL digest unavailable");
    return md;
}

} // namespace

unsigned char *CC_MD5(const void *data, CC_LONG len, unsigned char *md)
{
    return digestWith(EVP_md5(), data, len, md);
}

unsigned char *CC_SHA1(const void *data, CC_LONG len, unsigned char *md)
{
    return digestWith(EVP_sha1(), data, len, md);
}

unsigned char *CC_SHA512(const void *data, CC_LONG len, unsigned char *md)
{
    return digestWith(EVP_sha512(), data, len, md);
}
