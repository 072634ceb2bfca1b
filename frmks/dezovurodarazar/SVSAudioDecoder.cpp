/*
 * Takes one packet from payload bytes to float samples in three steps. The bytes are decrypted or
 * copied into the wrapper's own input buffer, decoded there to 16-bit stereo, then scaled into the
 * caller's span. An object is handed out only once its wrapper is made, so decodeData uses it
 * unchecked.
 */
#include "dezovurodarazar/SVSAudioDecoder.h"

#include "dezovurodarazar/SVSRTPAudioKey.h"
#include "virirez/FNDebugCenter.h"

#include <algorithm>
#include <array>
#include <cstring>

std::unique_ptr<SVSAudioDecoder> SVSAudioDecoder::decoderWithPacketFrameCount(int frameCount)
{
    if (frameCount != int(RTPFramesPerPacket))
        return nullptr;
    std::unique_ptr<SVSAudioDecoder> decoder(new SVSAudioDecoder);
    decoder->mALACDecoder = SVSALACWrapper::wrapper();
    if (!decoder->mALACDecoder) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "create_alac_decoder failed");
        return nullptr;
    }
    decoder->mFrameCount = frameCount;
    return decoder;
}

int SVSAudioDecoder::decodeData(std::span<const uint8_t> payload, const SVSRTPAudioKey *key, std::span<float> samples)
{
    const std::span<uint8_t> input = mALACDecoder->inputBuffer();
    // Both sizes are checked before a byte is written: 352 frames need room for 704 floats.
    if (payload.size() > input.size() || samples.size() < size_t(mFrameCount) * 2)
        return -1;
    if (key) {
        if (!key->_decryptData(payload, input))
            return -1;
    } else if (!payload.empty()) {
        std::memcpy(input.data(), payload.data(), payload.size());
    }
    std::array<int16_t, RTPFramesPerPacket * SVSALACWrapper::kChannels> decoded{};
    int frames = 0;
    const int status = mALACDecoder->decodePacket(payload.size(), decoded, &frames);
    if (status != 0) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "Failed decoding packet with status: %u len: %lu", unsigned(status),
                     static_cast<unsigned long>(payload.size()));
        return -1;
    }
    // A whole packet always: frames the library did not fill stay silent (zeroed above).
    for (size_t i = 0; i < size_t(mFrameCount) * 2; ++i)
        samples[i] = float(decoded[i]) * (1.0f / 32768.0f);
    return mFrameCount;
}
