#pragma once
/// The receiver's ALAC decoder, for the one format AirPlay 1 senders use: 352 frames a packet,
/// 16-bit stereo, 44100 Hz. Its own code: the receiver links no codec library, whose
/// dependencies (every other codec the distribution builds it with) were a quarter of the
/// receiver's resident memory. It decodes exactly as that library does (a test holds the two
/// together on the library's compressed packets and on random frames of every element form).

#include "zirorez/RTPFramesPerPacket.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

class SVSALACWrapper
{
public:
    static constexpr uint32_t kChannels = 2;
    /// The decoder's specific configuration (big-endian fields): frame length 352, compatible
    /// version 0, bit depth 16, rice history mult 40, initial history 10, parameter limit 14,
    /// 2 channels, maximum run 255, maximum frame bytes 0, average bit rate 0, 44100 Hz.
    static const std::array<uint8_t, 24> kConfig;
    /// The largest payload decoded; longer ones are refused.
    static constexpr size_t kMaxPacketLength = 65536;
    /// What `decodePacket` returns for a payload that is not a frame of this format.
    static constexpr int kInvalidData = -1;

    /// Null only if the configuration cannot be read (it always can: kept for the callers that
    /// check).
    static std::unique_ptr<SVSALACWrapper> wrapper();
    ~SVSALACWrapper();
    SVSALACWrapper(const SVSALACWrapper &) = delete;
    SVSALACWrapper &operator=(const SVSALACWrapper &) = delete;

    /// Where the caller puts one packet's bytes before `decodePacket` (kMaxPacketLength bytes,
    /// with zeroed padding behind them that the decoder may write an end element into).
    std::span<uint8_t> inputBuffer() { return {mInput.get(), kMaxPacketLength}; }
    /// Decodes the first `length` bytes of the input buffer into at most 352 interleaved 16-bit
    /// stereo frames; *frames receives how many. 0 on success, else kInvalidData (nothing in the
    /// buffer is to be used then). Allocates nothing.
    int decodePacket(size_t length, std::span<int16_t, RTPFramesPerPacket * kChannels> buffer, int *frames);

private:
    SVSALACWrapper();
    class BitReader;
    /// The frame in the first `length` bytes of the input; `readable` bytes may be loaded.
    int _decodeFrame(size_t length, size_t readable);
    int _decodeElement(BitReader &bits, int channels, int firstChannel);
    int _decodeResiduals(BitReader &bits, int32_t *residuals, int sampleBits, int historyMult) const;

    static constexpr size_t kPadding = 16;
    std::unique_ptr<uint8_t[]> mInput;
    int mFrameLength = 0;
    int mSampleSize = 0;
    int mHistoryMult = 0;
    int mInitialHistory = 0;
    int mRiceLimit = 0;
    int mFrames = 0; ///< the current frame's, once its first element has said
    std::array<std::array<int32_t, RTPFramesPerPacket>, kChannels> mSamples{};
    std::array<std::array<int32_t, RTPFramesPerPacket>, kChannels> mResiduals{};
    std::array<std::array<uint32_t, RTPFramesPerPacket>, kChannels> mLowBits{};
};
