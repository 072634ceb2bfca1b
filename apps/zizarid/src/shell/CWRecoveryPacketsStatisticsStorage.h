#pragma once
/// Audio packets sent (event 2), recoveries requested (event 3) and resend requests refused
/// because the receiver had spent its budget (event 4). The events come from different threads
/// (the RTP sending queue and the control listener): the counts are atomic and lose nothing.

#include "shell/CWStatisticsStorage.h"

#include <atomic>
#include <memory>

class CWRecoveryPacketsStatisticsStorage final : public CWStatisticsStorage
{
public:
    static std::shared_ptr<CWRecoveryPacketsStatisticsStorage> storage();

    void postEvent(std::uint32_t event) override;
    /// "%llu sent, %llu attempted recovery, %.1f%%", and ", %llu refused" once a request was.
    QString viewableDescription() const override;
    void reset() override;

    std::uint64_t sentCount() const { return mSentCount.load(std::memory_order_relaxed); }
    std::uint64_t receivedCount() const { return mReceivedCount.load(std::memory_order_relaxed); }
    std::uint64_t refusedCount() const { return mRefusedCount.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> mSentCount{0};
    /// Recovery requests.
    std::atomic<std::uint64_t> mReceivedCount{0};
    /// Resend requests dropped over the budget.
    std::atomic<std::uint64_t> mRefusedCount{0};
};
