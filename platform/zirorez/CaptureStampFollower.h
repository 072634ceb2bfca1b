#pragma once
/// How a line from a capture's frame count to host time follows the capture's time stamps.
/// Stamps arrive with the jitter of the thread that made them, so the line goes through their
/// lower edge (the least delayed ones): a stamp earlier than the line moves it there at once (the
/// audio was captured by then at the latest). When every stamp of a whole window comes later (the
/// capture's clock runs slower than the host's, frames were lost, or the capture's deliveries
/// settled later), the line moves later by the least of those delays once that is past the
/// caller's tolerance: gradually, at most `maxSlew` seconds a second of audio, because a receiver
/// that is told its stream moved follows by at most a frame a packet (under 3 ms a second) while
/// one that takes each packet's time as it is would play a step as a skip, and speakers of the two
/// kinds would be apart by it until the slower had followed; a slower move keeps them together.
/// Only a move beyond `stepBeyond` is taken at once: the capture lost that much (a backlog it
/// dropped); a sound server that renders its output a few tens of milliseconds less far ahead when
/// another program listens to it is followed gradually. A stamp more than `restartBeyond` off
/// either way starts the line afresh.
///
/// The caller keeps the line; this says how to move it. Allocates nothing: for real-time threads.

#include <algorithm>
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

    static constexpr double kMaxSlew = 0.001;
    static constexpr double kStepBeyond = 0.1;

    /// `windowSeconds`: how long stamps must all come late before the line follows them;
    /// `tolerance`: seconds the line may lag the stamps' lower edge before it moves (0: always).
    explicit CaptureStampFollower(double windowSeconds, double tolerance = 0.0, double restartBeyond = 1.0,
                                  double maxSlew = kMaxSlew, double stepBeyond = kStepBeyond)
        : m_windowSeconds(windowSeconds), m_tolerance(tolerance), m_restartBeyond(restartBeyond), m_maxSlew(maxSlew),
          m_stepBeyond(stepBeyond)
    {
    }

    /// The next observation starts the line afresh.
    void reset() { m_anchored = false; }
    bool anchored() const { return m_anchored; }

    /// A stamp `excess` seconds later than the line says (negative: earlier), for `seconds` of audio.
    Decision observe(double excess, double seconds)
    {
        if (!m_anchored || !std::isfinite(excess) || std::fabs(excess) > m_restartBeyond) {
            m_anchored = true;
            m_pending = 0.0;
            forgetWindow();
            return {Move::Restart, 0.0};
        }
        if (excess < 0.0) {
            // The window's stamps so far are that much later against the line through this one.
            m_moved += excess;
            m_pending = 0.0;
            return {Move::ToStamp, 0.0};
        }
        // Kept against the line as it was when the window began: the line moves within it.
        m_windowMinimum = std::fmin(m_windowMinimum, excess + m_moved);
        m_secondsSeen += seconds;
        if (m_secondsSeen >= m_windowSeconds) {
            const double minimum = m_windowMinimum - m_moved;
            forgetWindow();
            // A move once begun goes the whole way; the tolerance only decides whether it begins.
            if (m_pending > 0.0 || minimum > m_tolerance)
                m_pending = std::fmax(minimum, 0.0);
            if (m_pending > m_stepBeyond) {
                const double by = m_pending;
                m_pending = 0.0;
                return {Move::Later, by};
            }
        }
        if (m_pending <= 0.0)
            return {};
        const double by = std::min(m_pending, m_maxSlew * seconds);
        m_pending -= by;
        m_moved += by;
        return {Move::Later, by};
    }

private:
    void forgetWindow()
    {
        m_windowMinimum = std::numeric_limits<double>::infinity();
        m_secondsSeen = 0.0;
        m_moved = 0.0;
    }

    const double m_windowSeconds;
    const double m_tolerance;
    const double m_restartBeyond;
    const double m_maxSlew;
    const double m_stepBeyond;
    bool m_anchored = false;
    double m_windowMinimum = std::numeric_limits<double>::infinity();
    double m_secondsSeen = 0.0;
    double m_moved = 0.0;   // how far the line moved since the window began
    double m_pending = 0.0; // how far it has yet to move later
};
