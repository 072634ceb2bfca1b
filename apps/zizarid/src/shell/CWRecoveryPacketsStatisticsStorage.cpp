/*
 * Tallies transmission events in three separate counters and turns them into one line of text.
 * Each counter is read and cleared by itself, so a description or reset that runs while events
 * arrive may mix counts from slightly different moments. Events of other kinds fall through
 * uncounted.
 */
#include "shell/CWRecoveryPacketsStatisticsStorage.h"

std::shared_ptr<CWRecoveryPacketsStatisticsStorage> CWRecoveryPacketsStatisticsStorage::storage()
{
    return std::make_shared<CWRecoveryPacketsStatisticsStorage>();
}

void CWRecoveryPacketsStatisticsStorage::postEvent(std::uint32_t event)
{
    if (event == CWStatisticsEventPacketSent)
        mSentCount.fetch_add(1, std::memory_order_relaxed);
    else if (event == CWStatisticsEventReceivedAndSent)
        mReceivedCount.fetch_add(1, std::memory_order_relaxed);
    else if (event == CWStatisticsEventRecoveryRefused)
        mRefusedCount.fetch_add(1, std::memory_order_relaxed);
}

QString CWRecoveryPacketsStatisticsStorage::viewableDescription() const
{
    const unsigned long long sent = sentCount();
    const unsigned long long recovered = receivedCount();
    // 200 sent with 3 recovery requests gives 1.5%; before the first packet the share is 0.0,
    // which avoids dividing zero by zero.
    const double percent = sent == 0 ? 0.0 : double(recovered) / double(sent) * 100.0;
    const QString description = QString::asprintf("%llu sent, %llu attempted recovery, %.1f%%", sent, recovered, percent);
    const unsigned long long refused = refusedCount();
    // Only a receiver that asked for more than it could have lost has any: the usual line stays as it was.
    return refused == 0 ? description : description + QString::asprintf(", %llu refused", refused);
}

void CWRecoveryPacketsStatisticsStorage::reset()
{
    mSentCount.store(0, std::memory_order_relaxed);
    mReceivedCount.store(0, std::memory_order_relaxed);
    mRefusedCount.store(0, std::memory_order_relaxed);
}
