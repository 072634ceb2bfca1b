/*
 * Keeps audio samples per channel in a block of its own, in an adopted block or in arrays borrowed
 * from the caller, and reaches them through one table of channel pointers whichever it is. Shaping
 * the buffer reuses the present room where it can and moves to a new block of its own otherwise.
 * An interleaved copy is made at the first request and marked stale by the writing methods here,
 * so writers must be done before readers ask for it.
 */
#include "dovovuzorazkit2/LMAudioBuffer.h"

#include "foundation/Assert.h"
#include "virirez/FNTFA.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
constexpr size_t kAlignment = 64;

// Rounds up to whole groups of 16 floats (64 bytes), so that channels laid end to end start at
// multiples of 64 bytes from the block's start: 17 becomes (17 + 15) / 16 * 16 = 32.
size_t alignedFloats(size_t count)
{
    const size_t perLine = kAlignment / sizeof(float);
    return (count + perLine - 1) / perLine * perLine;
}
} // namespace

LMAudioBuffer::LMAudioBuffer(uint32_t channels, uint32_t capacityFrames, double rate)
{
    reset(channels, capacityFrames, rate);
    // reset has set the frame count to the full capacity; a new buffer has the room but no frames
    // yet.
    m_frames = 0;
}

LMAudioBuffer::~LMAudioBuffer()
{
    release();
}

// The channel pointers and capacities keep their old values, so a caller that goes on using the
// buffer must reset it next.
void LMAudioBuffer::release()
{
    if (m_adopted) {
        freeMemory(m_adopted);
        m_adopted = nullptr;
    }
    m_storage.reset();
}

// For 2 channels of 480 frames with 8-byte pointers the table needs 4 floats, rounded to 16, and
// each channel 480. That makes (16 + 960) * 4 = 3904 bytes, with the channels at floats 16 and
// 496. Answers null when the allocator has no memory.
float **LMAudioBuffer::allocateMemoryForChannels(uint32_t channels, uint32_t frames)
{
    FN_PARAMETER_ASSERT(channels > 0 && channels <= kMaxChannels);
    // One block from the real-time allocator (callers make these on audio threads): the pointer
    // table, then each channel.
    const size_t table = alignedFloats((channels * sizeof(float *) + sizeof(float) - 1) / sizeof(float));
    const size_t perChannel = alignedFloats(std::max<uint32_t>(frames, 1));
    const size_t total = (table + perChannel * channels) * sizeof(float);
    void *block = TFA_malloc(total);
    if (!block)
        return nullptr;
    std::memset(block, 0, total);
    float **pointers = static_cast<float **>(block);
    float *data = static_cast<float *>(block) + table;
    for (uint32_t c = 0; c < channels; ++c)
        pointers[c] = data + perChannel * c;
    return pointers;
}

void LMAudioBuffer::freeMemory(float **memory)
{
    // The pointer table sits at the start of the block, so this frees the channels too.
    TFA_free(memory);
}

std::shared_ptr<LMAudioBuffer> LMAudioBuffer::bufferWithDeinterleavedFloats(float **channels, uint32_t channelCount,
                                                                            uint32_t frames, double rate,
                                                                            bool takeOwnership)
{
    FN_PARAMETER_ASSERT(channels != nullptr);
    FN_PARAMETER_ASSERT(channelCount > 0 && channelCount <= kMaxChannels);
    auto buffer = std::make_shared<LMAudioBuffer>();
    for (uint32_t c = 0; c < channelCount; ++c)
        buffer->m_pointers[c] = channels[c];
    buffer->m_channels = buffer->m_capacityChannels = channelCount;
    buffer->m_frames = buffer->m_capacityFrames = frames;
    buffer->m_rate = rate;
    if (takeOwnership)
        buffer->m_adopted = channels;
    return buffer;
}

void LMAudioBuffer::reset(uint32_t channels, uint32_t frames, double rate, int64_t sampleTime)
{
    FN_PARAMETER_ASSERT(channels > 0 && channels <= kMaxChannels);
    // A buffer that borrows its arrays has neither storage nor an adopted block. The last
    // condition therefore gives it memory of its own even when the size would fit, and the
    // caller's arrays are left alone.
    if (channels > m_capacityChannels || frames > m_capacityFrames || (!m_storage && !m_adopted)) {
        release();
        // Neither dimension shrinks: a 2 x 512 buffer asked for 4 x 256 gets room for 4 x 512.
        const uint32_t capChannels = std::max(channels, m_capacityChannels);
        const uint32_t capFrames = std::max(frames, m_capacityFrames);
        const size_t perChannel = alignedFloats(std::max<uint32_t>(capFrames, 1));
        m_storage.reset(new float[perChannel * capChannels]());
        for (uint32_t c = 0; c < kMaxChannels; ++c)
            m_pointers[c] = c < capChannels ? m_storage.get() + perChannel * c : nullptr;
        m_capacityChannels = capChannels;
        m_capacityFrames = capFrames;
    }
    m_channels = channels;
    m_frames = frames;
    m_rate = rate;
    m_sampleTime = sampleTime;
    invalidateInterleaved();
}

