// Packets made by the sending engine's packetizer and read by the receiver's audio packet, each
// form as it leaves the sender: plain ALAC, ALAC encrypted with the announced run key or with the
// fixed-key setting, and L16. Every form gives back the packetizer's 16-bit samples exactly.
#include "EngineTestSupport.h"

#include "engine/CWAudioRTPPacketizer.h"

#include "dezovurodarazar/SVSAudioDecoder.h"
#include "dezovurodarazar/SVSRTPAudioKey.h"
#include "dezovurodarazar/SVSRTPAudioPacket.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace enginetest;

namespace {

constexpr int kFormatEncrypted = 1;
constexpr int kFormatPlain = 2;
constexpr int kFormatL16 = 3;

TEST(ReceiverDecode, SenderPacketsDecodeBitExactInEveryForm)
{
    struct Run
    {
        const char *name;
        CWAudioKeyConfiguration keys;
    };
    CWAudioKeyConfiguration fixed;
    fixed.fixedAudioKey = CWAirPlayFixedAudioKeyDefault();
    const Run runs[] = {{"random run key", {}}, {"fixed-key setting", fixed}};
    const std::vector<float> signal = musicLikeSignal(44100 * 2);
    auto decoder = SVSAudioDecoder::decoderWithPacketFrameCount(352);
    ASSERT_TRUE(decoder);
    for (const Run &run : runs) {
        SCOPED_TRACE(run.name);
        auto packetizer = CWAudioRTPPacketizer::packetizer(run.keys);
        ASSERT_TRUE(packetizer);
        // The key and IV as the receiver learns them from the ANNOUNCE.
        const QByteArray iv = run.keys.fixedAudioKey.isEmpty() ? QByteArray::fromBase64(packetizer->aesIV().toLatin1())
                                                               : run.keys.fixedAudioKey;
        const auto key = SVSRTPAudioKey::keyWithKey(packetizer->audioAESKey(), iv);
        ASSERT_TRUE(key);
        CWAudioRTPPacketizer::PacketList packets;
        packetizer->packetizeAudio(signal.data(), int64_t(signal.size() / 2), packets);
        ASSERT_EQ(packets.size(), signal.size() / 2 / 352);
        for (const auto &packet : packets) {
            // What the sender meant: its L16 samples, read independently of the receiver.
            const std::span<const uint8_t> l16 = packet->dataForPersonalityFormat(kFormatL16);
            const std::vector<int16_t> expected = samplesOfL16Payload(l16.subspan(12));
            ASSERT_EQ(expected.size(), 704u);
            struct Form
            {
                int format;
                const SVSRTPAudioKey *key;
            };
            for (const Form form : {Form{kFormatPlain, nullptr}, Form{kFormatEncrypted, key.get()}, Form{kFormatL16, nullptr}}) {
                const auto received = SVSRTPAudioPacket::packetWithData(packet->dataForPersonalityFormat(form.format), decoder.get());
                ASSERT_TRUE(received);
                EXPECT_EQ(received->sequenceNumber(), packet->sequenceNumber());
                std::array<float, 704> samples{};
                ASSERT_EQ(received->decodeWithKey(form.key, samples), 352) << form.format;
                for (size_t i = 0; i < 704; ++i)
                    ASSERT_EQ(int(std::lround(samples[i] * 32768.0f)), expected[i]) << "form " << form.format << " sample " << i;
            }
        }
    }
}

} // namespace
