#pragma once
/// How a line from a capture's frame count to host time follows the capture's time stamps.
/// Stamps arrive with the jitter of the thread that made them, so the line goes through their
/// lower edge (the least delayed ones): a stamp earlier than the line moves it there at once; when
/// every stamp of a whole window comes later (the capture's clock runs slower than the host's, or
/// frames were lost), the line moves later by the least of those delays, once that is past the
/// caller's tolerance. A stamp more than `restartBeyond` off either way starts the line afresh.
///
/// The caller keeps the line; this says how to move it. Allocates nothing: for real-time threads.

#include <cmath>
#include <cstdint>
#include <limits>

class CaptureStampFollower
{
public:
    enum class Move {
        None,     ///< the line stays
        Restart,  ///< the line starts afresh through this stamp
        ToStamp,  ///< the line moves through this stamp (it came earlier than the line)
        Later,    ///< the line moves later by `by` seconds
    };
    struct Decision
    {
        Move move = Move::None;
        double by = 0.0;
    };

    /// `windowFrames`: how many frames of stamps must all come late before the line follows them;
    /// `tolerance`: seconds the line may lag the stamps' lower edge before it moves (0: always).
    explicit CaptureStampFollower(uint64_t windowFrames, double tolerance = 0.0, double restartBeyond = 1.0)
        : m_windowFrames(windowFrames), m_tolerance(tolerance), m_restartBeyond(restartBeyond)
    {
    }

    /// The next observation starts the line afresh.
    void reset() { m_anchored = false; }
    bool anchored() const { return m_anchored; }

    /// A stamp `excess` seconds later than the line says (negative: earlier), for `frames` frames.
    Decision observe(double excess, uint32_t frames)
    {
        if (!m_anchored || !std::isfinite(excess) || std::fabs(excess) > m_restartBeyond) {
            m_anchored = true;
            forgetWindow();
            return {Move::Restart, 0.0};
        }
        if (excess < 0.0)
            return {Move::ToStamp, 0.0};
        m_windowMinimum = std::fmin(m_windowMinimum, excess);
        m_framesSeen += frames;
        if (m_framesSeen < m_windowFrames)
            return {};
        const double minimum = m_windowMinimum;
        forgetWindow();
        if (minimum <= m_tolerance)
            return {};
        return {Move::Later, minimum};
    }

private:
    void forgetWindow()
    {
        m_windowMinimum = std::numeric_limits<double>::infinity();
        m_framesSeen = 0;
    }

    const uint64_t m_windowFrames;
    const double m_tolerance;
    const double m_restartBeyond;
    bool m_anchored = false;
    double m_windowMinimum = std::numeric_limits<double>::infinity();
    uint64_t m_framesSeen = 0;
};
