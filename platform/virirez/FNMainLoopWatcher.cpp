#include "virirez/FNMainLoopWatcher.h"

#include "virirez/FNDebugCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

FNMainLoopWatcher::FNMainLoopWatcher(QString name) : FNDebugLogger(std::move(name)) {}

FNMainLoopWatcher::~FNMainLoopWatcher()
{
    delete m_timer;
}

std::shared_ptr<FNMainLoopWatcher> FNMainLoopWatcher::sharedWatcher()
{
    return loggerWithName<FNMainLoopWatcher>(FNMainLoopChannel);
}

void FNMainLoopWatcher::setActive(bool active)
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

void FNMainLoopWatcher::start()
{
    if (m_timer)
        return;
    m_timer = new QTimer;
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(kIntervalMilliseconds);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(m_timer, &QTimer::timeout, [clock] {
        const qint64 late = clock->restart() - kIntervalMilliseconds;
        if (late >= kReportedLatenessMilliseconds)
            FN_DEBUG_LOG(FNMainLoopChannel, "Main loop held up for %lld ms", static_cast<long long>(late));
    });
    m_timer->start();
}

void FNMainLoopWatcher::stop()
{
    delete m_timer;
    m_timer = nullptr;
}
