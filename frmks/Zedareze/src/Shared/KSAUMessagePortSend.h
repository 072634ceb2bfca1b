#pragma once
/// The sending end of a sample port: hands one block of interleaved float samples at a time to
/// the receiver of a name and, when asked to, waits a bounded time for the processed block.
/// Used on audio threads: a send allocates nothing and never waits on a lock; a second send on
/// the same sender while one is in flight is refused at once. A broken connection is rebuilt on a
/// thread of the framework's own, as the look-up and the new region may block and allocate.

#include "Shared/KSAUSampleRegion.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class KSAUMessagePortSend
{
public:
    /// A sender to the receiver registered under the name; null when there is none or the shared
    /// sample region cannot be made.
    static std::shared_ptr<KSAUMessagePortSend> initWithPortName(const QString &portName);
    ~KSAUMessagePortSend();

    /// Sends `channels` x `frames` interleaved samples at `rate`. With a time-out above 0 it waits
    /// that long (whole milliseconds) for the processed block and copies it over `samples`; with 0
    /// it only sends. Answers whether the block went (and, when waiting, came back). A time-out
    /// leaves the samples as they were and the sender as it is; a broken connection invalidates
    /// it, and it is rebuilt (a new look-up of the name) shortly after, off the caller's thread.
    bool sendMessageWithTimeoutSeconds(double timeoutSeconds, float *samples, int32_t channels, int32_t frames,
                                       double rate);
    void invalidate();
    bool isValid() const { return m_valid.load(std::memory_order_acquire); }
    const QString &portName() const { return m_portName; }
    /// How often the connection broke while the receiver held a block of this sender: the
    /// receiver went away in the middle of processing it.
    uint64_t blocksLost() const { return m_blocksLost.load(std::memory_order_acquire); }
    /// How many answers came after their send had given up on them: a receiver that is slow,
    /// not gone.
    uint64_t lateReplies() const { return m_lateReplies.load(std::memory_order_relaxed); }

private:
    explicit KSAUMessagePortSend(const QString &portName);
    bool setUpLocked();
    void invalidateLocked();
    /// Closes the connection and unmaps the region, valid or not.
    void releaseLocked();
    /// A failure other than a time-out: the receiver went away or the connection broke. Hands
    /// the rebuild to the thread that audio threads hand work to.
    bool failLocked(int error);
    /// On the thread audio threads hand work to: the rebuild a failure asked for, unless
    /// invalidated meanwhile.
    void repair();
    /// Takes replies that came too late for their send, and notices a receiver that hung up.
    bool drainLocked();
    int sendLocked(const KSAUSampleBlockMessage &message, int timeoutMilliseconds);
    enum class Reply { matched, timedOut, failed };
    Reply awaitReplyLocked(const KSAUSampleBlockMessage &sent, int timeoutMilliseconds, int *error);

    const QString m_portName;
    std::recursive_mutex m_lock;
    std::atomic<bool> m_valid{false};
    int m_socket = -1;
    bool m_regionSent = false;
    uint64_t m_sequence = 0;
    uint32_t m_nextSlot = 0;
    KSAUSampleRegion m_region;
    std::atomic<bool> m_repairDue{false};
    std::atomic<int> m_failure{0};
    std::atomic<uint64_t> m_blocksLost{0};
    std::atomic<uint64_t> m_lateReplies{0};
    int m_repairToken = 0;
};
