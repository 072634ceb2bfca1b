/*
 * Fills a widget with one colour and lets the window system move the window on a left press.
 */
#include "dizevozov/SVBackgroundView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

SVBackgroundView::SVBackgroundView(QColor color, QWidget *parent) : QWidget(parent), m_color(std::move(color))
{
    // Qt need not clear the widget first, because paintEvent covers all of it.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void SVBackgroundView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), m_color);
}

void SVWindowMovingView::mousePressEvent(QMouseEvent *event)
{
    QWindow *handle = window()->windowHandle();
    // Without a native window, or if the platform declines the move, the press gets the default
    // handling.
    if (event->button() == Qt::LeftButton && handle && handle->startSystemMove()) {
        event->accept();
        return;
    }
    SVBackgroundView::mousePressEvent(event);
}
