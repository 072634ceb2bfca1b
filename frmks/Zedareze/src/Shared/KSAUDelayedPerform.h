#pragma once
/// A named action of an object, run once after a delay; asking again first cancels what is still
/// waiting under that name, so a burst of requests runs the action once. The event loop has no
/// modes here: the action runs whatever the loop is doing (menus and drags included), and never
/// after the object is gone.

#include <QString>

#include <functional>

class QObject;

/// Call on the object's thread; the action runs there.
void performInAllModes(QObject *object, const QString &selector, std::function<void()> action, double afterDelay);
