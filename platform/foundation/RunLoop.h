#pragma once
/// The run loop of a thread is its Qt event loop: the main thread's (QCoreApplication) or a
/// QThread's. Blocks performed on it run on that thread from the event loop, never within the
/// caller's own call, even with a delay of 0 ("the next pass"). A thread without a running Qt event
/// loop never runs them.

#include <QThread>

#include <functional>
#include <memory>

class RunLoop
{
public:
    /// The main thread's run loop (that of QCoreApplication).
    static RunLoop main();
    /// The calling thread's run loop.
    static RunLoop current();

    QThread *thread() const { return m_thread; }
    bool isCurrent() const { return QThread::currentThread() == m_thread; }

    /// Runs the block on this run loop once `seconds` have passed (0 or less, or NaN: the next
    /// pass). Callable from any thread. Dropped when the thread has no event loop to run it.
    void performAfterDelay(double seconds, std::function<void()> block) const;

    /// The same for a block that needs an object which it must not keep alive: the block runs only
    /// when the object still exists then.
    template<typename T>
    void performAfterDelay(double seconds, const std::weak_ptr<T> &target, std::function<void(T &)> block) const
    {
        performAfterDelay(seconds, [target, block = std::move(block)] {
            if (const std::shared_ptr<T> strong = target.lock())
                block(*strong);
        });
    }

    /// A delay in seconds as the whole milliseconds a Qt timer takes, rounded up so that a block
    /// never runs early; 0 for no delay, negative values or NaN.
    static int millisecondsForDelay(double seconds);

private:
    explicit RunLoop(QThread *thread) : m_thread(thread) {}
    QThread *m_thread;
};
