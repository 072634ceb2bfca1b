// Packets made by the sending engine's packetizer and read by the receiver's audio packet, each
// form as it leaves the sender: plain ALAC, ALAC encrypted with the announced run key or with the
// fixed-key setting, and L16. Every form gives back the packetizer's 16-bit samples exactly.
// The receiver's own ALAC decoder against the codec library's: on what the library's compressing
// encoder makes of real signals, and on random frames of every element form the format has.
#include "ALACTestDecoder.h"
#include "EngineTestSupport.h"

#include "engine/CWAudioRTPPacketizer.h"

#include "dezovurodarazar/SVSALACWrapper.h"
#include "dezovurodarazar/SVSAudioDecoder.h"
#include "dezovurodarazar/SVSRTPAudioKey.h"
#include "dezovurodarazar/SVSRTPAudioPacket.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>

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

/// Both decoders on one payload: the codec library's output, and whether ours gave the same.
struct DecodedByBoth
{
    bool libraryDecoded = false;
    bool oursDecoded = false;
    std::vector<int16_t> library, ours;
};

DecodedByBoth decodeWithBoth(ALACTestDecoder &library, SVSALACWrapper &ours, const std::vector<uint8_t> &payload)
{
    DecodedByBoth d;
    d.libraryDecoded = library.decode(payload, d.library);
    std::memcpy(ours.inputBuffer().data(), payload.data(), payload.size());
    std::array<int16_t, RTPFramesPerPacket * 2> buffer{};
    int frames = -1;
    d.oursDecoded = ours.decodePacket(payload.size(), buffer, &frames) == 0;
    if (d.oursDecoded)
        d.ours.assign(buffer.begin(), buffer.begin() + frames * 2);
    return d;
}

TEST(ReceiverALAC, CompressedPacketsOfRealSignalsDecodeAsTheCodecLibraryDecodesThem)
{
    std::mt19937 random(7);
    std::normal_distribution<double> hiss(0.0, 1.0);
    std::uniform_int_distribution<int> anything(-32768, 32767);
    const std::vector<float> music = musicLikeSignal(44100);
    struct Signal
    {
        const char *name;
        std::function<int16_t(size_t frame, size_t channel)> sample;
    };
    const Signal signals[] = {
        {"music", [&](size_t i, size_t ch) { return int16_t(std::lround(music[i * 2 + ch] * 32767.0f)); }},
        // Runs of zero residuals, and the quiet stretches around them.
        {"silence with clicks", [](size_t i, size_t ch) { return int16_t(i % 997 == 0 ? (ch ? -9000 : 12000) : 0); }},
        {"quiet hiss", [&](size_t, size_t) { return int16_t(std::lround(hiss(random) * 3.0)); }},
        // Residuals past the escape, and sides of a pair at full scale in opposite directions.
        {"full-scale square, channels opposed",
         [](size_t i, size_t ch) { return int16_t((i / 37) % 2 == ch ? 32767 : -32768); }},
        {"one channel silent", [&](size_t i, size_t ch) { return int16_t(ch ? 0 : std::lround(music[i * 2] * 32767.0f)); }},
        {"full-scale noise", [&](size_t, size_t) { return int16_t(anything(random)); }},
    };
    auto library = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
    auto ours = SVSALACWrapper::wrapper();
    ASSERT_TRUE(library && ours);
    for (const Signal &signal : signals) {
        std::vector<int16_t> interleaved(RTPFramesPerPacket * 2 * 40);
        for (size_t i = 0; i < interleaved.size(); ++i)
            interleaved[i] = signal.sample(i / 2, i % 2);
        for (const int level : {0, 1, 2}) {
            SCOPED_TRACE(std::string(signal.name) + ", compression level " + std::to_string(level));
            const auto packets = codecLibraryALACPackets(interleaved, level);
            ASSERT_GE(packets.size(), 39u);
            size_t compressed = 0;
            for (size_t n = 0; n < packets.size(); ++n) {
                // Bit 22 of a frame says its first element is not compressed.
                compressed += packets[n].size() > 3 && (packets[n][2] & 0x02) == 0;
                const DecodedByBoth d = decodeWithBoth(*library, *ours, packets[n]);
                ASSERT_TRUE(d.libraryDecoded) << "packet " << n;
                ASSERT_TRUE(d.oursDecoded) << "packet " << n;
                ASSERT_EQ(d.ours, d.library) << "packet " << n;
            }
            if (std::string(signal.name) != "full-scale noise" && level > 0) {
                EXPECT_GT(compressed, packets.size() / 2) << "the library should have compressed most of these";
            }
        }
    }
}

