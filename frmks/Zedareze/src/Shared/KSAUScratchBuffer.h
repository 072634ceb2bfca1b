#pragma once
/// Sample storage for blocks that cross between processes: one interleaved block and, when asked
/// for, one block per channel. Made outside the audio path and reused while its shape fits;
/// its storage is not cleared.

#include <cstdint>
#include <memory>

class KSAUScratchBuffer
{
public:
    /// Frames and channels are at least 1. Without per-channel storage the channel pointers are
    /// null, for the owner to point at its own buffers.
    static std::shared_ptr<KSAUScratchBuffer> initWithFrames(int64_t frames, int64_t channels, double rate,
                                                             bool allocateChannelSamples);

    int64_t frames() const { return m_frames; }
    int64_t channels() const { return m_channels; }
    double rate() const { return m_rate; }
    bool ownsChannelSamples() const { return m_ownsChannelSamples; }
    /// frames x channels floats.
    float *interleavedSamples() const { return m_interleaved.get(); }
    /// `channels` pointers, each to `frames` floats when the buffer owns them.
    float **deinterleavedSamples() const { return m_channelPointers.get(); }

private:
    KSAUScratchBuffer(int64_t frames, int64_t channels, double rate, bool allocateChannelSamples);

    int64_t m_frames;
    int64_t m_channels;
    double m_rate;
    bool m_ownsChannelSamples;
    std::unique_ptr<float[]> m_interleaved;
    std::unique_ptr<float[]> m_channelStorage;
    std::unique_ptr<float *[]> m_channelPointers;
};
