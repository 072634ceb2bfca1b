#pragma once
/// The sender's timeline as its syncs tell it: each sync says which timestamp the sender plays at
/// which time on its clock, and so the distance between the two (the timestamp delta, seconds).
///
/// A sender stamps a sync with its clock when its thread gets to it: the stamps jitter by tenths
/// of a millisecond (some senders between two levels), and a thread held up on a loaded machine
/// stamps one late by milliseconds. Followed sync by sync, the player would read its packets
/// faster and slower over nothing. The delta taken stays while it lies within the spread of the
/// last three syncs and their median is within `kFollowSeconds` of it; once all three lie to one
/// side of it, or their median moved further (a sender whose timeline runs away, as one starved
/// of time on a loaded machine does), the delta becomes their median. A step beyond
/// `kNewTimelineSeconds` is a new timeline (the sender started again) and is taken at once.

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
    static constexpr double kFollowSeconds = 0.001;

    /// A sync's timestamp delta; answers the delta to play by (NaN before the first finite one).
    double add(double timestampDelta)
    {
        if (!std::isfinite(timestampDelta))
            return mCurrent;
        if (mCount == 0 || !(std::fabs(timestampDelta - mCurrent) <= kNewTimelineSeconds)) {
            mCount = 0;
            mCurrent = timestampDelta;
        }
        mValues[mCount++ % kLength] = timestampDelta;
        const size_t kept = std::min(mCount, kLength);
        std::array<double, kLength> sorted = mValues;
        std::sort(sorted.begin(), sorted.begin() + kept);
        const double median = sorted[kept / 2];
        if (mCurrent < sorted[0] || mCurrent > sorted[kept - 1] || std::fabs(median - mCurrent) > kFollowSeconds)
            mCurrent = median;
        return mCurrent;
    }

    /// Forgets the syncs so far (a flush: what comes next may be a new timeline).
    void reset() { mCount = 0; }

private:
    std::array<double, kLength> mValues{};
    size_t mCount = 0;
    double mCurrent = std::numeric_limits<double>::quiet_NaN();
};
