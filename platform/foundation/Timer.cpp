#include "foundation/Timer.h"

#include "foundation/HandOff.h"
#include "foundation/RunLoop.h"

#include <QTimer>

std::shared_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block)
{
    auto timer = std::make_shared<Timer>(Private{}, interval, repeats, std::move(block));
    auto *qtimer = new QTimer;
    qtimer->setTimerType(Qt::PreciseTimer);
    qtimer->setSingleShot(!repeats);
    qtimer->setInterval(RunLoop::millisecondsForDelay(interval));
    // The run loop's reference: the connection holds the timer until the QTimer is deleted.
    QObject::connect(qtimer, &QTimer::timeout, qtimer, [timer] { timer->fire(); });
    timer->m_timer = qtimer;
    qtimer->start();
    return timer;
}

Timer::Timer(Private, double interval, bool repeats, Block block)
    : m_interval(interval), m_repeats(repeats), m_block(std::move(block))
{
}

Timer::~Timer() = default;

void Timer::fire()
{
    if (!m_valid.load())
        return;
    // The block may invalidate the timer and so release the run loop's reference: hold one.
    const std::shared_ptr<Timer> self = shared_from_this();
    m_block(*this);
    if (!m_repeats)
        invalidate();
}

void Timer::invalidate()
{
    QTimer *timer = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_valid.exchange(false))
            return;
        timer = std::exchange(m_timer, nullptr);
    }
    if (!timer)
        return;
    // Deleted on its own thread; that drops the run loop's reference to us.
    if (timer->thread() == QThread::currentThread()) {
        timer->stop();
        timer->deleteLater();
    } else {
        QMetaObject::invokeMethod(timer, foundation::handOff([timer] { timer->stop(); timer->deleteLater(); }),
                                  Qt::QueuedConnection);
    }
}
