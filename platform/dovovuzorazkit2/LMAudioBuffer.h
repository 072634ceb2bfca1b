#pragma once
/// One block of audio passed through the graph: up to eight channels of 32-bit float samples,
/// held per channel (deinterleaved), with a frame count, a sample rate and the graph sample time
/// of its first frame. Buffers are shared (`std::shared_ptr`) and must not be changed once they
/// have been written on: every reader of a node's output sees the same buffer.

#include <atomic>
#include <cstdint>
#include <memory>

class LMAudioBuffer
{
public:
    static constexpr uint32_t kMaxChannels = 8;

    /// An empty buffer with no memory.
    LMAudioBuffer() = default;
    /// A buffer owning room for `channels` x `capacityFrames` samples, zero frames long.
    LMAudioBuffer(uint32_t channels, uint32_t capacityFrames, double rate);
    ~LMAudioBuffer();
    LMAudioBuffer(const LMAudioBuffer &) = delete;
    LMAudioBuffer &operator=(const LMAudioBuffer &) = delete;

    /// Wraps separate channel arrays of `frames` samples each. With `takeOwnership` the memory
    /// must come from allocateMemoryForChannels and is freed with the buffer; otherwise it must
    /// outlive the buffer.
    static std::shared_ptr<LMAudioBuffer> bufferWithDeinterleavedFloats(float **channels, uint32_t channelCount,
                                                                        uint32_t frames, double rate,
                                                                        bool takeOwnership);
    /// Room for `channels` arrays of `frames` floats (zeroed) in one block; the answer is the
    /// array of channel pointers. Free with freeMemory or hand to bufferWithDeinterleavedFloats.
    static float **allocateMemoryForChannels(uint32_t channels, uint32_t frames);
    static void freeMemory(float **memory);

    uint32_t frames() const { return m_frames; }
    uint32_t channels() const { return m_channels; }
    double rate() const { return m_rate; }
    int64_t sampleTime() const { return m_sampleTime; }
    uint32_t capacityFrames() const { return m_capacityFrames; }
    uint32_t capacityChannels() const { return m_capacityChannels; }

    /// The channel arrays.
    float *const *deinterleavedFrames() { return m_pointers; }
    const float *const *deinterleavedFrames() const { return m_pointers; }
    float *channel(uint32_t index) { return m_pointers[index]; }
    const float *channel(uint32_t index) const { return m_pointers[index]; }

    /// The samples interleaved (frame by frame), made on first use; safe to call from several
    /// threads at once on a buffer that is no longer being written.
    const float *interleavedFrames();

    /// Changes the channel count in place: mono to more channels repeats the channel, more to
    /// mono averages them, other changes fold channels onto the first ones. Answers false when
    /// the buffer cannot hold that many channels.
    bool convertToChannels(uint32_t channels);

    // Writers (the buffer's producer) only.
    /// Makes room for `channels` x `frames` without keeping the samples; allocates only when the
    /// present room is too small. Sets the channel and frame counts.
    void reset(uint32_t channels, uint32_t frames, double rate, int64_t sampleTime = 0);
    void setFrames(uint32_t frames);
    void setRate(double rate) { m_rate = rate; }
    void setSampleTime(int64_t sampleTime) { m_sampleTime = sampleTime; }
    /// Zeroes every sample of the frames in use.
    void silence();
    /// Copies another buffer's shape and samples (reset then copy).
    void copyFrom(const LMAudioBuffer &other);

private:
    void release();
    void invalidateInterleaved() { m_interleavedState.store(0, std::memory_order_release); }

    float *m_pointers[kMaxChannels] = {};
    uint32_t m_channels = 0;
    uint32_t m_frames = 0;
    uint32_t m_capacityChannels = 0;
    uint32_t m_capacityFrames = 0;
    double m_rate = 0;
    int64_t m_sampleTime = 0;

    // Owned storage: either our own block or a block from allocateMemoryForChannels.
    std::unique_ptr<float[]> m_storage;
    float **m_adopted = nullptr;

    std::unique_ptr<float[]> m_interleaved;
    uint32_t m_interleavedCapacity = 0;
    // 0: not made, 1: being made, 2: ready.
    std::atomic<int> m_interleavedState{0};
};
