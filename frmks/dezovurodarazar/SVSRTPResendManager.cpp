/*
 * Tracks missing packets in a bitmap with a running count, and keeps beside each number the
 * current number at its last request. Gaps set bits, arrivals clear them, and `sequencesToResend`
 * walks the whole table to pick what is due. The current number must be brought up to date before
 * that walk: ages are measured from it, and listed numbers after it are dropped.
 */
#include "dezovurodarazar/SVSRTPResendManager.h"

#include <bit>

namespace {
// On a 16-bit difference a - b, a set top bit means a lies before b, across the wrap too: 65520 -
// 65526 gives 65530, so 65520 is earlier.
inline bool topBitSet(uint16_t value)
{
    return (value & 0x8000) != 0;
}
} // namespace

bool SVSRTPResendManager::containsSequenceNumber(uint16_t number) const
{
    return (mListed[number >> 6] >> (number & 63)) & 1;
}

void SVSRTPResendManager::addMissingSequenceRange(SVSRTPSequenceRange range)
{
    // More than the whole number space names every number once.
    const uint32_t length = std::min<uint32_t>(range.length, 65536);
    uint16_t number = range.location;
    for (uint32_t i = 0; i < length; ++i, ++number) {
        // Skipping a listed number keeps its last request and stops `mCount` counting it twice.
        if (containsSequenceNumber(number))
            continue;
        mListed[number >> 6] |= uint64_t(1) << (number & 63);
        mLastResent[number] = number;
        ++mCount;
    }
}

void SVSRTPResendManager::markSequenceNumberReceived(uint16_t number)
{
    // Duplicates and packets never listed end here, so `mCount` cannot drop below zero.
    if (!containsSequenceNumber(number))
        return;
    mListed[number >> 6] &= ~(uint64_t(1) << (number & 63));
    --mCount;
}

void SVSRTPResendManager::askAgainForAll()
{
    for (size_t word = 0; word < mListed.size(); ++word)
        for (uint64_t bits = mListed[word]; bits != 0; bits &= bits - 1) {
            const auto number = uint16_t(word * 64 + size_t(std::countr_zero(bits)));
            mLastResent[number] = number;
        }
}

size_t SVSRTPResendManager::sequencesToResend(std::span<SVSRTPSequenceRange, kMaxRanges> ranges)
{
    const int latency = mSequenceNumberLatency.load(std::memory_order_relaxed);
    const uint16_t current = mCurSeqNum;
    const uint16_t cutoff = latency != 0 ? uint16_t(current - latency) : 0;
    size_t rangeCount = 0;
    size_t cutCount = 0;
    uint16_t firstCut = 0;
    bool extending = false; // whether the last number asked for was the one before this
    for (size_t word = 0; word < mListed.size() && mCount > 0; ++word) {
        // A copy, so clearing bits in `mListed` during the walk does not disturb it.
        uint64_t bits = mListed[word];
        if (bits == 0) {
            extending = false;
            continue;
        }
        for (uint32_t bit = 0; bit < 64; ++bit) {
            if (!((bits >> bit) & 1)) {
                extending = false;
                continue;
            }
            const auto s = uint16_t(word * 64 + bit);
            bool ask = false;
            if (topBitSet(uint16_t(s - cutoff))) {
                if (cutCount++ == 0)
                    firstCut = s;
                markSequenceNumberReceived(s);
            } else if (topBitSet(uint16_t(current - s))) {
                markSequenceNumberReceived(s);
            } else {
                const uint16_t age = uint16_t(current - s);
                const uint16_t since = uint16_t(current - mLastResent[s]);
                // Waits grow with age. A fresh entry has since == age, so it is due once age is 1.
                // Number 100 asked for at 101 is next due at 105 (15 >> 2 = 3 < 4), then at 121
                // (63 >> 2 = 15 < 16).
                if (((uint32_t(age) * 3) >> 2) < since) {
                    ask = true;
                    mLastResent[s] = current;
                }
            }
            if (!ask) {
                extending = false;
                continue;
            }
            // A run may cross from bit 63 into the next word, but 65535 and 0 stay separate
            // ranges.
            if (extending && rangeCount > 0) {
                ++ranges[rangeCount - 1].length;
            } else if (rangeCount < ranges.size()) {
                ranges[rangeCount++] = {s, 1};
                extending = true;
                continue;
            } else {
                // No room for another range: ask for it next time round.
                mLastResent[s] = s;
            }
        }
    }
    // One line for all that was cut off: a long gap (a sender that jumped ahead) must not cost
    // the audio thread a line a number.
    if (cutCount > 0 && mLog && (!mIsLogging || mIsLogging()))
        mLog(cutCount == 1 ? QStringLiteral("Cut off sequence number %1, cutoff is %2").arg(firstCut).arg(cutoff)
                           : QStringLiteral("Cut off %1 sequence numbers from %2, cutoff is %3").arg(cutCount).arg(firstCut).arg(cutoff));
    return rangeCount;
}
