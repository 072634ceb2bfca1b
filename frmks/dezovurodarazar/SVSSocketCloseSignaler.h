#pragma once
/// One per receiver session: every blocking read of the session waits on it as well as on its own
/// descriptor, so one `signalClose` ends the RTSP thread and the RTP threads together. The pipe's
/// read end sits in every poll set; the byte written on close is never read, so every later wait
/// returns at once.
///
/// Threads that wait for a state rather than a descriptor (RECORD waiting for timing data) use
/// `waitUntil`: whoever changes that state calls `wakeWaiters`, and a close wakes them too.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class SVSSocketCloseSignaler
{
public:
    /// The most descriptors one wait may watch besides the signaler's own.
    static constexpr int kMaxWaitDescriptors = 16;

    /// A new signaler, or null when its pipe cannot be made (logged).
    static std::shared_ptr<SVSSocketCloseSignaler> signaler();
    ~SVSSocketCloseSignaler();
    SVSSocketCloseSignaler(const SVSSocketCloseSignaler &) = delete;
    SVSSocketCloseSignaler &operator=(const SVSSocketCloseSignaler &) = delete;

    /// `descriptors` ends with -1 (at most kMaxWaitDescriptors before it; more is a programming
    /// error). Waits without a time-out. -1 when the close was signalled (or the wait failed),
    /// else the first descriptor of the list, in list order, that is readable.
    int waitOnFileDescriptors(const int *descriptors) { return waitOnFileDescriptors(descriptors, -1); }
    /// The same for at most `milliseconds` (-1: no limit): kTimedOut when none became readable.
    int waitOnFileDescriptors(const int *descriptors, int milliseconds);
    static constexpr int kTimedOut = -2;
    /// Waits for the close for at most `seconds`: false when it was signalled, true otherwise.
    bool waitForTimeout(double seconds);
    /// Once, from any thread: wakes every waiter of this signaler now and for ever after.
    void signalClose();
    bool isClosed() const { return mCloseCounter.load() > 0; }

    /// Waits until `predicate` holds (true), or the close was signalled or `seconds` passed
    /// (false). The predicate is checked under the signaler's lock after every wake.
    bool waitUntil(const std::function<bool()> &predicate, double seconds);
    /// Wakes the `waitUntil` callers to check their predicates again.
    void wakeWaiters();

    /// The read end, for a caller that polls it with descriptors of its own.
    int readEnd() const { return mReadEnd; }

private:
    SVSSocketCloseSignaler() = default;

    int mReadEnd = -1;
    int mWriteEnd = -1;
    std::atomic<uint32_t> mCloseCounter{0};
    std::mutex mWaitLock;
    std::condition_variable mWaitCondition;
};
