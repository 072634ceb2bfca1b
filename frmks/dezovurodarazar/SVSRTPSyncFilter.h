#pragma once
/// The sender's timeline as its syncs tell it: each sync says which timestamp the sender plays at
/// which time on its clock, and so the distance between the two (the timestamp delta, seconds).
///
/// A sender stamps a sync with its clock when its thread gets to it, and a thread held up on a
/// loaded machine stamps one late: that one sync says the timeline moved by milliseconds, the next
/// says it moved back. Followed, the player would read its packets faster and slower for a second
/// or two over nothing. The delta taken is the median of the last three syncs: one stray sync is
/// left out, while a sender whose timeline really moves (a steady drift, a step) is followed one
/// sync later. A step beyond `kNewTimelineSeconds` is a new timeline (the sender started again) and
/// is taken at once.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

class SVSRTPSyncFilter
{
public:
    static constexpr size_t kLength = 3;
    static constexpr double kNewTimelineSeconds = 0.05;

    /// A sync's timestamp delta; answers the delta to play by (NaN before the first finite one).
    double add(double timestampDelta)
    {
        if (!std::isfinite(timestampDelta))
            return mCurrent;
        if (mCount == 0 || !(std::fabs(timestampDelta - mCurrent) <= kNewTimelineSeconds))
            mCount = 0;
        mValues[mCount++ % kLength] = timestampDelta;
        if (mCount < kLength) {
            // Too few to tell a stray sync from a move: the newest.
            mCurrent = timestampDelta;
        } else {
            std::array<double, kLength> sorted = mValues;
            std::sort(sorted.begin(), sorted.end());
            mCurrent = sorted[kLength / 2];
        }
        return mCurrent;
    }

    /// Forgets the syncs so far (a flush: what comes next may be a new timeline).
    void reset() { mCount = 0; }

private:
    std::array<double, kLength> mValues{};
    size_t mCount = 0;
    double mCurrent = std::numeric_limits<double>::quiet_NaN();
};
