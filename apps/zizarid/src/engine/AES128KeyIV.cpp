/*
 * Hashes the same secret twice, once per label, so the key and IV differ as long as the labels do,
 * and wipes each digest and joined input before returning.
 */
#include "engine/AES128KeyIV.h"

#include "crypto/CommonDigest.h"
#include "crypto/SecureMemory.h"

#include <QByteArray>

#include <cstring>

namespace {

void labelledDigest(uint8_t out[16], const char *label, size_t secretLength, const uint8_t *secret)
{
    // The label ends at its first zero byte, while the secret is appended by length and may
    // contain zeros.
    QByteArray input(label);
    input.append(reinterpret_cast<const char *>(secret), qsizetype(secretLength));
    unsigned char digest[CC_SHA512_DIGEST_LENGTH];
    CC_SHA512(input.constData(), CC_LONG(input.size()), digest);
    std::memcpy(out, digest, 16);
    secureWipe(digest, sizeof digest);
    secureWipe(input);
}

} // namespace

void make_aes128_key_iv(uint8_t key[16], uint8_t iv[16], size_t secretLength, const uint8_t *secret,
                        const char *keyLabel, const char *ivLabel)
{
    labelledDigest(key, keyLabel, secretLength, secret);
    labelledDigest(iv, ivLabel, secretLength, secret);
}
