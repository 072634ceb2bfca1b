// The resize grip of effect views.

#include "Views/KSAUViewResizeHandle.h"

#include <QMouseEvent>
#include <QPainter>

namespace {
// One flag shared by all handles. It is set by the first drag movement rather than by the press,
// and cleared on release.
bool gLiveResizeActive = false;
} // namespace

KSAUViewResizeHandle::KSAUViewResizeHandle(QWidget *parent)
    : QWidget(parent)
{
    setToolTip(QStringLiteral("Resize"));
    // The diagonal frame-resize cursor stands for resizing from the bottom-right corner.
    setCursor(Qt::SizeFDiagCursor);
}

bool KSAUViewResizeHandle::isLiveResizeActive()
{
    return gLiveResizeActive;
}

QWidget *KSAUViewResizeHandle::hitTest(const QPoint &pointInParent)
{
    return geometry().contains(pointInParent) ? this : nullptr;
}

void KSAUViewResizeHandle::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor color = m_isResizing ? palette().color(QPalette::Text) : QColor(Qt::gray);
    color.setAlphaF(0.35f);
    painter.setPen(QPen(color, m_isResizing ? 1.5 : 1.0));
    // With a side of 16 the first stroke runs from (4.5, 12.5) to (12.5, 4.5); each further one is
    // 4 longer along both axes.
    const double maxX = width(), maxY = height();
    // Three strokes across the corner, the longest outermost.
    for (int i = 0; i < 3; ++i)
        painter.drawLine(QPointF(maxX - 3.5 - 8 - 4 * i, maxY - 3.5), QPointF(maxX - 3.5, maxY - 3.5 - 8 - 4 * i));
}

void KSAUViewResizeHandle::mousePressEvent(QMouseEvent *event)
{
    // Global coordinates, because the handle itself moves as the view resizes and local ones would
    // shift with it.
    m_lastPosition = event->globalPosition();
    event->accept();
}

void KSAUViewResizeHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    // Steps, not totals: a press at x 100 followed by moves to 110 and 115 reports 10, then 5.
    const QPointF delta = event->globalPosition() - m_lastPosition;
    m_lastPosition = event->globalPosition();
    // Both flags are set before the delegate is called, so it already sees a live resize.
    m_isResizing = true;
    gLiveResizeActive = true;
    if (m_delegate)
        m_delegate->resizeHandle(this, delta.x(), delta.y());
    update();
}

void KSAUViewResizeHandle::mouseReleaseEvent(QMouseEvent *event)
{
    m_isResizing = false;
    gLiveResizeActive = false;
    // A zero step after the flags are cleared tells the delegate the drag has ended; a plain click
    // sends it too.
    if (m_delegate)
        m_delegate->resizeHandle(this, 0, 0);
    update();
    event->ignore();
}
