#pragma once
/// A session's audio key and IV: AES-128-CBC without padding over the whole 16-byte blocks at the
/// start of a payload, the rest (fewer than 16 bytes) passed as received; every packet starts
/// again from the IV. Made once when the key arrives; decrypting neither allocates nor blocks.

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

struct _CCCryptor;

class SVSRTPAudioKey
{
public:
    /// Null unless `key` and `iv` are 16 bytes each, or when the cipher cannot be made.
    static std::unique_ptr<SVSRTPAudioKey> keyWithKey(const QByteArray &key, const QByteArray &iv);
    ~SVSRTPAudioKey();
    SVSRTPAudioKey(const SVSRTPAudioKey &) = delete;
    SVSRTPAudioKey &operator=(const SVSRTPAudioKey &) = delete;

    /// `output` is at least as long as `input` (it may be the same memory).
    bool _decryptData(std::span<const uint8_t> input, std::span<uint8_t> output) const;

private:
    SVSRTPAudioKey() = default;
    _CCCryptor *mCryptor = nullptr;
    std::array<uint8_t, 16> mIV{};
};
