#pragma once
/// Watches one stream of a session for silence: packets note the time, and checks on the main
/// thread turn the time since the last packet into a health (healthy, unhappy, dead) and tell the
/// delegate when it changes. Packets may be noted from any thread (the audio thread included):
/// noting only stores the time and, while the stream is not healthy, asks the main thread for one
/// check.

#include <atomic>
#include <functional>
#include <memory>

class QTimer;
class SVSConnectionHealthWatcher;

class SVSConnectionHealthWatcherDelegate
{
public:
    virtual ~SVSConnectionHealthWatcherDelegate() = default;
    /// On the main thread.
    virtual void healthWatcherHealthDidChange(SVSConnectionHealthWatcher &watcher) = 0;
};

class SVSConnectionHealthWatcher : public std::enable_shared_from_this<SVSConnectionHealthWatcher>
{
public:
    enum Health { Healthy = 0, Unhappy = 1, Dead = 2 };
    /// Seconds on a monotonic clock; the zirorez clock unless a test gives its own.
    using Clock = std::function<double()>;

    /// The delegate is not retained. Made on the main thread.
    static std::shared_ptr<SVSConnectionHealthWatcher> healthWatcherWithDelegate(SVSConnectionHealthWatcherDelegate *delegate,
                                                                                 double unhappyInterval, double deathInterval,
                                                                                 Clock clock = {});
    ~SVSConnectionHealthWatcher();
    SVSConnectionHealthWatcher(const SVSConnectionHealthWatcher &) = delete;
    SVSConnectionHealthWatcher &operator=(const SVSConnectionHealthWatcher &) = delete;

    /// Notes a packet and checks at once. Main thread.
    void run();
    /// Any thread; never blocks.
    void notePacketRecevied();
    /// Drops the delegate and cancels the scheduled check. Main thread.
    void stop();
    Health health() const { return Health(mHealth.load()); }

    double unhappyInterval() const { return mUnhappyInterval; }
    double deathInterval() const { return mDeathInterval; }

    /// Main thread: takes the time since the last packet, sets the health, schedules the next
    /// check and tells the delegate about a change.
    void _checkHealth();
    /// Seconds until the scheduled check, or a negative value when none is scheduled.
    double scheduledCheckInterval() const { return mScheduledInterval; }

private:
    struct Private {};

public:
    SVSConnectionHealthWatcher(Private, SVSConnectionHealthWatcherDelegate *delegate, double unhappyInterval,
                               double deathInterval, Clock clock);

private:
    void _scheduleCheck(double seconds);

    SVSConnectionHealthWatcherDelegate *mDelegate;
    const double mUnhappyInterval;
    const double mDeathInterval;
    const Clock mClock;
    std::atomic<double> mLastReceivedTime{0.0};
    std::atomic<int> mHealth{Healthy};
    std::atomic<bool> mCheckRequested{false};
    QTimer *mCheckTimer = nullptr;
    double mScheduledInterval = -1.0;
};
