#pragma once
/// A timer on the run loop (Qt event loop) of the thread that schedules it. The run loop keeps a
/// scheduled timer alive until it is invalidated, so a caller may drop its handle and the timer
/// goes on; a non-repeating timer invalidates itself after it fires. Its block runs on that thread.
///
/// `scheduledTimerWithNonretainedTarget` keeps only a weak reference to its target: the target may
/// go away while the timer runs, and the timer then invalidates itself at its next firing instead
/// of calling anything.

#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QTimer;

class Timer : public std::enable_shared_from_this<Timer>
{
public:
    using Block = std::function<void(Timer &)>;

    /// Fires after `interval` seconds and, when repeating, every `interval` seconds after that.
    static std::shared_ptr<Timer> scheduledTimer(double interval, bool repeats, Block block);

    /// A repeating timer that calls `action` on `target` while the target exists.
    template<typename T>
    static std::shared_ptr<Timer> scheduledTimerWithNonretainedTarget(const std::shared_ptr<T> &target,
                                                                      void (T::*action)(Timer &), double interval)
    {
        return scheduledTimer(interval, true, [weak = std::weak_ptr<T>(target), action](Timer &timer) {
            if (const std::shared_ptr<T> strong = weak.lock())
                ((*strong).*action)(timer);
            else
                timer.invalidate();
        });
    }

    /// The same with a block that is given the target.
    template<typename T>
    static std::shared_ptr<Timer> scheduledTimerWithNonretainedTarget(const std::shared_ptr<T> &target,
                                                                      std::function<void(T &, Timer &)> block,
                                                                      double interval)
    {
        return scheduledTimer(interval, true, [weak = std::weak_ptr<T>(target), block = std::move(block)](Timer &timer) {
            if (const std::shared_ptr<T> strong = weak.lock())
                block(*strong, timer);
            else
                timer.invalidate();
        });
    }

    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    /// Runs the block now, on the calling thread, without changing the schedule; a non-repeating
    /// timer is then invalidated. Nothing once invalidated.
    void fire();
    /// Stops the timer for good; from any thread. The block does not run again once this returns
    /// (unless it is running on the timer's thread right now).
    void invalidate();
    bool isValid() const { return m_valid.load(); }

    double timeInterval() const { return m_interval; }
    bool repeats() const { return m_repeats; }

private:
    struct Private {};

public:
    Timer(Private, double interval, bool repeats, Block block);

private:
    const double m_interval;
    const bool m_repeats;
    Block m_block;
    std::atomic<bool> m_valid{true};
    std::mutex m_mutex;
    QTimer *m_timer = nullptr; // lives on the scheduling thread; owns a strong reference to us
};
