#pragma once
/// Small geometry the hosted views share: sums, rounding to whole points and to even sizes, a
/// window's title-bar height and a view's rectangle on the screen.

#include <QPointF>
#include <QRectF>
#include <QSizeF>

class QWidget;
class QWindow;

QPointF adding(const QPointF &a, const QPointF &b);
QSizeF adding(const QSizeF &a, const QSizeF &b);

/// Each component to the nearest whole number, halves away from zero.
double roundedToPoints(double value);
QPointF roundedToPoints(const QPointF &point);
QSizeF roundedToPoints(const QSizeF &size);

/// A component whose whole part is even stays; any other is raised to the first whole number
/// above it plus 0.5 (3 -> 4), and then never below 0. Hosted views get even sizes so that their
/// centre falls on a whole point when the client centres them.
double roundedToEven(double value);
QPointF roundedToEven(const QPointF &point);
QSizeF roundedToEven(const QSizeF &size);

/// The window's frame height minus its content height.
double titleBarHeight(const QWindow &window);

/// The view's rectangle in global screen coordinates (Qt's: origin at the top left); a zero
/// rectangle when the view's window has no native window yet.
QRectF screenFrame(const QWidget &view);
