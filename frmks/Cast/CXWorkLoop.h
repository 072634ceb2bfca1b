#pragma once
/// A thread with its own run loop (a Qt event loop), on which blocks run one at a time in the
/// order scheduled. The process's shared loop serves the channel's sockets and service resolution.

#include "foundation/RunLoop.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

class QObject;
class QThread;

class CXWorkLoop
{
public:
    /// The process's one shared loop, "com.rizudoza.CXWorkLoop", made on first use, never stopped.
    static CXWorkLoop &sharedWorkLoop();

    /// Start the thread; return once its run loop is known.
    CXWorkLoop();
    explicit CXWorkLoop(const QString &name);
    /// Joins the thread (after `exit`).
    ~CXWorkLoop();
    CXWorkLoop(const CXWorkLoop &) = delete;
    CXWorkLoop &operator=(const CXWorkLoop &) = delete;

    /// On the loop's thread the block runs at once; from elsewhere the caller waits until it ran.
    void dispatchSync(const std::function<void()> &block);
    /// On the loop's thread the block runs at once; from elsewhere it is queued.
    void dispatchAsync(std::function<void()> block);
    /// Stops the loop; with `wait`, returns once the thread has ended (unless called on it).
    void exit(bool wait);

    QThread *cfRunLoop() const { return _pthread; }
    RunLoop nsRunLoop() const { return *_nsRunLoop; }
    /// An object living on the loop's thread, for objects that must be created or parented there.
    QObject *context() const { return _context; }
    bool isCurrent() const;

private:
    QString _name;
    std::mutex _lock;
    std::condition_variable _signal;
    QThread *_pthread = nullptr;
    QObject *_context = nullptr;
    std::optional<RunLoop> _nsRunLoop;
    bool _stopped = false;
};
