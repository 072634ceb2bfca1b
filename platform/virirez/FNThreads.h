#pragma once
/// Thread helpers: real-time priority, thread names, work after a delay on the main thread, and
/// repeating timers that do not keep their target alive.

#include "foundation/DispatchQueue.h"
#include "foundation/RunLoop.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <type_traits>

/// Gives the calling thread real-time (SCHED_FIFO) priority, not inherited by child processes.
/// Where the system refuses (no privilege), the thread runs on at its normal priority; the refusal
/// is logged once per process. Answers whether the thread is now real-time.
bool FNThreadSetRealtime();
/// The priority FNThreadSetRealtime asks for: the real-time dispatch queues' own.
inline constexpr int FNRealtimePriority = DispatchQueue::realTimePriority;

/// Names the calling thread for debuggers and process lists. The system keeps 15 bytes: a longer
/// name is cut there (never inside a UTF-8 character).
void ks_setThreadName(const QString &name);

/// Runs the block on the main thread's loop after the delay (seconds; 0 or less: at the next pass
/// of the loop). May be called from any thread. The main run loop's `performAfterDelay`.
void FNRunAfterDelay(std::function<void()> block, double seconds);

/// A block that can stand as a timer's target: `FN_callBlock` runs it.
class FNBlockTarget
{
public:
    explicit FNBlockTarget(std::function<void()> block) : m_block(std::move(block)) {}
    void FN_callBlock(QTimer *timer = nullptr) const
    {
        if (m_block)
            m_block();
    }

private:
    std::function<void()> m_block;
};

/// A repeating timer (interval in seconds) that calls `action` on the target without owning it.
/// The timer is made on the calling thread and not started: `start()` schedules it, `stop()`
/// invalidates it. Once the target is gone, the next firing stops the timer instead of calling.
/// The action takes the timer or nothing: `void T::action(QTimer *)` or `void T::action()`.
template <class T, class Action>
std::unique_ptr<QTimer> timerWithNonretainedTarget(std::weak_ptr<T> target, Action action, double interval)
{
    auto timer = std::make_unique<QTimer>();
    timer->setSingleShot(false);
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(RunLoop::millisecondsForDelay(interval));
    QTimer *raw = timer.get();
    QObject::connect(raw, &QTimer::timeout, raw, [raw, target = std::move(target), action] {
        const std::shared_ptr<T> strong = target.lock();
        if (!strong) {
            raw->stop();
            return;
        }
        if constexpr (std::is_invocable_v<Action, T *, QTimer *>)
            std::invoke(action, strong.get(), raw);
        else
            std::invoke(action, strong.get());
    });
    return timer;
}
