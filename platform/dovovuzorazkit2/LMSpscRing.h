#pragma once
/// A lock-free ring of interleaved float frames between exactly one writer thread and one reader
/// thread (the render thread and a sound-server thread). Neither side ever blocks or allocates
/// once it is made. The reader may also throw frames away (to bound latency when the writer runs
/// ahead); the writer never does, so each side only ever moves its own index.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

class LMSpscRing
{
public:
    LMSpscRing(uint32_t channels, uint32_t capacityFrames)
        : m_channels(channels), m_capacity(roundUp(capacityFrames)),
          m_data(new float[size_t(m_capacity) * channels]())
    {}

    uint32_t channels() const { return m_channels; }
    uint32_t capacityFrames() const { return m_capacity; }

    /// Frames that the reader can take now.
    uint32_t readable() const
    {
        return uint32_t(m_write.load(std::memory_order_acquire) - m_read.load(std::memory_order_acquire));
    }
    /// Frames that the writer can add now.
    uint32_t writable() const { return m_capacity - readable(); }
    /// Frames ever added, and ever taken (read or thrown away): a frame's place in the stream.
    uint64_t writePosition() const { return m_write.load(std::memory_order_acquire); }
    uint64_t readPosition() const { return m_read.load(std::memory_order_acquire); }

    /// Writer: adds up to `frames` interleaved frames; answers how many fit.
    uint32_t write(const float *interleaved, uint32_t frames)
    {
        const uint64_t w = m_write.load(std::memory_order_relaxed);
        const uint64_t r = m_read.load(std::memory_order_acquire);
        const uint32_t n = std::min<uint32_t>(frames, m_capacity - uint32_t(w - r));
        pieces(w, n, [&](float *dst, uint32_t offset, uint32_t count) {
            std::memcpy(dst, interleaved + size_t(offset) * m_channels, size_t(count) * m_channels * sizeof(float));
        });
        m_write.store(w + n, std::memory_order_release);
        return n;
    }

    /// Writer: adds `frames` frames of silence; answers how many fit.
    uint32_t writeSilence(uint32_t frames)
    {
        const uint64_t w = m_write.load(std::memory_order_relaxed);
        const uint64_t r = m_read.load(std::memory_order_acquire);
        const uint32_t n = std::min<uint32_t>(frames, m_capacity - uint32_t(w - r));
        pieces(w, n, [&](float *dst, uint32_t, uint32_t count) {
            std::memset(dst, 0, size_t(count) * m_channels * sizeof(float));
        });
        m_write.store(w + n, std::memory_order_release);
        return n;
    }

    /// Reader: takes up to `frames` interleaved frames; answers how many were there.
    uint32_t read(float *interleaved, uint32_t frames)
    {
        const uint64_t r = m_read.load(std::memory_order_relaxed);
        const uint64_t w = m_write.load(std::memory_order_acquire);
        const uint32_t n = std::min<uint32_t>(frames, uint32_t(w - r));
        pieces(r, n, [&](const float *src, uint32_t offset, uint32_t count) {
            std::memcpy(interleaved + size_t(offset) * m_channels, src, size_t(count) * m_channels * sizeof(float));
        });
        m_read.store(r + n, std::memory_order_release);
        return n;
    }

    /// Reader: takes up to `frames` frames into separate channel arrays (`channelCount` of them;
    /// extra output channels repeat the ring's last channel). Answers how many were there.
    uint32_t readPlanar(float *const *planar, uint32_t channelCount, uint32_t frames)
    {
        const uint64_t r = m_read.load(std::memory_order_relaxed);
        const uint64_t w = m_write.load(std::memory_order_acquire);
        const uint32_t n = std::min<uint32_t>(frames, uint32_t(w - r));
        pieces(r, n, [&](const float *src, uint32_t offset, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i)
                for (uint32_t c = 0; c < channelCount; ++c)
                    planar[c][offset + i] = src[size_t(i) * m_channels + std::min(c, m_channels - 1)];
        });
        m_read.store(r + n, std::memory_order_release);
        return n;
    }

    /// Reader: throws away up to `frames` of the oldest frames; answers how many.
    uint32_t skip(uint32_t frames)
    {
        const uint64_t r = m_read.load(std::memory_order_relaxed);
        const uint64_t w = m_write.load(std::memory_order_acquire);
        const uint32_t n = std::min<uint32_t>(frames, uint32_t(w - r));
        m_read.store(r + n, std::memory_order_release);
        return n;
    }

private:
    static uint32_t roundUp(uint32_t n)
    {
        uint32_t p = 1;
        while (p < n)
            p <<= 1;
        return p;
    }

    /// Calls f(ring memory, offset in the caller's frames, count) for the one or two pieces
    /// that `frames` frames from `position` occupy in the ring.
    template<typename F>
    void pieces(uint64_t position, uint32_t frames, F &&f)
    {
        const uint32_t start = uint32_t(position & (m_capacity - 1));
        const uint32_t first = std::min(frames, m_capacity - start);
        if (first)
            f(m_data.get() + size_t(start) * m_channels, 0, first);
        if (frames > first)
            f(m_data.get(), first, frames - first);
    }

    const uint32_t m_channels;
    const uint32_t m_capacity;
    std::unique_ptr<float[]> m_data;
    alignas(64) std::atomic<uint64_t> m_write{0};
    alignas(64) std::atomic<uint64_t> m_read{0};
};
