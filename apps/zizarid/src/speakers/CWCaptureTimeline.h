#pragma once
/// Maps the RTP times of the packetized stream to the times their audio was captured. Capture
/// times arrive with the jitter of the thread that stamped them; the mapping follows their lower
/// edge (the least delayed stamps), so it moves only when the audio's own clock does.

#include <cmath>
#include <cstdint>
#include <limits>

class CWCaptureTimeline
{
public:
    static constexpr double kRate = 44100.0;

    /// Forgets the mapping: the next observation anchors it.
    void reset() { m_anchored = false; }

    /// The audio of RTP time `rtp` was captured by `seconds` (au_now clock) at the latest.
    void observe(uint32_t rtp, double seconds, uint32_t frames)
    {
        const double excess = m_anchored ? seconds - timeOf(rtp) : 0.0;
        if (!m_anchored || std::fabs(excess) > kReanchorSeconds) {
            m_anchored = true;
            anchor(rtp, seconds);
            m_windowMinimum = std::numeric_limits<double>::infinity();
            m_windowFrames = 0;
            return;
        }
        if (excess < 0.0) {
            // Audio captured earlier than the mapping says: the mapping was late.
            anchor(rtp, seconds);
            return;
        }
        // Later than the mapping: jitter, unless every stamp of a whole window is later (the
        // capture clock runs faster than ours); then follow by the smallest delay seen.
        m_windowMinimum = std::min(m_windowMinimum, excess);
        m_windowFrames += frames;
        if (m_windowFrames >= kWindowFrames) {
            anchor(rtp, timeOf(rtp) + m_windowMinimum);
            m_windowMinimum = std::numeric_limits<double>::infinity();
            m_windowFrames = 0;
        }
    }

    double timeOf(uint32_t rtp) const { return m_anchorSeconds + double(int32_t(rtp - m_anchorRTP)) / kRate; }

private:
    static constexpr double kReanchorSeconds = 1.0;
    static constexpr uint32_t kWindowFrames = 44100;

    /// The anchor moves along with the stream (at least once a window): the distance from it stays
    /// far inside what 32 bits of RTP time hold, however long the stream runs (2^31 frames are
    /// 13.5 hours).
    void anchor(uint32_t rtp, double seconds)
    {
        m_anchorRTP = rtp;
        m_anchorSeconds = seconds;
    }

    bool m_anchored = false;
    uint32_t m_anchorRTP = 0;
    double m_anchorSeconds = 0.0;
    double m_windowMinimum = std::numeric_limits<double>::infinity();
    uint32_t m_windowFrames = 0;
};
