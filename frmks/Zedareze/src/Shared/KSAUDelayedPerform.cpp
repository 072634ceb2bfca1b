// Delayed, coalesced actions on an object's thread.

#include "Shared/KSAUDelayedPerform.h"

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

QString timerName(const QString &selector)
{
    return QStringLiteral("performInAllModes:") + selector;
}

} // namespace

void performInAllModes(QObject *object, const QString &selector, std::function<void()> action, double afterDelay)
{
    if (!object)
        return;
    const QString name = timerName(selector);
    for (QTimer *earlier : object->findChildren<QTimer *>(name, Qt::FindDirectChildrenOnly)) {
        earlier->stop();
        // deleteLater leaves the old timer a child until the event loop runs; without its name,
        // later searches no longer find it.
        earlier->setObjectName(QString());
        earlier->deleteLater();
    }
    auto *timer = new QTimer(object);
    timer->setObjectName(name);
    timer->setSingleShot(true);
    // Seconds become milliseconds: 0.25 gives 250, while negative, NaN and infinite delays give 0.
    // The cap below keeps the cast within int.
    const double milliseconds = std::isfinite(afterDelay) ? std::max(0.0, afterDelay * 1000.0) : 0.0;
    timer->setInterval(static_cast<int>(std::min(milliseconds, double(std::numeric_limits<int>::max()))));
    QObject::connect(timer, &QTimer::timeout, object, [timer, action = std::move(action)] {
        // The timer is released before the action runs, because the action may delete the object
        // and its child timer with it.
        timer->setObjectName(QString());
        timer->deleteLater();
        action();
    });
    timer->start();
}
