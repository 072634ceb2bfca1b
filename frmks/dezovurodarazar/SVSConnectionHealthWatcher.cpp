/*
 * Turns the age of the newest noted packet into a health, driven by a single-shot timer set for
 * the moment the next limit would be crossed. run() starts the cycle: each check measures the
 * silence, sets the timer for the following check and reports a change. Packets don't touch the
 * timer; outside the healthy state they queue an extra check on the application's thread, so that
 * recovery shows without waiting for it. Timer and queued call hold weak references, so neither
 * keeps the watcher alive.
 */
#include "dezovurodarazar/SVSConnectionHealthWatcher.h"

#include "foundation/HandOff.h"
#include "zirorez/au_time.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cmath>

std::shared_ptr<SVSConnectionHealthWatcher> SVSConnectionHealthWatcher::healthWatcherWithDelegate(
    SVSConnectionHealthWatcherDelegate *delegate, double unhappyInterval, double deathInterval, Clock clock)
{
    return std::make_shared<SVSConnectionHealthWatcher>(Private{}, delegate, unhappyInterval, deathInterval,
                                                        clock ? std::move(clock) : Clock(au_now));
}

SVSConnectionHealthWatcher::SVSConnectionHealthWatcher(Private, SVSConnectionHealthWatcherDelegate *delegate,
                                                       double unhappyInterval, double deathInterval, Clock clock)
    : mDelegate(delegate), mUnhappyInterval(unhappyInterval), mDeathInterval(deathInterval), mClock(std::move(clock))
{
    mLastReceivedTime.store(mClock());
}

SVSConnectionHealthWatcher::~SVSConnectionHealthWatcher()
{
    // The last reference may be released on another thread, where a QTimer must not be deleted;
    // deleteLater hands it to the timer's own event loop.
    if (!mCheckTimer)
        return;
    if (mCheckTimer->thread() == QThread::currentThread())
        delete mCheckTimer;
    else
        mCheckTimer->deleteLater();
}

void SVSConnectionHealthWatcher::run()
{
    mLastReceivedTime.store(mClock());
    _checkHealth();
}

void SVSConnectionHealthWatcher::notePacketRecevied()
{
    mLastReceivedTime.store(mClock(), std::memory_order_relaxed);
    // A healthy stream is checked by its timer; only a recovering one needs a check now, and one
    // request on its way is enough however many packets come meanwhile.
    if (mHealth.load(std::memory_order_relaxed) == Healthy || mCheckRequested.exchange(true))
        return;
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    QMetaObject::invokeMethod(
        application,
        foundation::handOff([weak = weak_from_this()] {
            if (const auto watcher = weak.lock()) {
                // Cleared before the check, so that a packet noted while the check runs can
                // request another.
                watcher->mCheckRequested.store(false);
                watcher->_checkHealth();
            }
        }),
        Qt::QueuedConnection);
}

void SVSConnectionHealthWatcher::stop()
{
    // The null delegate also marks the watcher as stopped: a check already queued returns at once
    // and sets no new timer.
    mDelegate = nullptr;
    if (mCheckTimer)
        mCheckTimer->stop();
    mScheduledInterval = -1.0;
}

void SVSConnectionHealthWatcher::_checkHealth()
{
    if (!mDelegate)
        return; // stopped
    const double elapsed = mClock() - mLastReceivedTime.load();
    Health health;
    double next;
    // With limits of 2 and 10 seconds, a check 0.5 s after the last packet gives Healthy and a
    // next check in 1.5 s; at 3 s it gives Unhappy and 7 s.
    if (elapsed < mUnhappyInterval) {
        health = Healthy;
        next = mUnhappyInterval - elapsed;
    } else if (elapsed < mDeathInterval) {
        health = Unhappy;
        next = mDeathInterval - elapsed;
    } else {
        health = Dead;
        next = 1.0;
    }
    // Scheduled before the delegate is told, so that a delegate calling stop() from its callback
    // cancels this timer instead of having it started afterwards.
    _scheduleCheck(next);
    const int previous = mHealth.exchange(health);
    if (previous != health && mDelegate)
        mDelegate->healthWatcherHealthDidChange(*this);
}

void SVSConnectionHealthWatcher::_scheduleCheck(double seconds)
{
    if (!mCheckTimer) {
        mCheckTimer = new QTimer;
        mCheckTimer->setSingleShot(true);
        // The timer belongs to the watcher, which outlives it; the watcher is reached through a
        // weak reference so that a timer firing during teardown does nothing.
        QObject::connect(mCheckTimer, &QTimer::timeout, [weak = weak_from_this()] {
            if (const auto watcher = weak.lock())
                watcher->_checkHealth();
        });
    }
    mCheckTimer->stop();
    mScheduledInterval = seconds;
    // Rounded up so that the conversion doesn't bring the check forward to before the limit:
    // 1.2345 s becomes 1235 ms.
    mCheckTimer->start(int(std::ceil(std::max(seconds, 0.0) * 1000.0)));
}
