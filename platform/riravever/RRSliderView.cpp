// The image slider: layout of track and knob, value <-> knob position, and the user's input.

#include "riravever/RRSliderView.h"

#include "riravever/RRDrawing.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <cmath>

namespace {

// Without images the slider still has a shape, so that it can be laid out and used.
constexpr double kDefaultKnobSide = 16;
constexpr double kDefaultTrackThickness = 4;

} // namespace

RRSliderView::RRSliderView(QWidget *parent) : RRSliderView(Qt::Horizontal, parent) {}

// The slider grows along its orientation and keeps the thickness of its size hint across it.
// Strong focus lets both Tab and a click bring it the keys that keyPressEvent handles.
RRSliderView::RRSliderView(Qt::Orientation orientation, QWidget *parent) : QWidget(parent), m_orientation(orientation)
{
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(orientation == Qt::Horizontal ? QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed)
                                                : QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding));
}

// Pushes the maximum up if needed, so that minimum <= maximum holds, as std::clamp requires. With
// a range of 0 to 10, a minimum of 20 makes both ends 20, and setting the value again pulls it to
// 20.
void RRSliderView::setMinValue(double value)
{
    if (std::isnan(value))
        return;
    m_minValue = value;
    m_maxValue = std::max(m_maxValue, value);
    setDoubleValue(m_value);
}

// The mirror of setMinValue: a maximum below the minimum pulls the minimum down with it.
void RRSliderView::setMaxValue(double value)
{
    if (std::isnan(value))
        return;
    m_maxValue = value;
    m_minValue = std::min(m_minValue, value);
    setDoubleValue(m_value);
}

void RRSliderView::setDoubleValue(double value)
{
    // NaN would pass through std::clamp and never equal the stored value; infinities are simply
    // clamped to the range.
    if (std::isnan(value))
        return;
    value = std::clamp(value, m_minValue, m_maxValue);
    if (value == m_value)
        return;
    m_value = value;
    update();
}

void RRSliderView::setKnobOverhang(double overhang)
{
    // The overhang goes straight into the knob's travel, where an infinite or NaN value would
    // spoil every position.
    m_knobOverhang = std::isfinite(overhang) ? overhang : 0;
    update();
}

void RRSliderView::setImage(ImageSlot slot, const QImage &image)
{
    if (slot < 0 || slot >= ImageSlotCount)
        return;
    // The track's thickness is not touched here; adjustRects takes it from the repeat image.
    m_images[slot] = image;
    update();
}

// Never empty. The normal image alone decides, so the pressed and disabled images are drawn at the
// same size and the knob's travel does not change with its state.
QSizeF RRSliderView::knobSize() const
{
    const QSizeF size = RRImagePointSize(m_images[KnobImage]);
    return size.isEmpty() ? QSizeF(kDefaultKnobSide, kDefaultKnobSide) : size;
}

void RRSliderView::adjustRects()
{
    const QSizeF repeat = RRImagePointSize(m_images[TrackRepeatImage]);
    if (repeat.isEmpty())
        m_trackThickness = kDefaultTrackThickness;
    else
        m_trackThickness = m_orientation == Qt::Horizontal ? repeat.height() : repeat.width();
    update();
}

QRectF RRSliderView::trackRect() const
{
    // Follows the bounds as they are now: a hidden widget gets its resize event only when shown.
    if (m_orientation == Qt::Horizontal)
        return QRectF(0, (height() - m_trackThickness) / 2, width(), m_trackThickness);
    return QRectF((width() - m_trackThickness) / 2, 0, m_trackThickness, height());
}

// Gives the knob's centre at the minimum and at the maximum. A 100 wide slider with a 16 wide knob
// runs from 8 to 92, and an overhang of 2 widens that to 6 and 94. Vertically start is the larger
// number, because y grows downwards and the minimum is at the bottom.
void RRSliderView::knobTravel(double *start, double *end) const
{
    const QSizeF knob = knobSize();
    if (m_orientation == Qt::Horizontal) {
        *start = knob.width() / 2 - m_knobOverhang;
        *end = width() - knob.width() / 2 + m_knobOverhang;
    } else {
        *start = height() - knob.height() / 2 + m_knobOverhang;
        *end = knob.height() / 2 - m_knobOverhang;
    }
}

QRectF RRSliderView::knobRect() const
{
    double start, end;
    knobTravel(&start, &end);
    const double range = m_maxValue - m_minValue;
    // An empty range would divide by zero, so the knob rests at the minimum end. Otherwise, with
    // travel from 8 to 92, value 5 of 0 to 10 gives 8 + 0.5 * 84 = 50.
    const double fraction = range > 0 ? (m_value - m_minValue) / range : 0;
    const double centre = start + fraction * (end - start);
    const QSizeF knob = knobSize();
    if (m_orientation == Qt::Horizontal)
        return QRectF(centre - knob.width() / 2, (height() - knob.height()) / 2, knob.width(), knob.height());
    return QRectF((width() - knob.width()) / 2, centre - knob.height() / 2, knob.width(), knob.height());
}

// The inverse of knobRect: with travel from 8 to 92 and a range of 0 to 10, x = 29 gives 21 / 84 =
// 0.25 and so 2.5. Vertically both differences are negative, so the fraction still grows towards
// the top. Points beyond the ends give the end values.
double RRSliderView::valueForPoint(const QPointF &point) const
{
    double start, end;
    knobTravel(&start, &end);
    // Without any travel the division below would have a zero divisor.
    if (start == end)
        return m_minValue;
    const double along = m_orientation == Qt::Horizontal ? point.x() : point.y();
    const double fraction = std::clamp((along - start) / (end - start), 0.0, 1.0);
    return m_minValue + fraction * (m_maxValue - m_minValue);
}

