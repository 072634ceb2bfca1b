#pragma once
/// Time as the registration path sees it: the current date, work run on a queue after a delay,
/// and a wait for a signal with a time limit. The real clock is the system's; tests put one of
/// their own in its place and move it by hand.

#include "foundation/DispatchQueue.h"

#include <QDateTime>

#include <condition_variable>
#include <memory>
#include <mutex>

/// Signalled once by whoever finishes the work another thread waits for.
class KSAUSignal
{
public:
    void signal();
    /// Waits until signalled or until `deadline` (steady time) has passed; answers whether it was
    /// signalled.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    bool isSignalled() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_signalled = false;
};

class KSAUClientClock
{
public:
    virtual ~KSAUClientClock() = default;

    /// The system's clock.
    static std::shared_ptr<KSAUClientClock> system();

    virtual QDateTime now() const = 0;
    /// Queues the block on the queue once `seconds` have passed (at once for 0 or less).
    virtual void after(DispatchQueue &queue, double seconds, DispatchQueue::Block block) = 0;
    /// Waits until the signal comes or `seconds` have passed on this clock; answers whether it came.
    virtual bool wait(KSAUSignal &signal, double seconds) = 0;
};
