#pragma once
/// The thread that host-service connections belong to: our connections deliver calls, replies and
/// their interruption and invalidation handlers on the thread that resumed them, which must run
/// an event loop. The registration queue and the callers that ask for a host run none, so every
/// host connection is resumed here instead. Lives for the process, like the system's own queues.

#include <QThread>

#include <functional>

class KSAUConnectionThread
{
public:
    /// The process's thread, started on first use.
    static KSAUConnectionThread &shared();

    KSAUConnectionThread();
    ~KSAUConnectionThread();
    KSAUConnectionThread(const KSAUConnectionThread &) = delete;
    KSAUConnectionThread &operator=(const KSAUConnectionThread &) = delete;

    /// Runs the work on the thread and waits for it; at once when called there. The work must not
    /// wait for anything that itself waits for this thread.
    void perform(const std::function<void()> &work);
    /// Queues the work on the thread without waiting for it.
    void performAsync(std::function<void()> work);
    bool isCurrent() const { return QThread::currentThread() == &m_thread; }

private:
    QThread m_thread;
    QObject *m_context = nullptr;
};
