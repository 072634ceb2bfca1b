#include "dovovuzorazkit2/LMAudioBufferPool.h"

#include "foundation/HandOff.h"

#include <atomic>

void LMAudioBufferPool::prepare(uint32_t channels, uint32_t frames, double rate, size_t count)
{
    m_channels = std::max(m_channels, channels);
    m_frames = std::max(m_frames, frames);
    for (auto &buffer : m_buffers) {
        if (buffer.use_count() == 1 &&
            (buffer->capacityChannels() < m_channels || buffer->capacityFrames() < m_frames))
            buffer->reset(m_channels, m_frames, rate);
    }
    while (m_buffers.size() < count) {
        auto buffer = std::make_shared<LMAudioBuffer>(m_channels, m_frames, rate);
        buffer->reset(m_channels, m_frames, rate);
        m_buffers.push_back(std::move(buffer));
    }
    m_buffers.reserve(count * 4);
}

std::shared_ptr<LMAudioBuffer> LMAudioBufferPool::obtain(uint32_t channels, uint32_t frames, double rate,
                                                         int64_t sampleTime)
{
    const size_t count = m_buffers.size();
    for (size_t i = 0; i < count; ++i) {
        const size_t index = (m_next + i) % count;
        auto &buffer = m_buffers[index];
        // The pool's own reference is the only one left: every reader has released it. The
        // release of the last reader is an acq_rel decrement; the fence makes its reads of the
        // samples happen before our writes.
        if (buffer.use_count() == 1) {
            std::atomic_thread_fence(std::memory_order_acquire);
            // ThreadSanitizer does not follow the fence: a reader on another thread announces
            // its release on the buffer's address (foundation::tsanRelease).
            foundation::tsanAcquire(buffer.get());
            m_next = (index + 1) % count;
            buffer->reset(channels, frames, rate, sampleTime);
            return buffer;
        }
    }
    // A reader holds every buffer: grow (the only allocation here, and only under backlog).
    auto buffer = std::make_shared<LMAudioBuffer>(std::max(channels, m_channels), std::max(frames, m_frames), rate);
    buffer->reset(channels, frames, rate, sampleTime);
    m_buffers.push_back(buffer);
    return buffer;
}
