#include "dezovurodarazar/SVSALACWrapper.h"

#include "virirez/FNDebugCenter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

const std::array<uint8_t, 24> SVSALACWrapper::kConfig = {
    0x00, 0x00, 0x01, 0x60, // frame length 352
    0,                      // compatible version
    16,                     // bit depth
    40,                     // rice history mult (pb)
    10,                     // rice initial history (mb)
    14,                     // rice parameter limit (kb)
    2,                      // channels
    0x00, 0xFF,             // maximum run 255
    0x00, 0x00, 0x00, 0x00, // maximum frame bytes
    0x00, 0x00, 0x00, 0x00, // average bit rate
    0x00, 0x00, 0xAC, 0x44, // sample rate 44100
};
static_assert(RTPFramesPerPacket == 0x160, "the configuration's frame length is the packet's");

namespace {
// The input buffer is ours for the wrapper's life; the library only borrows it.
void keepBuffer(void *, uint8_t *) {}

uint32_t readBits(const uint8_t *bytes, size_t bit, int count)
{
    uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++bit)
        value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1);
    return value;
}

/// Some senders (PulseAudio's and PipeWire's RAOP sinks) end an uncompressed frame without the
/// end element that the codec library insists on. For a frame that is one uncompressed stereo
/// element of at most one packet's frames, the end element is written behind it (into the
/// zeroed padding when the payload stops there); the new length is returned. Such an element
/// whose samples run past the payload is no frame at all: 0, the packet is dropped (what lies
/// behind the payload in the buffer is an earlier packet's). Anything else is left for the
/// library to judge.
size_t terminateVerbatimFrame(uint8_t *bytes, size_t length, size_t capacity)
{
    constexpr uint32_t kChannelPair = 1, kEnd = 7;
    if (length < 3 || readBits(bytes, 0, 3) != kChannelPair)
        return length;
    const bool hasSize = readBits(bytes, 19, 1) != 0;
    const uint32_t extraBytes = readBits(bytes, 20, 2);
    const bool uncompressed = readBits(bytes, 22, 1) != 0;
    if (!uncompressed || extraBytes != 0 || (hasSize && length < 7))
        return length;
    const uint32_t frames = hasSize ? readBits(bytes, 23, 32) : RTPFramesPerPacket;
    if (frames == 0 || frames > RTPFramesPerPacket)
        return length;
    const size_t endBit = 23 + (hasSize ? 32 : 0) + size_t(frames) * SVSALACWrapper::kChannels * 16;
    if ((endBit + 7) / 8 > length)
        return 0;
    const size_t needed = (endBit + 3 + 7) / 8;
    if (needed > capacity || needed + 1 < length)
        return length; // more follows the element than padding: not a frame of this kind
    if (needed <= length && readBits(bytes, endBit, 3) == kEnd)
        return length;
    for (size_t bit = endBit; bit < endBit + 3; ++bit)
        bytes[bit / 8] |= uint8_t(0x80 >> (bit % 8));
    return std::max(length, needed);
}
} // namespace

namespace {
// One plane of 16-bit samples for a packet, rounded up to the library's alignment.
constexpr size_t kPlaneBytes = (RTPFramesPerPacket * sizeof(int16_t) + 63) / 64 * 64;
constexpr size_t kFrameBytes = kPlaneBytes * SVSALACWrapper::kChannels + AV_INPUT_BUFFER_PADDING_SIZE;
} // namespace

int SVSALACWrapper::_getBuffer(AVCodecContext *context, AVFrame *frame, int flags)
{
    auto *wrapper = static_cast<SVSALACWrapper *>(context->opaque);
    const bool fits = frame->format == AV_SAMPLE_FMT_S16P && frame->ch_layout.nb_channels == int(kChannels) && frame->nb_samples > 0
                      && size_t(frame->nb_samples) <= RTPFramesPerPacket && av_buffer_get_ref_count(wrapper->mFrameBuffer) == 1;
    if (!fits)
        return avcodec_default_get_buffer2(context, frame, flags);
    frame->buf[0] = av_buffer_ref(wrapper->mFrameBuffer);
    if (!frame->buf[0])
        return AVERROR(ENOMEM);
    for (size_t ch = 0; ch < kChannels; ++ch)
        frame->data[ch] = wrapper->mFrameMemory + ch * kPlaneBytes;
    frame->extended_data = frame->data;
    frame->linesize[0] = int(kPlaneBytes);
    return 0;
}

