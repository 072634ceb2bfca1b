/*
 * Packs fixed-size stereo packets into ALAC frames by bit shifting alone, while a libavcodec
 * context is opened beside it purely as the source of the decoder configuration. The factory opens
 * that context, encodeData checks the size and hands the samples to writeVerbatimFrame, and
 * magicCookie patches a copy of the context's extradata. No state passes from one packet to the
 * next.
 */
#include "engine/CWALACEncoder.h"

#include "foundation/Assert.h"
#include "virirez/FNDebugCenter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cstring>

namespace {

/// Big-endian bit writer for the uncompressed frame: whole fields into a word, bytes out as they
/// fill (a frame is 706 fields, written about 25 times faster than bit by bit).
class BitWriter
{
public:
    explicit BitWriter(uint8_t *out) : m_out(out) {}
    /// Up to 32 bits.
    void put(uint32_t value, int bits)
    {
        // Fewer than 8 bits are pending on entry, so at most 39 matter here; bytes already written
        // just shift out of the top.
        m_accumulator = (m_accumulator << bits) | (value & ((uint64_t(1) << bits) - 1));
        m_count += bits;
        while (m_count >= 8) {
            m_count -= 8;
            m_out[m_written++] = uint8_t(m_accumulator >> m_count);
        }
    }
    uint32_t finish()
    {
        // Pads the last byte with zero bits on the right. Call once, at the end: the pending count
        // is not cleared, so a second call would append that byte again.
        if (m_count > 0)
            m_out[m_written++] = uint8_t(m_accumulator << (8 - m_count));
        return m_written;
    }

private:
    uint8_t *m_out;
    uint32_t m_written = 0;
    uint64_t m_accumulator = 0;
    int m_count = 0;
};

} // namespace

struct CWALACEncoder::Codec
{
    AVCodecContext *context = nullptr;

    // Also covers the factory's early returns; a null context is accepted.
    ~Codec() { avcodec_free_context(&context); }
};

CWALACEncoder::CWALACEncoder() = default;
// Defined here because destroying the unique_ptr needs the complete Codec type.
CWALACEncoder::~CWALACEncoder() = default;

std::unique_ptr<CWALACEncoder> CWALACEncoder::encoderWithSampleRate(double sampleRate)
{
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    if (codec == nullptr)
        return nullptr;
    auto state = std::make_unique<Codec>();
    state->context = avcodec_alloc_context3(codec);
    if (state->context == nullptr)
        return nullptr;
    AVCodecContext *c = state->context;
    c->sample_rate = int(sampleRate);
    c->sample_fmt = AV_SAMPLE_FMT_S16P;
    c->bits_per_raw_sample = 16;
    av_channel_layout_default(&c->ch_layout, 2);
    if (avcodec_open2(c, codec, nullptr) < 0)
        return nullptr;

    std::unique_ptr<CWALACEncoder> encoder(new CWALACEncoder);
    encoder->_encoder = std::move(state);
    return encoder;
}

int32_t CWALACEncoder::encodeData(const uint8_t *input, uint8_t *outputBuffer, uint32_t *numberOfBytes)
{
    FN_PARAMETER_ASSERT(input != nullptr && outputBuffer != nullptr && numberOfBytes != nullptr);
    const uint32_t frames = *numberOfBytes / CWALACEncoderShortFrameSize;
    // The remainder check catches sizes the division hides: 1411 bytes also gives 352 frames, with
    // 3 left over.
    if (frames != RTPFramesPerPacket || *numberOfBytes % CWALACEncoderShortFrameSize != 0) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s: frames out of bounds (%d)", __func__, int(frames));
        *numberOfBytes = 0;
        return CWALACEncoderParamError;
    }
    if (!_encoder) {
        *numberOfBytes = 0;
        return CWALACEncoderParamError;
    }
    int16_t samples[RTPFramesPerPacket * 2];
    // Copied because the byte input may not be aligned for int16_t.
    std::memcpy(samples, input, sizeof samples);
    *numberOfBytes = writeVerbatimFrame(samples, outputBuffer);
    return 0;
}

QByteArray CWALACEncoder::magicCookie() const
{
    if (!_encoder || _encoder->context->extradata_size < 36)
        return QByteArray();
    QByteArray cookie(reinterpret_cast<const char *>(_encoder->context->extradata), 36);
    // Written when the encoder was opened, with its own frame size; the stream's is 352.
    const uint32_t frames = RTPFramesPerPacket;
    // The frame length is big-endian, after the 12-byte atom header: 352 becomes 00 00 01 60.
    cookie[12] = char(frames >> 24);
    cookie[13] = char(frames >> 16);
    cookie[14] = char(frames >> 8);
    cookie[15] = char(frames);
    return cookie;
}

uint32_t CWALACEncoder::writeVerbatimFrame(const int16_t *interleaved, uint8_t *outputBuffer)
{
    BitWriter bits(outputBuffer);
    bits.put(1, 3);  // channel pair element
    bits.put(0, 4);  // element instance
    bits.put(0, 12); // unused
    bits.put(0, 1);  // no sample count: the stream's frame length applies
    bits.put(0, 2);  // no shifted-out low bytes
    bits.put(1, 1);  // not compressed
    for (uint32_t i = 0; i < RTPFramesPerPacket * 2; ++i)
        bits.put(uint16_t(interleaved[i]), 16);
    // The 23 header bits leave 7 pending, and so does every sample; this tag makes 10, so one byte
    // goes out and finish pads the last 2 bits, 1412 bytes in all.
    bits.put(7, 3); // end element
    return bits.finish();
}
