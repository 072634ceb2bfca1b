#pragma once
/// The debug channel "Main Loop": while it is on, a timer on the main thread notes how late each of
/// its turns comes, and a turn held up by 20 ms or more is written to the channel as "Main loop
/// held up for N ms (M ms of it running)". Whatever keeps the windows from answering shows here,
/// with the time it took and how much of it the thread worked (the rest it waited for something).
/// What the thread spent ready to run but waiting for a processor (a busy machine's share, not the
/// program's) is taken out of that figure and written on a line of its own, "Main loop waited N
/// ms for a processor".

#include "virirez/FNDebugger.h"

#include <QtGlobal>

#include <memory>

class QTimer;

/// How long a thread has run on a processor, and waited ready to run for one, since it started,
/// in nanoseconds; -1 when the kernel does not say.
struct FNThreadTimes
{
    qint64 runningNs = -1;
    qint64 waitingNs = -1;
};
/// The calling thread's times.
FNThreadTimes FNCurrentThreadTimes();

inline const QString FNMainLoopChannel = QStringLiteral("Main Loop");

/// A debug channel that, while it is on, runs a timer of its own on the main thread, whichever
/// thread switches the channel.
class FNMainThreadTimerLogger : public FNDebugLogger
{
public:
    using FNDebugLogger::FNDebugLogger;
    ~FNMainThreadTimerLogger() override;

    void setActive(bool active) override;

protected:
    /// Main thread, as the channel comes on: sets up the new timer (its interval, what it does);
    /// it is started after.
    virtual void setUpTimer(QTimer &timer) = 0;

private:
    void start();
    void stop();

    QTimer *m_timer = nullptr;
};

class FNMainLoopWatcher : public FNMainThreadTimerLogger
{
public:
    /// The turn the timer asks for, and the lateness from which a turn is written down.
    static constexpr int kIntervalMilliseconds = 10;
    static constexpr qint64 kReportedLatenessMilliseconds = 20;

    using FNMainThreadTimerLogger::FNMainThreadTimerLogger;
    static std::shared_ptr<FNMainLoopWatcher> sharedWatcher();

protected:
    void setUpTimer(QTimer &timer) override;
};
