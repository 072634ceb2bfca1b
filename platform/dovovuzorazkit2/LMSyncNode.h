#pragma once
/// Delays its input by a set time so that one output sounds together with others of longer
/// latency. The delay (milliseconds) becomes a whole number of frames at the graph's rate:
/// round(delay x rate / 1000). A change of delay while audio flows cross-fades from the old to
/// the new position over `step` milliseconds, so the jump does not click; a change that comes
/// during such a fade waits for it to end.

#include "dovovuzorazkit2/LMInOutAudioNode.h"

#include <atomic>
#include <memory>

class LMSyncNode : public LMInOutAudioNode
{
public:
    /// `maxDelay` and `step` in milliseconds (e.g. 3000.0 and 20.0).
    LMSyncNode(double maxDelay, double step);

    double maxDelay() const { return m_maxDelay; }
    double step() const { return m_step; }
    double delay() const { return m_delay.load(std::memory_order_relaxed); }
    /// Milliseconds, clamped to 0..maxDelay; a value that is not finite is ignored.
    void setDelay(double milliseconds);

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

protected:
    void prepareForRendering(double rate, uint32_t framesPerCycle) override;

private:
    static constexpr uint32_t kChannels = 2;
    uint32_t framesForDelay(double milliseconds, double rate) const;

    const double m_maxDelay;
    const double m_step;
    std::atomic<double> m_delay{0};

    // Made off the render thread for the prepared rate.
    std::unique_ptr<float[]> m_line;
    uint32_t m_lineFrames = 0;
    double m_lineRate = 0;
    // Render thread.
    uint64_t m_written = 0;
    uint32_t m_currentDelay = 0;
    uint32_t m_fadeFrom = 0;
    uint32_t m_fadeLeft = 0;
    uint32_t m_fadeLength = 0;
};
