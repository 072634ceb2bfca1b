// The tour's row of page dots.
#include "dizevozov/GWTourCounterView.h"

#include <QMouseEvent>
#include <QPainter>

GWTourCounterViewDelegate::~GWTourCounterViewDelegate() = default;
void GWTourCounterViewDelegate::blipWasClickedAtIndex(unsigned) {}

GWTourCounterView::GWTourCounterView(QWidget *parent)
    : QWidget(parent)
{
}

GWTourCounterView::~GWTourCounterView() = default;

// The current page is left as it is, even if it now lies past the last dot; updateBlips() then
// marks no dot as current.
void GWTourCounterView::setMaxTourPages(unsigned pages)
{
    m_maxTourPages = pages;
    makeBlips();
}

void GWTourCounterView::setCurrentTourPage(unsigned page)
{
    m_currentTourPage = page;
    updateBlips();
}

void GWTourCounterView::setActiveColor(const QColor &color)
{
    m_activeColor = color;
    updateBlips();
}

void GWTourCounterView::setInactiveColor(const QColor &color)
{
    m_inactiveColor = color;
    updateBlips();
}

// Rebuilds the row from the page count and the present width, so it has to run again when either
// changes. The colours set here are placeholders that updateBlips() replaces before the next
// paint; with zero pages the list stays empty.
void GWTourCounterView::makeBlips()
{
    m_blips.clear();
    if (m_maxTourPages > 0) {
        // Each dot's position is its centre; the first is (W - (28 n - 12)) / 2 from the left.
        const qreal x0 = (width() - (kBlipPitch * m_maxTourPages - kBlipSize)) / 2;
        const qreal y = height() / 2.0;
        for (unsigned i = 0; i < m_maxTourPages; ++i)
            m_blips.append(Blip{QPointF(i * kBlipPitch + x0, y), 1.0, QColor(), QColor(), 2.0});
    }
    updateBlips();
}

// Styles the dots by their place relative to the current page, without moving them. With three
// pages and current page 1, dot 0 is filled in the inactive colour, dot 1 is filled in the active
// colour at 4/3 size, and dot 2 is only an outline.
void GWTourCounterView::updateBlips()
{
    for (qsizetype i = 0; i < m_blips.size(); ++i) {
        Blip &blip = m_blips[i];
        const auto index = static_cast<unsigned>(i);
        blip.lineWidth = 2.0;
        blip.stroke = index == m_currentTourPage ? m_activeColor : m_inactiveColor;
        if (index < m_currentTourPage) {
            blip.scale = 1.0;
            blip.fill = m_inactiveColor;
        } else if (index == m_currentTourPage) {
            blip.scale = 4.0 / 3.0;
            blip.fill = m_activeColor;
        } else {
            blip.scale = 1.0;
            blip.fill = Qt::transparent;
        }
    }
    update();
}

// Tests the square around each dot, so its corners count as hits too, and the square grows with
// the dot's scale. Gives -1 when the point is on no dot.
int GWTourCounterView::blipIndexAt(QPointF point) const
{
    for (qsizetype i = 0; i < m_blips.size(); ++i) {
        const Blip &blip = m_blips[i];
        const qreal half = kBlipSize * blip.scale / 2;
        if (QRectF(blip.position - QPointF(half, half), QSizeF(2 * half, 2 * half)).contains(point))
            return static_cast<int>(i);
    }
    return -1;
}

void GWTourCounterView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    for (const Blip &blip : std::as_const(m_blips)) {
        painter.setPen(QPen(blip.stroke, blip.lineWidth));
        painter.setBrush(blip.fill);
        const qreal radius = kBlipSize * blip.scale / 2;
        painter.drawEllipse(blip.position, radius, radius);
    }
}

void GWTourCounterView::mousePressEvent(QMouseEvent *event)
{
    const int index = blipIndexAt(event->position());
    // A click only reports the zero-based index; the current page stays until setCurrentTourPage()
    // is called.
    if (index >= 0 && m_delegate)
        m_delegate->blipWasClickedAtIndex(static_cast<unsigned>(index));
    // Accepted even when no dot was hit, so the press does not go on to the parent widget.
    event->accept();
}

void GWTourCounterView::resizeEvent(QResizeEvent *event)
{
    // The row follows the view's width, which a window's layout settles after the dots were made.
    QWidget::resizeEvent(event);
    makeBlips();
}
