#include "app/speakerwindow/SVSpeakerViews.h"

#include "dizevozov/SVColors.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

SVBackgroundView::SVBackgroundView(QColor color, QWidget *parent) : QWidget(parent), m_color(std::move(color))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void SVBackgroundView::paintEvent(QPaintEvent *)
{
    QPainter(this).fillRect(rect(), m_color);
}

void SVWindowMovingView::mousePressEvent(QMouseEvent *event)
{
    QWindow *handle = window()->windowHandle();
    if (event->button() == Qt::LeftButton && handle && handle->startSystemMove()) {
        event->accept();
        return;
    }
    SVBackgroundView::mousePressEvent(event);
}

SVSpeakerView::SVSpeakerView(QWidget *parent) : SVWindowMovingView(SVColorSpeakerBackground(), parent) {}

void SVSpeakerView::contextMenuEvent(QContextMenuEvent *event)
{
    if (!m_menu) {
        event->ignore();
        return;
    }
    m_menu->popup(event->globalPos());
}

SVSpeakerDividerView::SVSpeakerDividerView(QWidget *parent) : SVBackgroundView(SVColorSpeakerDivider(), parent) {}

SVSpeakerHeaderView::SVSpeakerHeaderView(QWidget *parent)
    : SVWindowMovingView(SVColorSpeakerHeaderBackground(), parent)
{
}
