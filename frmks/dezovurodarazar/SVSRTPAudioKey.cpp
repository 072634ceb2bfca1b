/*
 * Sets up one AES-128 decryption context from a 16-byte key and IV, then for each payload puts it
 * back to the stored IV, decrypts the whole blocks and copies the short tail.
 */
#include "dezovurodarazar/SVSRTPAudioKey.h"

#include "crypto/CommonCryptor.h"

#include <cstring>

std::unique_ptr<SVSRTPAudioKey> SVSRTPAudioKey::keyWithKey(const QByteArray &key, const QByteArray &iv)
{
    if (key.size() != kCCKeySizeAES128 || iv.size() != kCCBlockSizeAES128)
        return nullptr;
    std::unique_ptr<SVSRTPAudioKey> made(new SVSRTPAudioKey);
    std::memcpy(made->mIV.data(), iv.constData(), made->mIV.size());
    if (CCCryptorCreate(kCCDecrypt, kCCAlgorithmAES128, 0, key.constData(), size_t(key.size()), made->mIV.data(), &made->mCryptor)
        != kCCSuccess)
        return nullptr;
    return made;
}

SVSRTPAudioKey::~SVSRTPAudioKey()
{
    CCCryptorRelease(mCryptor);
}

// Although const, this changes the chaining state behind mCryptor, so two calls on one key must
// not overlap.
bool SVSRTPAudioKey::_decryptData(std::span<const uint8_t> input, std::span<uint8_t> output) const
{
    if (output.size() < input.size())
        return false;
    // Rounds down to full blocks: 1430 bytes give 89 * 16 = 1424 to decrypt and a tail of 6.
    const size_t whole = input.size() / kCCBlockSizeAES128 * kCCBlockSizeAES128;
    if (CCCryptorReset(mCryptor, mIV.data()) != kCCSuccess)
        return false;
    size_t moved = 0;
    if (whole > 0 && CCCryptorUpdate(mCryptor, input.data(), whole, output.data(), output.size(), &moved) != kCCSuccess)
        return false;
    // The tail of fewer than 16 bytes is sent as it is.
    if (input.size() > whole && output.data() + whole != input.data() + whole)
        std::memmove(output.data() + whole, input.data() + whole, input.size() - whole);
    return moved == whole;
}
