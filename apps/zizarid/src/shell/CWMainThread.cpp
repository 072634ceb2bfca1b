#include "shell/CWMainThread.h"

#include "foundation/Assert.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

bool CWIsMainThread()
{
    const QCoreApplication *application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

bool CWPostToMainThread(std::function<void()> block)
{
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return false;
    return QMetaObject::invokeMethod(application, std::move(block), Qt::QueuedConnection);
}

void CWAssertMainThread()
{
    FN_ASSERT(CWIsMainThread(), "This method should be called from the main thread.");
}