void LMAudioBuffer::setFrames(uint32_t frames)
{
    FN_PARAMETER_ASSERT(frames <= m_capacityFrames);
    m_frames = frames;
    invalidateInterleaved();
}

void LMAudioBuffer::silence()
{
    for (uint32_t c = 0; c < m_channels; ++c)
        std::memset(m_pointers[c], 0, size_t(m_frames) * sizeof(float));
    invalidateInterleaved();
}

void LMAudioBuffer::copyFrom(const LMAudioBuffer &other)
{
    reset(other.m_channels, other.m_frames, other.m_rate, other.m_sampleTime);
    for (uint32_t c = 0; c < m_channels; ++c)
        std::memcpy(m_pointers[c], other.m_pointers[c], size_t(m_frames) * sizeof(float));
}

const float *LMAudioBuffer::interleavedFrames()
{
    int state = m_interleavedState.load(std::memory_order_acquire);
    if (state == 2)
        return m_interleaved.get();
    int expected = 0;
    // One thread wins the step from 0 to 1 and makes the copy; a thread that loses it falls
    // through to the wait below, which ends at once if the copy is already there.
    if (m_interleavedState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        const size_t needed = size_t(m_capacityFrames) * std::max(m_capacityChannels, m_channels);
        if (!m_interleaved || m_interleavedCapacity < needed) {
            m_interleaved.reset(new float[std::max<size_t>(needed, 1)]);
            m_interleavedCapacity = uint32_t(needed);
        }
        float *out = m_interleaved.get();
        const uint32_t channels = m_channels;
        for (uint32_t i = 0; i < m_frames; ++i)
            for (uint32_t c = 0; c < channels; ++c)
                out[size_t(i) * channels + c] = m_pointers[c][i];
        m_interleavedState.store(2, std::memory_order_release);
        return out;
    }
    // Another reader is making it: the samples do not change, so wait for that copy.
    while (m_interleavedState.load(std::memory_order_acquire) != 2)
        std::this_thread::yield();
    return m_interleaved.get();
}

bool LMAudioBuffer::convertToChannels(uint32_t channels)
{
    if (channels == 0 || channels > kMaxChannels)
        return false;
    if (channels == m_channels)
        return true;
    if (channels > m_capacityChannels) {
        // Wrapped or pooled buffers keep their memory; grow into a fresh block of our own.
        const uint32_t oldChannels = m_channels;
        // The samples are set aside first, because release may free the arrays they are in and
        // reset does not carry them over.
        float **copy = allocateMemoryForChannels(oldChannels, std::max<uint32_t>(m_frames, 1));
        if (!copy)
            return false;
        for (uint32_t c = 0; c < oldChannels; ++c)
            std::memcpy(copy[c], m_pointers[c], size_t(m_frames) * sizeof(float));
        const uint32_t frames = m_frames;
        release();
        m_capacityChannels = 0;
        m_capacityFrames = 0;
        reset(channels, frames, m_rate, m_sampleTime);
        for (uint32_t c = 0; c < oldChannels; ++c)
            std::memcpy(m_pointers[c], copy[c], size_t(frames) * sizeof(float));
        freeMemory(copy);
        // reset has set the new count, but just the old channels hold samples; the code below must
        // start from those.
        m_channels = oldChannels;
    }
    const uint32_t from = m_channels;
    if (channels > from) {
        // Repeats the original channels in turn: from 2 to 5 the new ones copy 0, 1 and 0.
        for (uint32_t c = from; c < channels; ++c)
            std::memcpy(m_pointers[c], m_pointers[c % from], size_t(m_frames) * sizeof(float));
    } else if (channels == 1) {
        float *out = m_pointers[0];
        const float scale = 1.0f / float(from);
        for (uint32_t i = 0; i < m_frames; ++i) {
            float sum = 0;
            for (uint32_t c = 0; c < from; ++c)
                sum += m_pointers[c][i];
            out[i] = sum * scale;
        }
    } else {
        // Fold channel k onto k mod n, averaging what lands on each.
        for (uint32_t target = 0; target < channels; ++target) {
            uint32_t count = 1;
            // From 5 channels to 2, channel 0 collects 2 and 4 and is scaled by 1/3, channel 1
            // collects 3 and is scaled by 1/2. The channels read lie above the targets, so none
            // has been overwritten yet.
            for (uint32_t c = target + channels; c < from; c += channels) {
                float *out = m_pointers[target];
                const float *in = m_pointers[c];
                for (uint32_t i = 0; i < m_frames; ++i)
                    out[i] += in[i];
                ++count;
            }
            if (count > 1) {
                const float scale = 1.0f / float(count);
                for (uint32_t i = 0; i < m_frames; ++i)
                    m_pointers[target][i] *= scale;
            }
        }
    }
    m_channels = channels;
    invalidateInterleaved();
    return true;
}
