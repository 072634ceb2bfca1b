/*
 * Allocates the sample blocks once, at construction, and, when asked, lays the channel pointers
 * over a second block of the same size.
 */
#include "Shared/KSAUScratchBuffer.h"

#include "foundation/Assert.h"

#include <limits>

std::shared_ptr<KSAUScratchBuffer> KSAUScratchBuffer::initWithFrames(int64_t frames, int64_t channels, double rate,
                                                                     bool allocateChannelSamples)
{
    return std::shared_ptr<KSAUScratchBuffer>(new KSAUScratchBuffer(frames, channels, rate, allocateChannelSamples));
}

KSAUScratchBuffer::KSAUScratchBuffer(int64_t frames, int64_t channels, double rate, bool allocateChannelSamples)
    : m_frames(frames), m_channels(channels), m_rate(rate), m_ownsChannelSamples(allocateChannelSamples)
{
    // Checked before the next line divides by channels, and so that the casts to size_t below keep
    // their values.
    FN_PARAMETER_ASSERT(frames > 0 && channels > 0);
    FN_PARAMETER_ASSERT(frames <= std::numeric_limits<int64_t>::max() / channels);
    const size_t count = size_t(frames) * size_t(channels);
    // new T[n] without () leaves the floats uninitialised: clearing megabytes nobody reads first
    // would only cost time.
    m_interleaved.reset(new float[count]);
    m_channelPointers.reset(new float *[size_t(channels)]());
    if (allocateChannelSamples) {
        m_channelStorage.reset(new float[count]);
        // Channels lie end to end: with 512 frames, channel 1 starts at float 512 and channel 2 at
        // float 1024.
        for (int64_t c = 0; c < channels; ++c)
            m_channelPointers[size_t(c)] = m_channelStorage.get() + size_t(c) * size_t(frames);
    }
}