/// Writes bits most significant first, as the decoder reads them.
class FrameWriter
{
public:
    void put(uint32_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            if (mBit == 0)
                mBytes.push_back(0);
            if ((value >> i) & 1)
                mBytes.back() |= uint8_t(0x80 >> mBit);
            mBit = (mBit + 1) % 8;
        }
    }
    /// One adaptive-Golomb value with parameter k: a unary quotient of at most 8 and a remainder,
    /// else 9 ones and the value in `escapeBits` bits.
    void putScalar(uint32_t value, int k, int escapeBits)
    {
        const uint32_t divisor = (1u << k) - 1;
        const uint32_t quotient = value / divisor, remainder = value % divisor;
        if (quotient > 8) {
            put(0x1FF, 9);
            put(value, escapeBits);
            return;
        }
        put((1u << quotient) - 1, int(quotient));
        put(0, 1);
        if (k == 1)
            return;
        if (remainder == 0)
            put(0, k - 1);
        else
            put(remainder + 1, k);
    }
    /// A channel's residuals, with the parameter adapting and runs of zeros coded as the format
    /// does (history 10, parameter limit 14: the stream's configuration).
    void putResiduals(const std::vector<int32_t> &values, int sampleBits, uint32_t historyMult)
    {
        auto log2Floor = [](uint32_t v) { return v == 0 ? 0 : int(std::bit_width(v)) - 1; };
        uint32_t history = 10, modifier = 0;
        const size_t n = values.size();
        for (size_t i = 0; i < n;) {
            const int32_t v = values[i];
            const uint32_t x = v >= 0 ? uint32_t(v) * 2 : uint32_t(-int64_t(v)) * 2 - 1;
            putScalar(x - modifier, std::min(log2Floor((history >> 9) + 3), 14), sampleBits);
            modifier = 0;
            history = x > 0xFFFF ? 0xFFFF : history + x * historyMult - ((history * historyMult) >> 9);
            if (history < 128 && i + 1 < n) {
                uint32_t run = 0;
                while (i + 1 + run < n && values[i + 1 + run] == 0)
                    ++run;
                putScalar(run, std::min(7 - log2Floor(history) + int((history + 16) >> 6), 14), 16);
                i += run;
                modifier = 1;
                history = 0;
            }
            ++i;
        }
    }
    const std::vector<uint8_t> &bytes() const { return mBytes; }

private:
    std::vector<uint8_t> mBytes;
    int mBit = 0;
};

