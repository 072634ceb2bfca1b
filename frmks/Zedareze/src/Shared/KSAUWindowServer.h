#pragma once
/// What the display server says about windows by their number (an X window id): the list of
/// windows with their places, one window's bounds, its origin counted from the bottom of the screen
/// at the origin as the hosted views reckon it, and the screen it lies on. Read over the display
/// connection the application holds; without an X display every list is empty.

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

class QScreen;

/// Options of a window-information list; they combine as the window server's do.
enum KSAUWindowListOption : quint32 {
    KSAUWindowListOptionAll = 0,
    KSAUWindowListOptionOnScreenOnly = 1 << 0,
    KSAUWindowListOptionOnScreenAboveWindow = 1 << 1,
    KSAUWindowListOptionOnScreenBelowWindow = 1 << 2,
    KSAUWindowListOptionIncludingWindow = 1 << 3,
};

/// Keys of a window's information.
inline const QString kCGWindowNumber = QStringLiteral("kCGWindowNumber");
/// A rectangle as a map of "X", "Y", "Width" and "Height", in the server's pixels from the top
/// left of the whole display.
inline const QString kCGWindowBounds = QStringLiteral("kCGWindowBounds");
inline const QString kCGWindowIsOnscreen = QStringLiteral("kCGWindowIsOnscreen");
/// Only for windows that have a name, and an owner that says who it is.
inline const QString kCGWindowName = QStringLiteral("kCGWindowName");
inline const QString kCGWindowOwnerPID = QStringLiteral("kCGWindowOwnerPID");

/// The windows the options select, front to back. Every top-level window of the display unless
/// `IncludingWindow` alone names one (then that window, top-level or not), or `OnScreenAboveWindow`
/// / `OnScreenBelowWindow` take those in front of or behind `windowID` (with `IncludingWindow` that
/// one too); `OnScreenOnly` keeps the windows that are shown. Empty when nothing matches.
QVariantList windowInfoList(quint32 options, qint64 windowID);
/// The window's own information; empty when the display has no such window.
QVariantMap windowInfo(qint64 windowID);
/// The window's bounds; a zero rectangle when the display has no such window.
QRectF windowBounds(qint64 windowID);
/// The bounds' origin counted from the bottom left: x, and the height of the screen at the point
/// (0, 0) less y less the window's height, each cut to a whole number.
QPointF cocoaOrigin(qint64 windowID);
/// The first screen whose frame, counted from the bottom left as the origin is, holds the window's
/// origin; nullptr for none.
QScreen *screen(qint64 containingWindow);
