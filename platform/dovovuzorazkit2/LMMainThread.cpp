/*
 * Posts work to the thread the application object lives on, which is also what counts as the main
 * thread here.
 */
#include "dovovuzorazkit2/LMMainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

void LMRunOnMainThread(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        work();
        return;
    }
    // Queued even when called on the main thread, so the work then waits for the event loop
    // instead of running inside this call.
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

bool LMIsMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}