/// A random frame of the stream's format: a channel pair, two single channels, or a single
/// channel and a low-frequency one; with or without its frame count; compressed with any
/// predictor mode, order, shift and coefficients, mixing weight, shifted-out low bits and
/// residuals from silence to the escape's range, or uncompressed.
std::vector<uint8_t> randomFrame(std::mt19937 &random)
{
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    static const std::vector<std::vector<uint32_t>> layouts = {{1}, {1}, {1}, {0, 0}, {0, 3}, {3, 0}};
    const auto &layout = layouts[size_t(pick(0, int(layouts.size()) - 1))];
    const bool hasSize = pick(0, 9) < 3;
    const int frames = hasSize ? (pick(0, 3) == 0 ? pick(1, 4) : pick(1, 352)) : 352;
    FrameWriter w;
    for (const uint32_t type : layout) {
        const int channels = type == 1 ? 2 : 1;
        const bool compressed = pick(0, 9) < 8;
        const int lowBytes = pick(0, 9) < 2 ? 1 : 0;
        w.put(type, 3);
        w.put(0, 4);
        w.put(0, 12);
        w.put(hasSize, 1);
        w.put(uint32_t(lowBytes), 2);
        w.put(!compressed, 1);
        if (hasSize)
            w.put(uint32_t(frames), 32);
        if (!compressed) {
            for (int i = 0; i < frames * channels; ++i)
                w.put(uint32_t(pick(0, 0xFFFF)), 16);
            continue;
        }
        const int sampleBits = 16 - lowBytes * 8 + channels - 1;
        w.put(uint32_t(pick(0, 31)), 8);                              // mixing shift
        w.put(uint32_t(pick(0, 2) == 0 ? 0 : pick(1, 255)), 8);       // mixing weight
        std::vector<uint32_t> factors;
        for (int ch = 0; ch < channels; ++ch) {
            const int mode = pick(0, 9) < 7 ? 0 : (pick(0, 2) ? 15 : pick(1, 14));
            const int r = pick(0, 9);
            const int order = r == 0 ? 0 : r < 7 ? pick(1, 8) : r < 9 ? pick(9, 30) : 31;
            factors.push_back(uint32_t(pick(0, 7)));
            w.put(uint32_t(mode), 4);
            w.put(uint32_t(pick(1, 15)), 4);
            w.put(factors.back(), 3);
            w.put(uint32_t(order), 5);
            const int range = pick(0, 4) == 0 ? 32767 : 2048;
            for (int j = 0; j < order; ++j)
                w.put(uint16_t(int16_t(pick(-range, range))), 16);
        }
        for (int i = 0; i < frames * channels * lowBytes; ++i)
            w.put(uint32_t(pick(0, 255)), 8);
        for (int ch = 0; ch < channels; ++ch) {
            std::vector<int32_t> values(size_t(frames), 0);
            const int32_t largest = (1 << (sampleBits - 1)) - 1;
            for (size_t i = 0; i < values.size();) {
                const int regime = pick(0, 3);
                const int32_t bound = std::min(regime == 0 ? 0 : regime == 1 ? 15 : regime == 2 ? 1023 : largest, largest);
                for (int run = pick(1, 40); run > 0 && i < values.size(); --run, ++i)
                    values[i] = pick(-bound, bound);
            }
            w.putResiduals(values, sampleBits, factors[size_t(ch)] * 40 / 4);
        }
    }
    w.put(7, 3);
    return w.bytes();
}

TEST(ReceiverALAC, RandomFramesOfEveryFormDecodeAsTheCodecLibraryDecodesThem)
{
    auto library = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
    auto ours = SVSALACWrapper::wrapper();
    ASSERT_TRUE(library && ours);
    std::mt19937 random(20261215);
    // The library warns of every prediction mode it does not know; its decoding is what counts.
    const int logLevel = av_log_get_level();
    av_log_set_level(AV_LOG_FATAL);
    for (int n = 0; n < 4000; ++n) {
        const std::vector<uint8_t> frame = randomFrame(random);
        const DecodedByBoth d = decodeWithBoth(*library, *ours, frame);
        ASSERT_TRUE(d.libraryDecoded) << "frame " << n << " is not a frame to the codec library";
        ASSERT_TRUE(d.oursDecoded) << "frame " << n;
        ASSERT_EQ(d.ours, d.library) << "frame " << n;
        // Cut short, it is no frame to either; ours says so instead of playing what it lacks.
        const std::vector<uint8_t> cut(frame.begin(), frame.begin() + std::ptrdiff_t(frame.size() / 2));
        EXPECT_FALSE(decodeWithBoth(*library, *ours, cut).oursDecoded) << "frame " << n << " cut in half";
    }
    av_log_set_level(logLevel);
}

} // namespace
