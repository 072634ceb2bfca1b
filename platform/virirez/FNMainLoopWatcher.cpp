// The debug channel that writes down how long the main loop was held up, and by what.
#include "virirez/FNMainLoopWatcher.h"

#include "virirez/FNDebugCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <algorithm>

FNThreadTimes FNCurrentThreadTimes()
{
    // The thread's schedstat: nanoseconds on a processor, nanoseconds runnable on a run queue.
    QFile schedstat(QStringLiteral("/proc/thread-self/schedstat"));
    if (!schedstat.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return {};
    char text[96] = {};
    const qint64 length = schedstat.read(text, sizeof text - 1);
    if (length <= 0)
        return {};
    const QList<QByteArray> fields = QByteArray(text, length).simplified().split(' ');
    if (fields.size() < 2)
        return {};
    bool running = false, waiting = false;
    FNThreadTimes times{fields[0].toLongLong(&running), fields[1].toLongLong(&waiting)};
    return running && waiting ? times : FNThreadTimes{};
}

FNMainThreadTimerLogger::~FNMainThreadTimerLogger()
{
    delete m_timer;
}

void FNMainThreadTimerLogger::setActive(bool active)
{
    FNDebugLogger::setActive(active);
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    // The timer belongs to the main thread, whichever thread switches the channel.
    if (QThread::currentThread() == application->thread())
        active ? start() : stop();
    else
        QMetaObject::invokeMethod(application, [this, active] { active ? start() : stop(); }, Qt::QueuedConnection);
}

void FNMainThreadTimerLogger::start()
{
    if (m_timer)
        return;
    m_timer = new QTimer;
    setUpTimer(*m_timer);
    m_timer->start();
}

void FNMainThreadTimerLogger::stop()
{
    delete m_timer;
    m_timer = nullptr;
}

std::shared_ptr<FNMainLoopWatcher> FNMainLoopWatcher::sharedWatcher()
{
    return loggerWithName<FNMainLoopWatcher>(FNMainLoopChannel);
}

void FNMainLoopWatcher::setUpTimer(QTimer &timer)
{
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(kIntervalMilliseconds);
    struct Turn {
        QElapsedTimer clock;
        FNThreadTimes times;
    };
    auto turn = std::make_shared<Turn>();
    turn->clock.start();
    turn->times = FNCurrentThreadTimes();
    QObject::connect(&timer, &QTimer::timeout, [turn] {
        const qint64 late = turn->clock.restart() - kIntervalMilliseconds;
        const FNThreadTimes times = FNCurrentThreadTimes();
        const auto since = [](qint64 now, qint64 then) { return now >= 0 && then >= 0 ? (now - then) / 1000000 : 0; };
        // On a busy machine the thread can be ready and still wait for a processor: that time is
        // the machine's, not something the main loop did, and it is written apart.
        const qint64 waited = since(times.waitingNs, turn->times.waitingNs);
        const qint64 ran = since(times.runningNs, turn->times.runningNs);
        turn->times = times;
        const qint64 heldUp = late - std::clamp<qint64>(waited, 0, std::max<qint64>(late, 0));
        if (heldUp >= kReportedLatenessMilliseconds)
            FN_DEBUG_LOG(FNMainLoopChannel, "Main loop held up for %lld ms (%lld ms of it running)", static_cast<long long>(heldUp),
                         static_cast<long long>(std::min(ran, heldUp)));
        if (waited >= kReportedLatenessMilliseconds)
            FN_DEBUG_LOG(FNMainLoopChannel, "Main loop waited %lld ms for a processor", static_cast<long long>(waited));
    });
}
