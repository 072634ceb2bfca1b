#pragma once
/// Names of the window notifications that the hosted views post and observe around a window
/// leaving or reaching the screen.

#include <QString>

inline const QString windowWillOrderOffScreen = QStringLiteral("NSWindowWillOrderOffScreenNotification");
inline const QString windowDidOrderOffScreenAndFinishAnimating =
    QStringLiteral("NSWindowDidOrderOffScreenAndFinishAnimatingNotification");
inline const QString windowDidOrderOnScreenAndFinishAnimating =
    QStringLiteral("NSWindowDidOrderOnScreenAndFinishAnimatingNotification");
