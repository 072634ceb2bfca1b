#pragma once
/// The sequence numbers a session is missing: which to ask the sender for again, and when.
/// All sequence arithmetic is 16-bit with wrap.

#include "dezovurodarazar/SVSRTPConnection.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

class SVSRTPResendPacket
{
public:
    static SVSRTPResendPacket packetWithSequenceNumber(uint16_t sequenceNumber) { return SVSRTPResendPacket(sequenceNumber); }
    uint16_t sequenceNumber() const { return mSeqNum; }
    /// The current number when it was last asked for; at first its own number.
    uint16_t lastResentSequenceNumber() const { return mLastResentSeqNum; }
    void setLastResentSequenceNumber(uint16_t number) { mLastResentSeqNum = number; }

private:
    explicit SVSRTPResendPacket(uint16_t sequenceNumber) : mSeqNum(sequenceNumber), mLastResentSeqNum(sequenceNumber) {}
    uint16_t mSeqNum;
    uint16_t mLastResentSeqNum;
};

/// Used on the audio thread (list and current number) and written by the control thread (the
/// latency): the list is a fixed table, so nothing here allocates.
class SVSRTPResendManager
{
public:
    /// The most ranges one `sequencesToResend` gives.
    static constexpr size_t kMaxRanges = 64;

    /// `log` (may be empty) takes the manager's log lines, made only while `isLogging` (empty:
    /// always) says they are wanted.
    explicit SVSRTPResendManager(std::function<void(const QString &)> log = {}, std::function<bool()> isLogging = {})
        : mLog(std::move(log)), mIsLogging(std::move(isLogging))
    {}

    void setCurrentSequenceNumber(uint16_t number) { mCurSeqNum = number; }
    uint16_t currentSequenceNumber() const { return mCurSeqNum; }
    /// Lists every number of the range not listed yet.
    void addMissingSequenceRange(SVSRTPSequenceRange range);
    /// Fills `ranges` (ascending numbers joined into runs) with what to ask for now, marks those
    /// as asked and drops what is out of reach; the count of ranges (0: nothing to ask).
    size_t sequencesToResend(std::span<SVSRTPSequenceRange, kMaxRanges> ranges);
    void markSequenceNumberReceived(uint16_t number);
    /// Every listed number is asked for again at the next `sequencesToResend`, as if just found
    /// missing (the requests so far went where the sender no longer is).
    void askAgainForAll();
    /// Packets between what plays now and what comes next (0 until the first sync).
    void setSequenceNumberLatency(int latency) { mSequenceNumberLatency.store(latency, std::memory_order_relaxed); }
    /// How many numbers are listed.
    size_t count() const { return mCount; }
    bool containsSequenceNumber(uint16_t number) const;

private:
    std::function<void(const QString &)> mLog;
    std::function<bool()> mIsLogging;
    // Keyed by sequence number; a bitmap of which are listed, the count beside it.
    std::array<uint16_t, 65536> mLastResent{};
    std::array<uint64_t, 65536 / 64> mListed{};
    size_t mCount = 0;
    uint16_t mCurSeqNum = 0;
    std::atomic<int> mSequenceNumberLatency{0};
};
