#include "ALACTestDecoder.h"
#include "EngineTestSupport.h"

#include "engine/CWALACEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <QtEndian>

#include <gtest/gtest.h>

using namespace enginetest;

namespace {

std::vector<int16_t> toShorts(const std::vector<float> &frames)
{
    std::vector<int16_t> out(frames.size());
    for (size_t i = 0; i < frames.size(); ++i)
        out[i] = int16_t(std::clamp(frames[i], -1.0f, 0.99996f) * 32768.0f);
    return out;
}

} // namespace

// What the wrapper relies on in the codec library: planar 16-bit input, a frame size that can be
// set to 352 after opening, and a stream configuration that agrees with the SDP line receivers
// are given.
TEST(CWALACEncoder, CodecLibraryAgreesWithTheAnnouncedFormat)
{
    SCOPED_TRACE(LIBAVCODEC_IDENT);
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    ASSERT_NE(codec, nullptr);
    bool planar16 = false;
    for (const AVSampleFormat *f = codec->sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f)
        planar16 |= *f == AV_SAMPLE_FMT_S16P;
    EXPECT_TRUE(planar16);

    auto encoder = CWALACEncoder::encoderWithSampleRate(44100);
    ASSERT_TRUE(encoder);
    const QByteArray cookie = encoder->magicCookie();
    ASSERT_EQ(cookie.size(), 36);
    auto decoder = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
    ASSERT_TRUE(decoder);
    const QByteArray announced = decoder->cookie();
    const auto *ours = reinterpret_cast<const uint8_t *>(cookie.constData());
    const auto *theirs = reinterpret_cast<const uint8_t *>(announced.constData());
    EXPECT_EQ(QByteArray(cookie.constData() + 4, 4), "alac");
    EXPECT_EQ(qFromBigEndian<uint32_t>(ours + 12), 352u);
    // Bit depth, the three Rice parameters and the channel count decide how frames decode.
    for (int offset : {17, 18, 19, 20, 21})
        EXPECT_EQ(ours[offset], theirs[offset]) << "cookie byte " << offset;
    EXPECT_EQ(qFromBigEndian<uint32_t>(ours + 32), qFromBigEndian<uint32_t>(theirs + 32));
}

// Every packet is an uncompressed ALAC frame: compressing one took about 25 us (a quarter of all
// the sending cost for one speaker) to save bandwidth a local network does not lack. Whatever the
// signal, the frame has its fixed size and decodes to the input.
TEST(CWALACEncoder, EncodesPacketsAsUncompressedFramesTheAnnouncedDecoderReadsBitExact)
{
    auto encoder = CWALACEncoder::encoderWithSampleRate(44100);
    auto decoder = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
    ASSERT_TRUE(encoder && decoder);
    for (const auto &input : {toShorts(musicLikeSignal(352 * 20)), toShorts(fullScaleNoise(352 * 20)),
                              std::vector<int16_t>(704 * 20, 0)}) {
        std::vector<int16_t> decoded;
        for (size_t p = 0; p < 20; ++p) {
            uint8_t out[CWALACEncoderMaximumOutputBytes];
            uint32_t bytes = 352 * 4;
            ASSERT_EQ(encoder->encodeData(reinterpret_cast<const uint8_t *>(input.data() + p * 704), out, &bytes), 0);
            EXPECT_EQ(bytes, CWALACEncoderVerbatimFrameBytes);
            ASSERT_TRUE(decoder->decode(std::span(out, bytes), decoded));
        }
        EXPECT_TRUE(decoded == input);
    }
}

TEST(CWALACEncoder, RefusesOtherFrameCounts)
{
    auto encoder = CWALACEncoder::encoderWithSampleRate(44100);
    ASSERT_TRUE(encoder);
    const std::vector<int16_t> input(4096 * 2, 0);
    uint8_t out[CWALACEncoderMaximumOutputBytes];
    for (uint32_t bytes : {351u * 4, 353u * 4, 4096u * 4, 1409u, 0u}) {
        uint32_t count = bytes;
        EXPECT_EQ(encoder->encodeData(reinterpret_cast<const uint8_t *>(input.data()), out, &count),
                  CWALACEncoderParamError) << bytes;
        EXPECT_EQ(count, 0u);
    }
    // And still encodes afterwards.
    uint32_t count = 352 * 4;
    EXPECT_EQ(encoder->encodeData(reinterpret_cast<const uint8_t *>(input.data()), out, &count), 0);
}

TEST(CWALACEncoder, UncompressedFrameDecodesBitExact)
{
    auto decoder = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
    ASSERT_TRUE(decoder);
    for (const auto &frames : {toShorts(fullScaleNoise(352)), std::vector<int16_t>(704, -32768)}) {
        uint8_t out[CWALACEncoderMaximumOutputBytes];
        const uint32_t size = CWALACEncoder::writeVerbatimFrame(frames.data(), out);
        EXPECT_EQ(size, CWALACEncoderVerbatimFrameBytes);
        EXPECT_EQ(size, 1412u);
        std::vector<int16_t> decoded;
        ASSERT_TRUE(decoder->decode(std::span(out, size), decoded));
        EXPECT_TRUE(decoded == frames);
    }
}

TEST(ALACTestDecoder, RefusesLinesItCannotUse)
{
    EXPECT_FALSE(ALACTestDecoder::fromFmtpLine("a=fmtp:96 352 0 16 40 10 14 2 255 0 0"));
    EXPECT_FALSE(ALACTestDecoder::fromFmtpLine("a=rtpmap:96 AppleLossless"));
    EXPECT_FALSE(ALACTestDecoder::fromFmtpLine("a=fmtp:96 352 0 16 40 10 14 two 255 0 0 44100"));
}
