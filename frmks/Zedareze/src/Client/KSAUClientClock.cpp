// The system's clock for the registration path, and the signal a synchronous caller waits on.

#include "Client/KSAUClientClock.h"

#include <cmath>

// Provides a one-way signal between threads and a clock that runs on system time. m_signalled is
// guarded by the mutex and is not reset, so a wait that begins after signal() returns at once.
void KSAUSignal::signal()
{
    {
        std::lock_guard guard(m_mutex);
        m_signalled = true;
    }
    m_condition.notify_all();
}

bool KSAUSignal::waitUntil(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock guard(m_mutex);
    return m_condition.wait_until(guard, deadline, [this] { return m_signalled; });
}

bool KSAUSignal::isSignalled() const
{
    std::lock_guard guard(m_mutex);
    return m_signalled;
}

namespace {

class SystemClock : public KSAUClientClock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }

    void after(DispatchQueue &queue, double seconds, DispatchQueue::Block block) override
    {
        // Written as a negated test so that NaN is also queued at once.
        if (!(seconds > 0))
            queue.async(std::move(block));
        else
            queue.after(seconds, std::move(block));
    }

    bool wait(KSAUSignal &signal, double seconds) override
    {
        // NaN and infinity become 0, which turns the wait into a mere check: it still answers true
        // if the signal has already come.
        const double bounded = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
        const auto deadline = std::chrono::steady_clock::now()
                              + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
        return signal.waitUntil(deadline);
    }
};

} // namespace

std::shared_ptr<KSAUClientClock> KSAUClientClock::system()
{
    static const std::shared_ptr<KSAUClientClock> clock = std::make_shared<SystemClock>();
    return clock;
}
