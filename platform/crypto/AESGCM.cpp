/*
 * Seals and opens whole messages with OpenSSL's EVP interface. Both directions check their
 * buffers, then take from start a context that already holds the key, the IV and the additional
 * data, then pass the payload through it and finish with the tag. No state outlives a call, as
 * each message gets a context of its own.
 */
#include "crypto/AESGCM.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

// Frees the context on every return path, failed set-up included.
struct ContextDeleter
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextDeleter>;

// The null for any other length becomes a failed start, and so a false from seal or open.
const EVP_CIPHER *gcmForKeyLength(size_t keyLength)
{
    switch (keyLength) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
    }
}

/// A context keyed for one message, its IV length set before the IV (the default is 12 bytes).
Context start(bool encrypt, const uint8_t *key, size_t keyLength, const uint8_t *iv, size_t ivLength,
              const uint8_t *aad, size_t aadLength)
{
    const EVP_CIPHER *cipher = gcmForKeyLength(keyLength);
    // EVP takes lengths as int, so larger ones are refused before the casts below could change
    // them.
    if (cipher == nullptr || key == nullptr || iv == nullptr || ivLength == 0 || ivLength > INT_MAX
        || aadLength > INT_MAX || (aadLength > 0 && aad == nullptr))
        return nullptr;
    Context context(EVP_CIPHER_CTX_new());
    const int doEncrypt = encrypt ? 1 : 0;
    int ignored = 0;
    // The first init only picks cipher and direction, because the IV length can be set only once a
    // cipher is chosen. The additional data goes in last, with a null output: it counts towards
    // the tag but yields no bytes.
    if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, nullptr, nullptr, doEncrypt) != 1
        || EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(ivLength), nullptr) != 1
        || EVP_CipherInit_ex(context.get(), nullptr, nullptr, key, iv, doEncrypt) != 1
        || (aadLength > 0 && EVP_CipherUpdate(context.get(), nullptr, &ignored, aad, int(aadLength)) != 1))
        return nullptr;
    return context;
}

} // namespace

bool AESGCM::seal(const uint8_t *key, size_t keyLength, const uint8_t *iv, size_t ivLength, const uint8_t *aad,
                  size_t aadLength, const uint8_t *plaintext, size_t length, uint8_t *ciphertext, uint8_t *tag)
{
    // With length 0 both buffers may be null; the tag then covers the additional data alone.
    if (length > INT_MAX || (length > 0 && (plaintext == nullptr || ciphertext == nullptr)) || tag == nullptr)
        return false;
    const Context context = start(true, key, keyLength, iv, ivLength, aad, aadLength);
    int written = 0;
    int finalWritten = 0;
    // The chain stops at the first failure. The tag exists only after the final step, so it is
    // fetched last.
    return context && (length == 0 || EVP_EncryptUpdate(context.get(), ciphertext, &written, plaintext, int(length)) == 1)
        && EVP_EncryptFinal_ex(context.get(), ciphertext + written, &finalWritten) == 1
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLength), tag) == 1;
}

bool AESGCM::open(const uint8_t *key, size_t keyLength, const uint8_t *iv, size_t ivLength, const uint8_t *aad,
                  size_t aadLength, const uint8_t *ciphertext, size_t length, const uint8_t *tag, uint8_t *plaintext)
{
    if (length > INT_MAX || (length > 0 && (plaintext == nullptr || ciphertext == nullptr)) || tag == nullptr)
        return false;
    const Context context = start(false, key, keyLength, iv, ivLength, aad, aadLength);
    int written = 0;
    int finalWritten = 0;
    // The control call takes a non-const pointer, so it gets a copy of the caller's tag.
    uint8_t expected[kTagLength];
    std::memcpy(expected, tag, kTagLength);
    // The expected tag must be set before the final step, which is where it is compared.
    const bool opened = context
        && (length == 0 || EVP_DecryptUpdate(context.get(), plaintext, &written, ciphertext, int(length)) == 1)
        && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLength), expected) == 1
        && EVP_DecryptFinal_ex(context.get(), plaintext + written, &finalWritten) == 1;
    // Decryption has already written plaintext by the time the tag is found wrong, so the whole
    // buffer is cleared.
    if (!opened && length > 0 && plaintext != nullptr)
        OPENSSL_cleanse(plaintext, length);
    return opened;
}
