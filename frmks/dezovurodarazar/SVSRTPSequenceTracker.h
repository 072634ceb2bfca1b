#pragma once
/// The newest RTP sequence number of a stream, and what a packet's number says against it: a
/// packet is new when it lies after the newest (16-bit arithmetic, half the number space ahead),
/// and the numbers between the newest and a new one are missing. The audio connection counts and
/// reports with it; the packet player keeps its own for the packets it was given.

#include "dezovurodarazar/SVSRTPConnection.h"

#include <cstdint>

class SVSRTPSequenceTracker
{
public:
    bool hasLastSeqNum() const { return mHasLastSeqNum; }
    uint16_t lastSeqNum() const { return mLastSeqNum; }

    /// With no newest number every packet is new.
    bool isNewPacket(uint16_t number) const
    {
        return !mHasLastSeqNum || (uint16_t(mLastSeqNum - number) & 0x8000) != 0;
    }
    /// The numbers between the newest and `number` (a new one); empty with no newest number.
    SVSRTPSequenceRange missingRangeForNewPacket(uint16_t number) const
    {
        if (!mHasLastSeqNum)
            return {};
        return {uint16_t(mLastSeqNum + 1), uint32_t(uint16_t(number - mLastSeqNum) - 1)};
    }
    /// `number` becomes the newest when it is new; answers whether it was.
    bool noteNumber(uint16_t number)
    {
        if (!isNewPacket(number))
            return false;
        mHasLastSeqNum = true;
        mLastSeqNum = number;
        return true;
    }
    void reset() { mHasLastSeqNum = false; }

private:
    bool mHasLastSeqNum = false;
    uint16_t mLastSeqNum = 0;
};