std::unique_ptr<SVSALACWrapper> SVSALACWrapper::wrapper()
{
    std::unique_ptr<SVSALACWrapper> wrapper(new SVSALACWrapper);
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_ALAC);
    if (codec)
        wrapper->mDecoder = avcodec_alloc_context3(codec);
    if (!wrapper->mDecoder) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "SVSALACWrapper failed to init actual decoder");
        return nullptr;
    }
    AVCodecContext *c = wrapper->mDecoder;
    // The library reads the configuration behind the 12 bytes of its atom header (size, "alac",
    // version and flags).
    constexpr int kAtomHeader = 12;
    c->extradata = static_cast<uint8_t *>(av_mallocz(kAtomHeader + kConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata)
        return nullptr;
    c->extradata[3] = uint8_t(kAtomHeader + kConfig.size());
    std::memcpy(c->extradata + 4, "alac", 4);
    std::memcpy(c->extradata + kAtomHeader, kConfig.data(), kConfig.size());
    c->extradata_size = int(kAtomHeader + kConfig.size());
    c->sample_rate = 44100;
    c->thread_count = 1; // decoded on the caller's thread, one packet in, one packet out
    c->thread_type = 0;
    av_channel_layout_default(&c->ch_layout, int(kChannels));
    wrapper->mPacket = av_packet_alloc();
    wrapper->mFrame = av_frame_alloc();
    wrapper->mInput = static_cast<uint8_t *>(av_mallocz(kMaxPacketLength + AV_INPUT_BUFFER_PADDING_SIZE));
    if (wrapper->mInput)
        wrapper->mInputBuffer = av_buffer_create(wrapper->mInput, kMaxPacketLength + AV_INPUT_BUFFER_PADDING_SIZE, keepBuffer, nullptr, 0);
    wrapper->mFrameMemory = static_cast<uint8_t *>(av_mallocz(kFrameBytes));
    if (wrapper->mFrameMemory)
        wrapper->mFrameBuffer = av_buffer_create(wrapper->mFrameMemory, kFrameBytes, keepBuffer, nullptr, 0);
    c->opaque = wrapper.get();
    c->get_buffer2 = _getBuffer;
    if (!wrapper->mPacket || !wrapper->mFrame || !wrapper->mInputBuffer || !wrapper->mFrameBuffer || avcodec_open2(c, codec, nullptr) < 0) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "SVSALACWrapper failed to init actual decoder");
        return nullptr;
    }
    return wrapper;
}

SVSALACWrapper::~SVSALACWrapper()
{
    if (mPacket)
        mPacket->buf = nullptr; // never the packet's to release
    av_packet_free(&mPacket);
    av_frame_free(&mFrame);
    avcodec_free_context(&mDecoder);
    av_buffer_unref(&mInputBuffer);
    av_free(mInput);
    av_buffer_unref(&mFrameBuffer);
    av_free(mFrameMemory);
}

int SVSALACWrapper::decodePacket(size_t length, std::span<int16_t, RTPFramesPerPacket * kChannels> buffer, int *frames)
{
    *frames = 0;
    if (length == 0 || length > kMaxPacketLength)
        return AVERROR_INVALIDDATA;
    // The library reads up to its padding past the data, which must be zero.
    std::memset(mInput + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    length = terminateVerbatimFrame(mInput, length, kMaxPacketLength);
    if (length == 0)
        return AVERROR_INVALIDDATA;
    if (av_buffer_get_ref_count(mInputBuffer) > 1)
        avcodec_flush_buffers(mDecoder); // it still holds the last packet: let go before overwriting
    mPacket->buf = mInputBuffer;
    mPacket->data = mInput;
    mPacket->size = int(length);
    int status = avcodec_send_packet(mDecoder, mPacket);
    if (status < 0)
        return status;
    size_t written = 0;
    for (;;) {
        status = avcodec_receive_frame(mDecoder, mFrame);
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
            break;
        if (status < 0)
            return status;
        const AVFrame &f = *mFrame;
        if (f.ch_layout.nb_channels != int(kChannels) || (f.format != AV_SAMPLE_FMT_S16P && f.format != AV_SAMPLE_FMT_S16)) {
            av_frame_unref(mFrame);
            return AVERROR_INVALIDDATA;
        }
        // Whatever the packet says, one packet's frames at the most.
        const size_t take = std::min(size_t(std::max(f.nb_samples, 0)), RTPFramesPerPacket - written);
        for (size_t i = 0; i < take; ++i)
            for (size_t ch = 0; ch < kChannels; ++ch)
                buffer[(written + i) * kChannels + ch] = f.format == AV_SAMPLE_FMT_S16P
                                                             ? reinterpret_cast<const int16_t *>(f.extended_data[ch])[i]
                                                             : reinterpret_cast<const int16_t *>(f.data[0])[i * kChannels + ch];
        written += take;
        av_frame_unref(mFrame);
    }
    *frames = int(written);
    return 0;
}
