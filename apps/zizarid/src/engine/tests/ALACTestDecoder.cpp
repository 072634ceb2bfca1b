/*
 * Builds a libavcodec ALAC decoder from the numbers in an SDP fmtp line and turns payloads into
 * interleaved 16-bit samples. The line becomes a 36-byte configuration, which the codec reads as
 * extradata when it opens; decoding then copies a payload into a packet, sends it and drains the
 * frames that come out. One packet and one frame are reused from call to call, so calls on one
 * decoder must not overlap. A separate function compresses samples with the library's own encoder
 * and shares no state with the decoder.
 */
#include "ALACTestDecoder.h"

#include <QStringList>
#include <QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <cstring>

struct ALACTestDecoder::State
{
    AVCodecContext *context = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    // fromFmtpLine can give up with some of these still null. The libav free functions accept
    // that, and freeing the context frees its extradata too.
    ~State()
    {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

// Defined here because destroying the unique_ptr needs State to be a complete type, which the
// header only declares.
ALACTestDecoder::~ALACTestDecoder() = default;

std::unique_ptr<ALACTestDecoder> ALACTestDecoder::fromFmtpLine(const QString &line)
{
    const QString prefix = QStringLiteral("a=fmtp:96 ");
    if (!line.startsWith(prefix))
        return nullptr;
    const QStringList fields = line.mid(prefix.size()).split(u' ', Qt::SkipEmptyParts);
    if (fields.size() != 11)
        return nullptr;
    uint32_t v[11];
    for (int i = 0; i < 11; ++i) {
        bool ok = false;
        v[i] = fields[i].toUInt(&ok);
        if (!ok)
            return nullptr;
    }
    // The ALAC specific config behind the 12-byte atom header, field by field from the line.
    QByteArray cookie(36, '\0');
    auto *c = reinterpret_cast<uint8_t *>(cookie.data());
    // The atom's size counts its own header: 12 bytes of header and 24 of configuration. Bytes 8
    // to 11, between the name and the frame length, stay zero.
    qToBigEndian<uint32_t>(36, c);
    std::memcpy(c + 4, "alac", 4);
    qToBigEndian<uint32_t>(v[0], c + 12); // frame length
    c[16] = uint8_t(v[1]);                // compatible version
    c[17] = uint8_t(v[2]);                // bit depth
    c[18] = uint8_t(v[3]);                // pb
    c[19] = uint8_t(v[4]);                // mb
    c[20] = uint8_t(v[5]);                // kb
    c[21] = uint8_t(v[6]);                // channels
    qToBigEndian<uint16_t>(uint16_t(v[7]), c + 22); // max run
    qToBigEndian<uint32_t>(v[8], c + 24);  // max frame bytes
    qToBigEndian<uint32_t>(v[9], c + 28);  // average bit rate
    qToBigEndian<uint32_t>(v[10], c + 32); // sample rate

    std::unique_ptr<ALACTestDecoder> decoder(new ALACTestDecoder);
    decoder->m_cookie = cookie;
    decoder->m_state = std::make_unique<State>();
    State &s = *decoder->m_state;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    if (!codec || !(s.context = avcodec_alloc_context3(codec)))
        return nullptr;
    // The context frees this buffer itself, so it must come from libav's allocator. The zeroed
    // padding is there because the library's readers may run past the end of the data.
    s.context->extradata = static_cast<uint8_t *>(av_mallocz(size_t(cookie.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    std::memcpy(s.context->extradata, cookie.constData(), size_t(cookie.size()));
    s.context->extradata_size = int(cookie.size());
    s.context->sample_rate = int(v[10]);
    av_channel_layout_default(&s.context->ch_layout, int(v[6]));
    if (avcodec_open2(s.context, codec, nullptr) < 0)
        return nullptr;
    s.packet = av_packet_alloc();
    s.frame = av_frame_alloc();
    if (!s.packet || !s.frame)
        return nullptr;
    return decoder;
}

bool ALACTestDecoder::decode(std::span<const uint8_t> payload, std::vector<int16_t> &interleaved)
{
    State &s = *m_state;
    if (av_new_packet(s.packet, int(payload.size())) < 0)
        return false;
    std::memcpy(s.packet->data, payload.data(), payload.size());
    const int sent = avcodec_send_packet(s.context, s.packet);
    // The decoder holds its own reference to what it took, so the packet can be emptied at once,
    // also when sending failed.
    av_packet_unref(s.packet);
    if (sent < 0)
        return false;
    bool any = false;
    while (avcodec_receive_frame(s.context, s.frame) == 0) {
        any = true;
        const int channels = s.frame->ch_layout.nb_channels;
        for (int i = 0; i < s.frame->nb_samples; ++i) {
            for (int ch = 0; ch < channels; ++ch) {
                // Planar audio has a buffer per channel, packed audio a single one: sample 3 of
                // the right channel is extended_data[1][3] or data[0][3 * 2 + 1], index 7.
                if (s.frame->format == AV_SAMPLE_FMT_S16P)
                    interleaved.push_back(reinterpret_cast<const int16_t *>(s.frame->extended_data[ch])[i]);
                else if (s.frame->format == AV_SAMPLE_FMT_S16)
                    interleaved.push_back(reinterpret_cast<const int16_t *>(s.frame->data[0])[i * channels + ch]);
                else
                    return false;
            }
        }
        av_frame_unref(s.frame);
    }
    return any;
}

std::vector<std::vector<uint8_t>> codecLibraryALACPackets(const std::vector<int16_t> &interleaved, int level)
{
    constexpr size_t kFrames = 352;
    std::vector<std::vector<uint8_t>> packets;
    const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_ALAC);
    AVCodecContext *c = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!c)
        return packets;
    c->sample_rate = 44100;
    c->sample_fmt = AV_SAMPLE_FMT_S16P;
    c->compression_level = level;
    av_channel_layout_default(&c->ch_layout, 2);
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    if (avcodec_open2(c, codec, nullptr) == 0 && frame && packet) {
        c->frame_size = int(kFrames); // opened at its own frame size; every frame sent is 352
        // Counts values, not frames: 352 stereo frames are 704 values, so 1500 values give two
        // packets and the last 92 are left out.
        for (size_t start = 0; start + kFrames * 2 <= interleaved.size(); start += kFrames * 2) {
            frame->nb_samples = int(kFrames);
            frame->format = AV_SAMPLE_FMT_S16P;
            av_channel_layout_default(&frame->ch_layout, 2);
            // Allocates from the sample count, format and layout set above. The unref further down
            // clears them, so they are set anew in each round.
            if (av_frame_get_buffer(frame, 0) < 0)
                break;
            for (size_t i = 0; i < kFrames; ++i)
                for (size_t ch = 0; ch < 2; ++ch)
                    reinterpret_cast<int16_t *>(frame->data[ch])[i] = interleaved[start + i * 2 + ch];
            if (avcodec_send_frame(c, frame) < 0)
                break;
            av_frame_unref(frame);
            while (avcodec_receive_packet(c, packet) == 0) {
                packets.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        }
    }
    // Reached after a failure as well, with the packets made so far; these calls accept null
    // pointers.
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return packets;
}
