#include "foundation/DispatchQueue.h"

#include "foundation/Assert.h"
#include "foundation/FoundationLogging.h"
#include "foundation/HandOff.h"
#include "foundation/RunLoop.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

bool onMainThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace

bool DispatchQueue::setCurrentThreadRealTime()
{
    sched_param parameters{};
    parameters.sched_priority = std::min(realTimePriority, sched_get_priority_max(SCHED_FIFO));
    // Reset on fork: a child started from this thread must not inherit real-time scheduling.
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &parameters) == 0)
        return true;
    const int error = errno;
    static std::once_flag logged;
    std::call_once(logged, [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        qCWarning(lcFoundation).noquote() << "Real-time scheduling refused for thread" << name << "("
                                          << QString::fromLocal8Bit(std::strerror(error))
                                          << "); real-time threads run at normal priority";
    });
    errno = error;
    return false;
}

struct DispatchQueue::Worker
{
    QString label;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Block> ready;
    // Ordered by due time, then by the order they were queued.
    std::map<std::pair<Clock::time_point, quint64>, Block> delayed;
    quint64 sequence = 0;
    bool closed = false;
    std::thread thread;

    static thread_local const Worker *current;

    void run(Attribute attribute)
    {
        current = this;
        // The kernel keeps 15 characters of a thread name; the end of a label tells queues apart.
        pthread_setname_np(pthread_self(), label.right(15).toUtf8().constData());
        if (attribute == Attribute::RealTime)
            setCurrentThreadRealTime();

        std::unique_lock lock(mutex);
        for (;;) {
            const auto now = Clock::now();
            while (!delayed.empty() && delayed.begin()->first.first <= now) {
                ready.push_back(std::move(delayed.begin()->second));
                delayed.erase(delayed.begin());
            }
            if (!ready.empty()) {
                Block block = std::move(ready.front());
                ready.pop_front();
                lock.unlock();
                block();
                block = nullptr; // its captures are released outside the lock, too
                lock.lock();
                continue;
            }
            if (closed)
                break;
            if (delayed.empty())
                wake.wait(lock);
            else
                wake.wait_until(lock, delayed.begin()->first.first);
        }
        auto dropped = std::move(delayed);
        delayed.clear();
        lock.unlock();
        dropped.clear();
        current = nullptr;
    }

    /// Queues a block; answers false (and leaves the block with the caller) once closed.
    bool enqueue(Block &block, std::optional<Clock::time_point> due = std::nullopt)
    {
        {
            std::lock_guard lock(mutex);
            if (closed)
                return false;
            if (due)
                delayed.emplace(std::make_pair(*due, sequence++), std::move(block));
            else
                ready.push_back(std::move(block));
        }
        wake.notify_one();
        return true;
    }
};

thread_local const DispatchQueue::Worker *DispatchQueue::Worker::current = nullptr;

DispatchQueue::DispatchQueue(const QString &label, Attribute attribute)
    : m_label(label), m_worker(std::make_shared<Worker>())
{
    m_worker->label = label;
    // The thread shares the worker, so that it can finish a drain after the queue object is gone.
    m_worker->thread = std::thread([worker = m_worker, attribute] { worker->run(attribute); });
}

DispatchQueue::DispatchQueue(MainTag) : m_label(QStringLiteral("main")) {}

DispatchQueue::~DispatchQueue()
{
    if (!m_worker)
        return;
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->closed = true;
    }
    m_worker->wake.notify_one();
    if (isCurrent())
        m_worker->thread.detach();
    else
        m_worker->thread.join();
}

DispatchQueue &DispatchQueue::main()
{
    // Never destroyed: blocks may be posted to it until the very end of the process.
    static DispatchQueue *queue = new DispatchQueue(MainTag{});
    return *queue;
}

QString DispatchQueue::currentQueueLabel()
{
    if (const Worker *worker = Worker::current)
        return worker->label;
    return onMainThread() ? main().label() : QString();
}

bool DispatchQueue::isCurrent() const
{
    if (!m_worker)
        return onMainThread();
    return Worker::current == m_worker.get();
}

void DispatchQueue::async(Block block)
{
    if (!m_worker) {
        if (QCoreApplication *app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, foundation::handOff(std::move(block)), Qt::QueuedConnection);
        return;
    }
    m_worker->enqueue(block);
}

void DispatchQueue::after(double seconds, Block block)
{
    if (!m_worker) {
        RunLoop::main().performAfterDelay(seconds, std::move(block));
        return;
    }
    const auto delay = std::chrono::milliseconds(RunLoop::millisecondsForDelay(seconds));
    m_worker->enqueue(block, Clock::now() + delay);
}

void DispatchQueue::sync(const Block &block)
{
    FN_ASSERT(!isCurrent(), "sync onto the queue the caller is running on would wait for itself forever");
    QCoreApplication *app = m_worker ? nullptr : QCoreApplication::instance();
    if (!m_worker && !app)
        return;
    // The waiter's state lives on this stack; the queued call holds one pointer to it, which fits
    // std::function's inline buffer, so a sync from the audio side does not allocate.
    struct Waiter
    {
        const Block *block = nullptr;
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;

        void finish()
        {
            std::lock_guard lock(mutex);
            done = true;
            condition.notify_one();
        }
    } waiter;
    waiter.block = &block;
    // Ends the wait once: after running the block, or when the call is destroyed unrun (the
    // application dropped it on its way out).
    class Call
    {
    public:
        explicit Call(Waiter *waiter) : m_waiter(waiter) {}
        Call(Call &&other) noexcept : m_waiter(std::exchange(other.m_waiter, nullptr)) {}
        Call &operator=(Call &&) = delete;
        ~Call()
        {
            if (m_waiter)
                m_waiter->finish();
        }
        void operator()()
        {
            (*m_waiter->block)();
            std::exchange(m_waiter, nullptr)->finish();
        }

    private:
        Waiter *m_waiter;
    };
    if (app) {
        // A queued call and our own wait rather than Qt's blocking call: the wait is then on a
        // lock the thread sanitizer sees, and nothing of the call lives on this stack for Qt to
        // read after the block has run.
        QMetaObject::invokeMethod(app, foundation::handOff(Call(&waiter)), Qt::QueuedConnection);
    } else {
        Block wrapper = [w = &waiter] {
            (*w->block)();
            w->finish();
        };
        if (!m_worker->enqueue(wrapper))
            return;
    }
    std::unique_lock lock(waiter.mutex);
    waiter.condition.wait(lock, [&] { return waiter.done; });
}