QSize RRSliderView::sizeHint() const
{
    const QSizeF knob = knobSize();
    const int thickness = int(std::ceil(knob.height()));
    return m_orientation == Qt::Horizontal ? QSize(100, thickness) : QSize(int(std::ceil(knob.width())), 100);
}

void RRSliderView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const bool enabled = isEnabled();
    const auto pick = [&](ImageSlot normal, ImageSlot disabled) {
        // The normal image stands in when the slider is disabled but has no image for that state.
        return enabled || m_images[disabled].isNull() ? m_images[normal] : m_images[disabled];
    };
    const QImage minCap = pick(TrackMinCapImage, TrackMinCapDisabledImage);
    const QImage repeat = pick(TrackRepeatImage, TrackRepeatDisabledImage);
    const QImage maxCap = pick(TrackMaxCapImage, TrackMaxCapDisabledImage);
    const QRectF knob = knobRect();

    // The filled part runs from the minimum end to the knob's centre.
    const QRectF track = trackRect();
    // Only the edge at the knob moves; the one at the minimum end stays, which is the left edge
    // or, vertically, the bottom.
    QRectF fill = track;
    if (m_orientation == Qt::Horizontal)
        fill.setRight(knob.center().x());
    else
        fill.setTop(knob.center().y());

    if (repeat.isNull()) {
        painter.fillRect(track, palette().color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Mid));
        painter.fillRect(fill, palette().color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Highlight));
    } else {
        RRDrawThreePartImage(&painter, track, minCap, repeat, maxCap, m_orientation);
        // The filled part gets no end cap, as it stops at the knob's centre and the knob is
        // painted over it afterwards.
        RRDrawThreePartImage(&painter, fill, pick(FillCapImage, FillCapDisabledImage),
                             pick(FillRepeatImage, FillRepeatDisabledImage), QImage(), m_orientation);
    }

    QImage knobImage = pick(KnobImage, KnobDisabledImage);
    if (enabled && m_tracking && !m_images[KnobPressedImage].isNull())
        knobImage = m_images[KnobPressedImage];
    if (knobImage.isNull()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(palette().color(QPalette::Dark));
        painter.setBrush(palette().color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Button));
        // The inset of half a pixel keeps the one pixel wide outline inside the knob's rectangle.
        painter.drawEllipse(knob.adjusted(0.5, 0.5, -0.5, -0.5));
    } else {
        painter.drawImage(knob, knobImage);
    }
}

// Input handlers come through here, while setDoubleValue alone emits nothing. The comparison is
// made after clamping, so pushing on at the end of the range does not emit action.
void RRSliderView::userSetValue(double value)
{
    const double before = m_value;
    setDoubleValue(value);
    if (m_value != before)
        Q_EMIT action();
}

double RRSliderView::step() const
{
    // Without a positive increment a step is a tenth of the range: 0.1 for 0 to 1.
    return m_increment > 0 ? m_increment : (m_maxValue - m_minValue) / 10;
}

void RRSliderView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    m_tracking = true;
    // Taking hold of the knob off its centre must not move it: the pointer keeps its place on
    // the knob. A press elsewhere on the track brings the knob's centre there.
    const QPointF position = event->position();
    // Must be worked out before the value changes, since that moves knobRect. With the knob
    // centred at 50, a press at 53 keeps an offset of 3, and later positions are read 3 less.
    m_grabOffset = knobRect().contains(position) ? position - knobRect().center() : QPointF();
    userSetValue(valueForPoint(position - m_grabOffset));
    update();
}

void RRSliderView::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_tracking) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    userSetValue(valueForPoint(event->position() - m_grabOffset));
}

void RRSliderView::mouseReleaseEvent(QMouseEvent *event)
{
    // Letting go of another button during a drag does not end it.
    if (!m_tracking || event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    userSetValue(valueForPoint(event->position() - m_grabOffset));
    m_tracking = false;
    // The pressed image has to give way to the normal one even if the value did not change.
    update();
}

void RRSliderView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Right:
    // Right and Up both raise the value, whatever the orientation; a step past the end is clamped.
    case Qt::Key_Up:
        userSetValue(m_value + step());
        break;
    case Qt::Key_Left:
    case Qt::Key_Down:
        userSetValue(m_value - step());
        break;
    case Qt::Key_Home:
        userSetValue(m_minValue);
        break;
    case Qt::Key_End:
        userSetValue(m_maxValue);
        break;
    default:
        // The base class ignores keys it does not use, so they can travel on to the parent.
        QWidget::keyPressEvent(event);
    }
}

void RRSliderView::wheelEvent(QWheelEvent *event)
{
    const QPoint delta = event->angleDelta();
    // Vertical scrolling wins over horizontal. Only the sign is used, so each event moves one step
    // however large its delta is.
    const int amount = delta.y() != 0 ? delta.y() : delta.x();
    if (amount == 0) {
        event->ignore();
        return;
    }
    userSetValue(m_value + (amount > 0 ? step() : -step()));
    // Accepted even when the value is already at its end, so that a surrounding scroll area does
    // not start to move.
    event->accept();
}
