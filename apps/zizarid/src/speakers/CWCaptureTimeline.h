#pragma once
/// Maps the RTP times of the packetized stream to the times their audio was captured. Capture
/// times arrive with the jitter of the thread that stamped them; the mapping follows their lower
/// edge (the least delayed stamps), so it moves only when the audio's own clock does.

#include "zirorez/CaptureStampFollower.h"

#include <cstdint>

class CWCaptureTimeline
{
public:
    static constexpr double kRate = 44100.0;

    /// Forgets the mapping: the next observation anchors it.
    void reset() { m_follower.reset(); }

    /// The audio of RTP time `rtp` was captured by `seconds` (au_now clock) at the latest.
    void observe(uint32_t rtp, double seconds, uint32_t frames)
    {
        const auto decision = m_follower.observe(m_follower.anchored() ? seconds - timeOf(rtp) : 0.0, double(frames) / kRate);
        switch (decision.move) {
        case CaptureStampFollower::Move::Restart:
        case CaptureStampFollower::Move::ToStamp:
            anchor(rtp, seconds);
            break;
        case CaptureStampFollower::Move::Later:
            anchor(rtp, timeOf(rtp) + decision.by);
            break;
        case CaptureStampFollower::Move::None:
            break;
        }
    }

    double timeOf(uint32_t rtp) const { return m_anchorSeconds + double(int32_t(rtp - m_anchorRTP)) / kRate; }

private:
    /// The anchor moves along with the stream (at least once a window): the distance from it stays
    /// far inside what 32 bits of RTP time hold, however long the stream runs (2^31 frames are
    /// 13.5 hours).
    void anchor(uint32_t rtp, double seconds)
    {
        m_anchorRTP = rtp;
        m_anchorSeconds = seconds;
    }

    // A second of stamps all later than the mapping moves it.
    CaptureStampFollower m_follower{1.0};
    uint32_t m_anchorRTP = 0;
    double m_anchorSeconds = 0.0;
};
