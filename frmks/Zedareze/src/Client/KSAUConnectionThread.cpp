// The event-loop thread of the host connections.

#include "Client/KSAUConnectionThread.h"

#include "foundation/HandOff.h"

#include <QMetaObject>

KSAUConnectionThread &KSAUConnectionThread::shared()
{
    // Never destroyed: connections may be released by static destructors after main returns, and
    // they hand their last clean-up to this thread.
    static KSAUConnectionThread *thread = new KSAUConnectionThread;
    return *thread;
}

KSAUConnectionThread::KSAUConnectionThread()
{
    m_thread.setObjectName(QStringLiteral("com.rizudoza.zedareze.connections"));
    m_thread.start();
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
}

KSAUConnectionThread::~KSAUConnectionThread()
{
    perform([this] { delete m_context; });
    m_thread.quit();
    m_thread.wait();
}

void KSAUConnectionThread::perform(const std::function<void()> &work)
{
    if (isCurrent()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(m_context, foundation::handOff(work), Qt::BlockingQueuedConnection);
}

void KSAUConnectionThread::performAsync(std::function<void()> work)
{
    QMetaObject::invokeMethod(m_context, foundation::handOff(std::move(work)), Qt::QueuedConnection);
}
