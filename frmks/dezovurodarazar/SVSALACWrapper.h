#pragma once
/// The ALAC decoder of the codec library, set up for the one format AirPlay 1 senders use:
/// 352 frames a packet, 16-bit stereo, 44100 Hz.

#include "zirorez/RTPFramesPerPacket.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVBufferRef;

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

    /// Null when the library has no ALAC decoder or refuses the configuration (logged).
    static std::unique_ptr<SVSALACWrapper> wrapper();
    ~SVSALACWrapper();
    SVSALACWrapper(const SVSALACWrapper &) = delete;
    SVSALACWrapper &operator=(const SVSALACWrapper &) = delete;

    /// Where the caller puts one packet's bytes before `decodePacket` (kMaxPacketLength bytes,
    /// with the zeroed padding the library reads past the end behind them).
    std::span<uint8_t> inputBuffer() { return {mInput, kMaxPacketLength}; }
    /// Decodes the first `length` bytes of the input buffer into at most 352 interleaved 16-bit
    /// stereo frames; *frames receives how many. 0 on success, else the library's status.
    int decodePacket(size_t length, std::span<int16_t, RTPFramesPerPacket * kChannels> buffer, int *frames);

private:
    SVSALACWrapper() = default;
    /// The library's frame buffers: both planes of a frame in one buffer of ours, so that a
    /// decoded packet costs the library one small reference instead of a buffer per plane.
    static int _getBuffer(AVCodecContext *context, AVFrame *frame, int flags);

    AVCodecContext *mDecoder = nullptr;
    AVPacket *mPacket = nullptr;
    AVFrame *mFrame = nullptr;
    AVBufferRef *mInputBuffer = nullptr;
    uint8_t *mInput = nullptr;
    AVBufferRef *mFrameBuffer = nullptr;
    uint8_t *mFrameMemory = nullptr;
};
