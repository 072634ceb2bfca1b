#pragma once
/// Turns one ALAC payload into interleaved float stereo for the packet player: decrypted first
/// when the session has a key, always a whole packet of frames out.

#include "dezovurodarazar/SVSALACWrapper.h"

#include <memory>
#include <span>

class SVSRTPAudioKey;

class SVSAudioDecoder
{
public:
    /// Null (logged "create_alac_decoder failed") when the wrapper cannot be made; a frame count
    /// other than `RTPFramesPerPacket` is refused as well. No packet decodes to more frames than
    /// that, whatever it says.
    static std::unique_ptr<SVSAudioDecoder> decoderWithPacketFrameCount(int frameCount);

    /// `frameCount` frames of 2 floats into `samples` (frames the library did not fill are
    /// silent); -1 (logged) when it does not decode.
    int decodeData(std::span<const uint8_t> payload, const SVSRTPAudioKey *key, std::span<float> samples);
    int frameCount() const { return mFrameCount; }

private:
    SVSAudioDecoder() = default;
    std::unique_ptr<SVSALACWrapper> mALACDecoder;
    int mFrameCount = int(RTPFramesPerPacket);
};
