#pragma once
/// A gain applied to audio a cycle at a time: when it changes, it moves over the cycle in equal
/// steps, frame by frame, and ends the cycle on the new value, so that no step is heard. The
/// first cycle (and the first after `reset`) starts at its target. Render thread: no allocation,
/// no lock.

#include <cstddef>
#include <cstdint>

class LMGainRamp
{
public:
    /// Forgets the gain last played: the next cycle starts at its target.
    void reset() { m_current = -1.0f; }

    /// Begins a cycle of `frames` frames that ends on `target` (0..1).
    void beginCycle(float target, uint32_t frames)
    {
        m_from = m_current < 0 ? target : m_current;
        m_target = target;
        m_step = frames ? (target - m_from) / float(frames) : 0.0f;
        m_current = target;
    }

    /// The gain of the cycle's frame `frame` (from 0); the cycle's last frame has the target.
    float gainAt(uint32_t frame) const { return m_from == m_target ? m_target : m_from + m_step * float(frame + 1); }

    /// Multiplies the cycle's first `frames` interleaved frames of `channels` samples in place.
    void apply(float *interleaved, uint32_t channels, uint32_t frames) const
    {
        if (m_from == m_target && m_target == 1.0f)
            return;
        for (uint32_t i = 0; i < frames; ++i) {
            const float g = gainAt(i);
            for (uint32_t c = 0; c < channels; ++c)
                interleaved[std::size_t(i) * channels + c] *= g;
        }
    }

private:
    float m_current = -1.0f;
    float m_from = 1.0f;
    float m_target = 1.0f;
    float m_step = 0.0f;
};
