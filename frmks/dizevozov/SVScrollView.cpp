// The speaker list's scroll view, which lets only vertical wheel events through.

#include "dizevozov/SVScrollView.h"

#include <QWheelEvent>

#include <cmath>

SVScrollView::SVScrollView(QWidget *parent) : QScrollArea(parent) {}

void SVScrollView::wheelEvent(QWheelEvent *event)
{
    // A trackpad gesture is rarely exactly vertical; any sideways part would pull the list
    // sideways, so such an event moves nothing at all, and is not handed on to the window either.
    const bool sideways = event->angleDelta().x() != 0 || std::abs(event->pixelDelta().x()) > 0;
    if (sideways) {
        event->accept();
        return;
    }
    QScrollArea::wheelEvent(event);
}
