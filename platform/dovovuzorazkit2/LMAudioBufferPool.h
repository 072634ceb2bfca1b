#pragma once
/// Buffers that one node hands downstream, reused once every reader has let go of them. Only the
/// render thread takes buffers from a pool; memory is made beforehand (`prepare`, off the render
/// thread). A pool grows on the render thread only when readers keep more buffers than it holds
/// (a consumer that fell behind), which steady operation never does.

#include "dovovuzorazkit2/LMAudioBuffer.h"

#include <memory>
#include <vector>

class LMAudioBufferPool
{
public:
    static constexpr size_t kDefaultCount = 8;

    /// Makes `count` buffers of `channels` x `frames` (existing buffers grow when too small).
    void prepare(uint32_t channels, uint32_t frames, double rate, size_t count = kDefaultCount);

    /// A buffer no reader holds, shaped to `channels` x `frames`.
    std::shared_ptr<LMAudioBuffer> obtain(uint32_t channels, uint32_t frames, double rate, int64_t sampleTime);

    size_t size() const { return m_buffers.size(); }

private:
    std::vector<std::shared_ptr<LMAudioBuffer>> m_buffers;
    size_t m_next = 0;
    uint32_t m_channels = 2;
    uint32_t m_frames = 0;
};
