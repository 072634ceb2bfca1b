#include "foundation/RunLoop.h"

#include "foundation/FoundationLogging.h"
#include "foundation/HandOff.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

/// An object living in the thread, to which Qt delivers queued calls and timer events there.
QObject *anchorFor(QThread *thread)
{
    if (!thread)
        return nullptr;
    if (QCoreApplication *app = QCoreApplication::instance(); app && app->thread() == thread)
        return app;
    return QAbstractEventDispatcher::instance(thread);
}

} // namespace

RunLoop RunLoop::main()
{
    QCoreApplication *app = QCoreApplication::instance();
    return RunLoop(app ? app->thread() : nullptr);
}

RunLoop RunLoop::current()
{
    return RunLoop(QThread::currentThread());
}

int RunLoop::millisecondsForDelay(double seconds)
{
    if (!(seconds > 0))
        return 0;
    const double ms = std::ceil(seconds * 1000.0);
    return ms >= double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms);
}

void RunLoop::performAfterDelay(double seconds, std::function<void()> block) const
{
    QObject *anchor = anchorFor(m_thread);
    if (!anchor) {
        qCWarning(lcFoundation) << "A block for a thread without an event loop was dropped";
        return;
    }
    const int ms = millisecondsForDelay(seconds);
    if (isCurrent()) {
        QTimer::singleShot(ms, Qt::PreciseTimer, anchor, std::move(block));
        return;
    }
    // Timers belong to their thread: start it there, for what is left of the delay once the loop
    // picks the call up, so that a busy loop does not add its backlog to the delay.
    const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    QMetaObject::invokeMethod(anchor, foundation::handOff([anchor, deadline, block = std::move(block)]() mutable {
                                  const qint64 left = deadline.remainingTime();
                                  QTimer::singleShot(int(std::clamp<qint64>(left, 0, std::numeric_limits<int>::max())),
                                                     Qt::PreciseTimer, anchor, std::move(block));
                              }),
                              Qt::QueuedConnection);
}
