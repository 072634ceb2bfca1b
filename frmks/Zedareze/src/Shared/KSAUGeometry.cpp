// Geometry helpers of the hosted views.

#include "Shared/KSAUGeometry.h"

#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>

QPointF adding(const QPointF &a, const QPointF &b)
{
    return {a.x() + b.x(), a.y() + b.y()};
}

QSizeF adding(const QSizeF &a, const QSizeF &b)
{
    return {a.width() + b.width(), a.height() + b.height()};
}

double roundedToPoints(double value)
{
    return std::round(value);
}

QPointF roundedToPoints(const QPointF &point)
{
    return {roundedToPoints(point.x()), roundedToPoints(point.y())};
}

QSizeF roundedToPoints(const QSizeF &size)
{
    return {roundedToPoints(size.width()), roundedToPoints(size.height())};
}

double roundedToEven(double value)
{
    // Without this test positive infinity would pass through the last line unchanged.
    if (!std::isfinite(value))
        return 0.0;
    // Truncation drops the fraction before the parity test: 4.6 counts as even and comes back as
    // 4.6, and -4 comes back as -4, since the lower bound of 0 applies just to the line below.
    if (std::fmod(std::trunc(value), 2.0) == 0.0)
        return value;
    return std::max(0.0, std::floor(value + 0.5) + 1.0);
}

QPointF roundedToEven(const QPointF &point)
{
    return {roundedToEven(point.x()), roundedToEven(point.y())};
}

QSizeF roundedToEven(const QSizeF &size)
{
    return {roundedToEven(size.width()), roundedToEven(size.height())};
}

double titleBarHeight(const QWindow &window)
{
    return window.frameGeometry().height() - window.geometry().height();
}

QRectF screenFrame(const QWidget &view)
{
    if (!view.window() || !view.window()->windowHandle())
        return {};
    // The view's own corner is mapped and its own size used, so a child view gets its own
    // rectangle, not that of its window.
    return QRectF(view.mapToGlobal(QPoint(0, 0)), QSizeF(view.size()));
}
