/*
 * Paints a centred button image and, while a repeating timer exists, a spinner turned about the
 * button's middle. startSpinning() fills a countdown and gets the timer from the injected
 * scheduler; each tick lowers the countdown, which gives the angle, and asks for a repaint. The
 * timer pointer doubles as the spinning flag, so a spin ends through stopTimer().
 */
#include "mainwindow/SVSSpinnerButton.h"

#include "foundation/Assert.h"
#include "virirez/FNGuiCategories.h"

#include <QPainter>
#include <QStyleOptionFocusRect>

#include <cmath>
#include <numbers>

SVSSpinnerButton::SVSSpinnerButton(QWidget *parent, SVSTimerScheduler scheduler)
    : QAbstractButton(parent), m_scheduler(std::move(scheduler))
{
    setFocusPolicy(Qt::TabFocus);
}

SVSSpinnerButton::~SVSSpinnerButton()
{
    // The timer's callback captures this, so it must be invalidated before the button goes.
    stopTimer();
}

void SVSSpinnerButton::setImage(const QImage &image, const QImage &pressed, const QImage &spinner)
{
    FN_ASSERT(!image.isNull(), "image != nil");
    FN_ASSERT(!pressed.isNull(), "pressed != nil");
    FN_ASSERT(!spinner.isNull(), "spinner != nil");
    // Both forms are drawn into the one _imageRect, which is computed from the normal image.
    FN_ASSERT(image.deviceIndependentSize() == pressed.deviceIndependentSize(), "Image and pressed image are different sizes");
    _buttonImage = image;
    _buttonPressedImage = pressed;
    _spinnerImage = spinner;
    layoutImage();
    update();
}

void SVSSpinnerButton::setImageNames(const QString &image, const QString &pressed, const QString &spinner)
{
    setImage(ks_imageNamed(image), ks_imageNamed(pressed), ks_imageNamed(spinner));
}

void SVSSpinnerButton::layoutImage()
{
    const QSizeF size = _buttonImage.deviceIndependentSize();
    // Rounded down to whole units: an image 24 wide in a button 29 wide starts at 2, not 2.5.
    _imageRect = QRectF(QPointF(std::floor((width() - size.width()) / 2), std::floor((height() - size.height()) / 2)), size);
}

void SVSSpinnerButton::resizeEvent(QResizeEvent *event)
{
    QAbstractButton::resizeEvent(event);
    layoutImage();
}

QSize SVSSpinnerButton::sizeHint() const
{
    return _spinnerImage.isNull() ? QSize(24, 24) : _spinnerImage.deviceIndependentSize().toSize();
}

void SVSSpinnerButton::startSpinning()
{
    _timerCountdown = kSpinDuration;
    // A spin under way keeps its timer and only gets a full countdown again.
    if (!_timer)
        _timer = m_scheduler(kTickInterval, true, [this] { timerFired(); });
    update();
}

void SVSSpinnerButton::timerFired()
{
    _timerCountdown -= kTickInterval;
    // From 2.0 in steps of 0.075, 26 ticks leave 0.05 and the 27th ends the spin.
    if (_timerCountdown <= 0)
        stopTimer();
    update();
}

void SVSSpinnerButton::stopTimer()
{
    // The scheduler runs the callback until the timer is invalidated, so dropping the pointer is
    // not enough.
    if (_timer)
        _timer->invalidate();
    _timer.reset();
}

double SVSSpinnerButton::spinnerAngle() const
{
    // 2.0 gives a full turn and 1.0 half a turn; as the countdown falls, the spinner turns
    // anticlockwise.
    return _timerCountdown * std::numbers::pi;
}

void SVSSpinnerButton::setVisible(bool visible)
{
    if (!visible)
        stopTimer();
    QAbstractButton::setVisible(visible);
}

void SVSSpinnerButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(_imageRect, isDown() ? _buttonPressedImage : _buttonImage);
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = _imageRect.toAlignedRect();
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
    if (_timer && !_spinnerImage.isNull()) {
        const QPointF centre = QRectF(rect()).center();
        const QSizeF size = _spinnerImage.deviceIndependentSize();
        // With the origin at the centre, the rotation, in degrees for QPainter, turns the image
        // about its own middle. This comes last because the transform is not restored.
        painter.translate(centre);
        painter.rotate(spinnerAngle() * 180 / std::numbers::pi);
        painter.drawImage(QRectF(QPointF(-size.width() / 2, -size.height() / 2), size), _spinnerImage);
    }
}
