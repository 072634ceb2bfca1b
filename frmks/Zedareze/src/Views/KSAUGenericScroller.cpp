// The generic parameter view's scroller.

#include "Views/KSAUGenericScroller.h"

#include <QScrollBar>
#include <QWheelEvent>

// Hands wheel events to QScrollArea only while the content is taller than the viewport; ignored
// ones travel on to the parent widget.
KSAUGenericScroller::KSAUGenericScroller(QWidget *parent)
    : QScrollArea(parent)
{
}

void KSAUGenericScroller::wheelEvent(QWheelEvent *event)
{
    const QWidget *document = widget();
    if (document && document->height() > viewport()->height() + 0.5) {
        QScrollArea::wheelEvent(event);
        return;
    }
    event->ignore();
}
