#pragma once
/// Gain with overdrive: every sample is multiplied by gain x overdrive. Overdrive (at least 1.0)
/// pushes the level beyond full scale; while it is above 1.0 a soft limiter keeps the peaks
/// within full scale instead of clipping them hard. Changes glide across one buffer so that they
/// do not click. A bypassed node passes its input unchanged.

#include "dovovuzorazkit2/LMInOutAudioNode.h"

#include <atomic>

class LMGainEffectsNode2 : public LMInOutAudioNode
{
public:
    LMGainEffectsNode2() = default;

    float gain() const { return m_gain.load(std::memory_order_relaxed); }
    /// Not below 0; a value that is not finite is ignored.
    void setGain(float gain);
    static constexpr float kMaximumOverdrive = 16.0f;

    float overdrive() const { return m_overdrive.load(std::memory_order_relaxed); }
    /// At least 1.0, at most kMaximumOverdrive; a value that is not finite is ignored.
    void setOverdrive(float overdrive);
    bool bypassed() const { return m_bypassed.load(std::memory_order_relaxed); }
    void setBypassed(bool bypassed) { m_bypassed.store(bypassed, std::memory_order_relaxed); }

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

private:
    std::atomic<float> m_gain{1.0f};
    std::atomic<float> m_overdrive{1.0f};
    std::atomic<bool> m_bypassed{false};
    // Render thread: the factor the last buffer ended with.
    float m_current = -1.0f;
};
