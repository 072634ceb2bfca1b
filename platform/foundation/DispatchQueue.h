#pragma once
/// A named serial queue: blocks run one at a time, in the order queued, on the queue's own thread.
/// `DispatchQueue::main()` is the Qt main thread's event loop under the same interface.
///
/// - `async` queues a block and returns; `after` queues it once the delay has passed (blocks that
///   come due join the queue behind those already waiting).
/// - `sync` queues a block and waits until it has run. Calling it on the queue one is running on
///   would wait for itself forever: it is a programming error and aborts (FN_ASSERT).
/// - A real-time queue asks for SCHED_FIFO for its thread; when the system refuses (no privilege,
///   no real-time budget) it runs on at normal priority, and the refusal is logged once per process.
/// - Destroying a queue closes it: blocks queued by async or sync before that still run, in order;
///   blocks waiting on `after` are dropped without running, and so is anything queued after the
///   close (including by the draining blocks themselves; a `sync` then returns at once without
///   running its block). The destructor waits for the drain, except when it runs on the queue's own
///   thread (a block dropping the last reference to its owner): then the thread finishes the drain
///   on its own and ends.
/// - On the main queue, `async` and `after` post to QCoreApplication's thread and `sync` from another
///   thread waits for the block. Without a QCoreApplication (before it is made, after it is gone)
///   blocks are dropped. The main queue is never closed.
///
/// Blocks are std::function: keep real-time paths to small captures (no allocation) or use a
/// pre-allocated queue of their own.

#include <QString>

#include <functional>
#include <memory>

class DispatchQueue
{
public:
    using Block = std::function<void()>;

    enum class Attribute {
        Serial,
        RealTime,
    };

    /// The SCHED_FIFO priority a real-time queue asks for: above every ordinary thread, below the
    /// kernel's interrupt threads (50) and the audio servers' device threads.
    static constexpr int realTimePriority = 20;
    /// Gives the calling thread that priority, not inherited by child processes. Where the system
    /// refuses (no privilege), the thread runs on at its normal priority and the refusal is logged
    /// once per process. Answers whether the thread is now real-time.
    static bool setCurrentThreadRealTime();

    explicit DispatchQueue(const QString &label, Attribute attribute = Attribute::Serial);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue &) = delete;
    DispatchQueue &operator=(const DispatchQueue &) = delete;

    /// The queue of the Qt main thread.
    static DispatchQueue &main();

    /// The label of the queue the caller runs on: a queue's label on its thread, "main" on the
    /// main thread, empty elsewhere.
    static QString currentQueueLabel();

    const QString &label() const { return m_label; }
    bool isMain() const { return !m_worker; }

    void async(Block block);
    void sync(const Block &block);
    void after(double seconds, Block block);

    /// Whether the caller is running on this queue.
    bool isCurrent() const;

private:
    struct Worker;
    struct MainTag {};
    explicit DispatchQueue(MainTag);

    QString m_label;
    std::shared_ptr<Worker> m_worker; // none for the main queue
};
