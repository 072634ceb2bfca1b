// The image pop-up button: its images, its pressed state and its title.

#include "dizevozov/SVPopUpButton.h"

#include "riravever/RRDrawing.h"
#include "virirez/FNGuiCategories.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>

SVPopUpButton::SVPopUpButton(QWidget *parent) : QComboBox(parent)
{
    awakeFromNib();
}

void SVPopUpButton::awakeFromNib()
{
    m_leftCap = ks_imageNamed(QStringLiteral("sv_popup_leftcap"));
    m_middle = ks_imageNamed(QStringLiteral("sv_popup_repeat-x"));
    m_rightCap = ks_imageNamed(QStringLiteral("sv_popup_rightcap"));
    m_pressedLeftCap = ks_imageNamed(QStringLiteral("sv_popup_pressed_leftcap"));
    m_pressedMiddle = ks_imageNamed(QStringLiteral("sv_popup_pressed_repeat-x"));
    m_pressedRightCap = ks_imageNamed(QStringLiteral("sv_popup_pressed_rightcap"));
    m_titleFont = QApplication::font();
    // Sizes are in points of the interface, which are device-independent pixels here.
    m_titleFont.setPixelSize(11);
    m_titleColor = Qt::white;
    update();
}

void SVPopUpButton::drawButton(QPainter *painter, bool pressed) const
{
    if (pressed)
        RRDrawThreePartImage(painter, rect(), m_pressedLeftCap, m_pressedMiddle, m_pressedRightCap, Qt::Horizontal);
    else
        RRDrawThreePartImage(painter, rect(), m_leftCap, m_middle, m_rightCap, Qt::Horizontal);
}

void SVPopUpButton::drawFocusRingMask(QPainter *painter) const
{
    // The resting images are used even while the button is held, so the mask's shape doesn't
    // change with the press.
    drawButton(painter, false);
}

void SVPopUpButton::paintEvent(QPaintEvent *)
{
    if (m_leftCap.isNull())
        return;
    QPainter painter(this);
    drawButton(&painter, m_highlighted);
    const QString title = currentText();
    if (!title.isEmpty()) {
        painter.setFont(m_titleFont);
        painter.setPen(m_titleColor);
        // The title box starts 5 in and 3 down and runs to the right and bottom edges: a button
        // 100 wide leaves 95 for the text, and a longer title is cut off there.
        painter.drawText(QRectF(5, 3, width() - 5, height() - 3), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         title);
    }
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void SVPopUpButton::setHighlighted(bool highlighted)
{
    if (m_highlighted == highlighted)
        return;
    m_highlighted = highlighted;
    update();
}

void SVPopUpButton::mousePressEvent(QMouseEvent *event)
{
    // Highlighted before the base class runs, because the base class may open the list from inside
    // this call.
    if (event->button() == Qt::LeftButton)
        setHighlighted(true);
    QComboBox::mousePressEvent(event);
}

void SVPopUpButton::mouseReleaseEvent(QMouseEvent *event)
{
    QComboBox::mouseReleaseEvent(event);
    // With the list open the release leaves the highlight on, and hidePopup() clears it later;
    // with no list open, it has to be cleared here.
    if (event->button() == Qt::LeftButton && !view()->isVisible())
        setHighlighted(false);
}

void SVPopUpButton::showPopup()
{
    // The list can also open from the keyboard, with no mouse press before it. After a press this
    // call changes nothing, as setHighlighted() ignores an equal value.
    setHighlighted(true);
    QComboBox::showPopup();
}

void SVPopUpButton::hidePopup()
{
    // isHighlighted() stays true until the base class has closed the list.
    QComboBox::hidePopup();
    setHighlighted(false);
}
