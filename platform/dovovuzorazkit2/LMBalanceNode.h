#pragma once
/// Left-right balance of a stereo signal: -1.0 plays the left channel only, 0 both at full level,
/// 1.0 the right channel only; the side away from the balance is attenuated linearly
/// (balance 0.5 halves the left channel). With parameter smoothing, a change glides across one
/// buffer instead of jumping. Mono buffers pass unchanged.

#include "dovovuzorazkit2/LMInOutAudioNode.h"

#include <atomic>

class LMBalanceNode : public LMInOutAudioNode
{
public:
    LMBalanceNode() = default;

    float balance() const { return m_balance.load(std::memory_order_relaxed); }
    /// Clamped to -1..1; a value that is not finite is ignored.
    void setBalance(float balance);
    bool parameterSmoothing() const { return m_smoothing.load(std::memory_order_relaxed); }
    void setParameterSmoothing(bool smoothing) { m_smoothing.store(smoothing, std::memory_order_relaxed); }

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

private:
    std::atomic<float> m_balance{0.0f};
    std::atomic<bool> m_smoothing{false};
    float m_current = 0.0f; // render thread
};
