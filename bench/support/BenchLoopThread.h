#pragma once
/// A Qt event loop on a thread of its own, for a bench whose server lives there while the bench's
/// thread plays the client: `run` carries a block out on that thread and waits for it.

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <functional>

class BenchLoopThread
{
public:
    BenchLoopThread()
    {
        static int argc = 1;
        static char name[] = "bench";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~BenchLoopThread()
    {
        m_thread.quit();
        m_thread.wait();
    }
    BenchLoopThread(const BenchLoopThread &) = delete;
    BenchLoopThread &operator=(const BenchLoopThread &) = delete;

    void run(const std::function<void()> &block)
    {
        QMetaObject::invokeMethod(&m_context, block, Qt::BlockingQueuedConnection);
    }

private:
    QThread m_thread;
    QObject m_context;
};
