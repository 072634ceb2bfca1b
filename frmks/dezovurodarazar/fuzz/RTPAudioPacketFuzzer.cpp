// One datagram on the audio port, read as an audio packet and decoded as the audio thread does:
// plain, and decrypted with a session key. Whatever it holds, no more than one packet's frames
// come out, nothing is written past the room given, and every sample is a finite value in
// [-1, 1).
//
// Input: the UDP payload (RTP header and audio payload).

#include "FuzzSupport.h"

#include "dezovurodarazar/SVSAudioDecoder.h"
#include "dezovurodarazar/SVSRTPAudioKey.h"
#include "dezovurodarazar/SVSRTPAudioPacket.h"

#include <array>
#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const auto decoder = SVSAudioDecoder::decoderWithPacketFrameCount(int(RTPFramesPerPacket));
    static const auto key = SVSRTPAudioKey::keyWithKey(QByteArray::fromHex("00112233445566778899aabbccddeeff"),
                                                       QByteArray::fromHex("ffeeddccbbaa99887766554433221100"));
    FUZZ_CHECK(decoder && key);
    const auto packet = SVSRTPAudioPacket::packetWithData({data, size}, decoder.get());
    FUZZ_CHECK(packet.has_value() == (size >= SVSRTPAudioPacket::kHeaderLength));
    if (!packet)
        return 0;
    FUZZ_CHECK(packet->payload().size() == size - SVSRTPAudioPacket::kHeaderLength);
    constexpr size_t kRoom = RTPFramesPerPacket * 2;
    constexpr float kGuard = 1234.5f;
    for (const SVSRTPAudioKey *k : {static_cast<const SVSRTPAudioKey *>(nullptr), static_cast<const SVSRTPAudioKey *>(key.get())}) {
        std::array<float, kRoom + 32> samples;
        samples.fill(kGuard);
        const int frames = packet->decodeWithKey(k, std::span(samples).first(kRoom));
        FUZZ_CHECK(frames <= int(RTPFramesPerPacket));
        for (size_t i = kRoom; i < samples.size(); ++i)
            FUZZ_CHECK(samples[i] == kGuard);
        for (int i = 0; i < frames * 2; ++i)
            FUZZ_CHECK(std::isfinite(samples[size_t(i)]) && samples[size_t(i)] >= -1.0f && samples[size_t(i)] < 1.0f);
        // An ALAC packet that decodes is always a whole packet.
        if (frames >= 0 && packet->payloadType() != SVSRTPAudioPacket::kL16PayloadType)
            FUZZ_CHECK(frames == int(RTPFramesPerPacket));
    }
    return 0;
}
