#include "dezovurodarazar/SVSRSA.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace {

constexpr int kSHA1Length = 20;

void sha1(const uint8_t *data, size_t length, uint8_t digest[kSHA1Length])
{
    unsigned int written = 0;
    EVP_Digest(data, length, digest, &written, EVP_sha1(), nullptr);
}

bool parseHex(mpz_t into, const QVariant &value)
{
    const QByteArray text = value.toString().toLatin1();
    if (text.isEmpty())
        return false;
    for (char c : text)
        if (!std::isxdigit(uint8_t(c)))
            return false;
    return mpz_set_str(into, text.constData(), 16) == 0;
}

/// Big-endian bytes of `value` right-aligned in `length` bytes; false when it needs more.
bool exportPadded(const mpz_t value, uint8_t *output, int length)
{
    const size_t needed = (mpz_sizeinbase(value, 2) + 7) / 8;
    if (needed > size_t(length))
        return false;
    std::memset(output, 0, size_t(length));
    size_t count = 0;
    mpz_export(output + (size_t(length) - needed), &count, 1, 1, 1, 0, value);
    return true;
}

/// c^d mod n of a big-endian input that must be smaller than n.
bool privateOperation(const uint8_t *input, int length, const nanoRSA_key *key, mpz_t result)
{
    mpz_t c;
    mpz_init(c);
    mpz_import(c, size_t(length), 1, 1, 1, 0, input);
    const bool inRange = mpz_cmp(c, key->n) < 0;
    if (inRange)
        mpz_powm_sec(result, c, key->d, key->n);
    mpz_clear(c);
    return inRange;
}

} // namespace

bool nanoRSA_key_init(nanoRSA_key *key, const QVariantMap &dictionary)
{
    if (!dictionary.contains(SVSRSAKeyModulusKey) || !dictionary.contains(SVSRSAKeyPrivateExponentKey)
        || !dictionary.contains(SVSRSAKeyPublicExponentKey))
        return false;
    mpz_init(key->n);
    mpz_init(key->d);
    // powm_sec needs an odd modulus and a positive exponent; PKCS#1 v1.5 needs at least 12 bytes.
    const bool usable = parseHex(key->n, dictionary.value(SVSRSAKeyModulusKey))
        && parseHex(key->d, dictionary.value(SVSRSAKeyPrivateExponentKey)) && mpz_odd_p(key->n)
        && mpz_sgn(key->d) > 0 && mpz_sizeinbase(key->n, 2) >= 96;
    if (!usable) {
        mpz_clear(key->n);
        mpz_clear(key->d);
        return false;
    }
    key->k = int((mpz_sizeinbase(key->n, 2) + 7) / 8);
    return true;
}

void nanoRSA_key_clear(nanoRSA_key *key)
{
    mpz_clear(key->n);
    mpz_clear(key->d);
}

int nanoRSA_private_encrypt_pkcs1_15(int length, const uint8_t *data, uint8_t *output, const nanoRSA_key *key)
{
    const int k = key->k;
    if (length < 0 || length > k - 11)
        return -1;
    std::vector<uint8_t> block(size_t(k), 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    block[size_t(k - length - 1)] = 0x00;
    if (length > 0)
        std::memcpy(block.data() + (k - length), data, size_t(length));
    mpz_t result;
    mpz_init(result);
    const bool done = privateOperation(block.data(), k, key, result) && exportPadded(result, output, k);
    mpz_clear(result);
    return done ? k : -1;
}

void nanoRSA_MGF1(int outputLength, uint8_t *output, int seedLength, const uint8_t *seed)
{
    std::vector<uint8_t> input(size_t(seedLength) + 4);
    if (seedLength > 0)
        std::memcpy(input.data(), seed, size_t(seedLength));
    uint8_t digest[kSHA1Length];
    for (int done = 0, counter = 0; done < outputLength; ++counter) {
        input[size_t(seedLength)] = uint8_t(counter >> 24);
        input[size_t(seedLength) + 1] = uint8_t(counter >> 16);
        input[size_t(seedLength) + 2] = uint8_t(counter >> 8);
        input[size_t(seedLength) + 3] = uint8_t(counter);
        sha1(input.data(), input.size(), digest);
        const int take = std::min(kSHA1Length, outputLength - done);
        std::memcpy(output + done, digest, size_t(take));
        done += take;
    }
}

namespace {

/// All ones when `a` equals `b` (both bytes), else zero; no branch.
uint32_t equalMask(uint32_t a, uint32_t b)
{
    return 0u - (((a ^ b) - 1u) >> 31);
}

} // namespace

int nanoRSA_private_decrypt_pkcs1_oaep(int length, const uint8_t *data, uint8_t *output, const nanoRSA_key *key)
{
    const int k = key->k;
    if (length != k || length <= 2 * kSHA1Length + 1)
        return -1;
    mpz_t result;
    mpz_init(result);
    // Always all k bytes: whether the leading byte is zero is checked with the rest, not first
    // (an early answer for it alone would let an attacker find the key bit by bit).
    std::vector<uint8_t> encoded(static_cast<size_t>(k));
    const bool decrypted = privateOperation(data, length, key, result) && exportPadded(result, encoded.data(), k);
    mpz_clear(result);
    if (!decrypted)
        return -1; // the input was not below the modulus: nothing secret in that

    uint8_t *maskedSeed = encoded.data() + 1;
    uint8_t *maskedDB = encoded.data() + 1 + kSHA1Length;
    const int dbLength = k - 1 - kSHA1Length;
    uint8_t seedMask[kSHA1Length];
    nanoRSA_MGF1(kSHA1Length, seedMask, dbLength, maskedDB);
    for (int i = 0; i < kSHA1Length; ++i)
        maskedSeed[i] ^= seedMask[i];
    std::vector<uint8_t> dbMask(static_cast<size_t>(dbLength));
    nanoRSA_MGF1(dbLength, dbMask.data(), kSHA1Length, maskedSeed);
    for (int i = 0; i < dbLength; ++i)
        maskedDB[i] ^= dbMask[i];

    // Every check looks at every byte and none branches on what it finds, so the time taken
    // tells an attacker nothing about where the padding went wrong.
    uint8_t emptyLabelHash[kSHA1Length];
    sha1(nullptr, 0, emptyLabelHash);
    uint32_t bad = encoded[0];
    for (int i = 0; i < kSHA1Length; ++i)
        bad |= uint32_t(maskedDB[i] ^ emptyLabelHash[i]);
    uint32_t found = 0;
    uint32_t separator = 0;
    for (int i = kSHA1Length; i < dbLength; ++i) {
        const uint32_t isOne = equalMask(maskedDB[i], 0x01);
        const uint32_t isZero = equalMask(maskedDB[i], 0x00);
        const uint32_t first = ~found & isOne;
        separator = (first & uint32_t(i)) | (~first & separator);
        bad |= ~found & ~isOne & ~isZero;
        found |= isOne;
    }
    bad |= ~found;
    // At least one byte of message after the separator.
    bad |= equalMask(separator + 1, uint32_t(dbLength)) & found;
    if (bad != 0)
        return -1;
    const int messageLength = dbLength - int(separator) - 1;
    std::memcpy(output, maskedDB + separator + 1, size_t(messageLength));
    return messageLength;
}
