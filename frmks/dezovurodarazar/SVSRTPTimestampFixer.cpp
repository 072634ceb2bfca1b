#include "dezovurodarazar/SVSRTPTimestampFixer.h"

uint64_t SVSRTPTimestampFixer::fullTimestampForTimestamp(uint32_t timestamp)
{
    if (!mGotFirstPacket) {
        mGotFirstPacket = true;
        mBiggestTimestamp = timestamp;
        return timestamp;
    }
    const bool after = int32_t(timestamp - mBiggestTimestamp) > 0;
    if (after && timestamp < mBiggestTimestamp) {
        ++mRolloverCount;
        mBiggestTimestamp = timestamp;
        return (uint64_t(mRolloverCount) << 32) + timestamp;
    }
    if (timestamp > mBiggestTimestamp) {
        if (after) {
            mBiggestTimestamp = timestamp;
            return (uint64_t(mRolloverCount) << 32) + timestamp;
        }
        // Late, from before the last rollover. Before any rollover there is no earlier era: the
        // count stays where it is rather than wrapping below zero.
        return (uint64_t(mRolloverCount == 0 ? 0 : mRolloverCount - 1) << 32) + timestamp;
    }
    return (uint64_t(mRolloverCount) << 32) + timestamp;
}

QString SVSRTPTimestampFixer::description() const
{
    return QStringLiteral("<SVSRTPTimestampFixer:%1 rolloverCount:%2 biggestTimestamp:%3>")
        .arg(quintptr(this), 0, 16)
        .arg(mRolloverCount)
        .arg(mBiggestTimestamp);
}
