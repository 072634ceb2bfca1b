#pragma once
/// Extends the 32-bit RTP timestamps of one stream to 64 bits, counting rollovers and placing late
/// packets from before the last rollover in the era they belong to.

#include <QString>

#include <cstdint>

class SVSRTPTimestampFixer
{
public:
    uint64_t fullTimestampForTimestamp(uint32_t timestamp);
    uint32_t rolloverCount() const { return mRolloverCount; }
    uint32_t biggestTimestamp() const { return mBiggestTimestamp; }
    /// "<SVSRTPTimestampFixer:0x… rolloverCount:N biggestTimestamp:N>".
    QString description() const;

private:
    bool mGotFirstPacket = false;
    uint32_t mRolloverCount = 0;
    uint32_t mBiggestTimestamp = 0;
};
