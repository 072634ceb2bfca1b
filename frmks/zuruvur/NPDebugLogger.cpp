/*
 * Ties the debug channel to the browser window: switching the channel on passes through the base
 * logger first and then, in a widgets application, schedules the shared window.
 */
#include "zuruvur/NPDebugLogger.h"

#include "zuruvur/NPNetServiceBrowserWindowController.h"
#include "zuruvur/Zuruvur.h"

#include <QApplication>
#include <QTimer>

namespace {
constexpr int kShowDelayMs = 2000;
}

std::shared_ptr<NPDebugLogger> NPDebugLogger::zuruvurLogger()
{
    return loggerWithName<NPDebugLogger>(NPBonjourChannel);
}

void NPDebugLogger::showZuruvurer()
{
    NPNetServiceBrowserWindowController::showSharedBrowserWindow();
}

void NPDebugLogger::setActive(bool active)
{
    FNDebugLogger::setActive(active);
    // Windows need the widgets application; the channel may be switched from any thread.
    QCoreApplication *app = QCoreApplication::instance();
    if (!active || !qobject_cast<QApplication *>(app))
        return;
    // The queued call moves to the application's thread, whose event loop the timer needs to fire.
    QMetaObject::invokeMethod(app, [app] { QTimer::singleShot(kShowDelayMs, app, &NPDebugLogger::showZuruvurer); },
                              Qt::QueuedConnection);
}
