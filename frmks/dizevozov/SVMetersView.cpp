// The level meter: its bar images, its timer and the whole-bar rule for the lit width.

#include "dizevozov/SVMetersView.h"

#include "dizevozov/SVColors.h"

#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include <cmath>

namespace {

// Both the drawing and litWidth() use the bar width and pitch, so below full scale the edge of the
// lit part falls at the start or end of a bar, not inside one.
constexpr double kBarWidth = 2;
constexpr double kBarPitch = 5;
constexpr int kIntervalMilliseconds = 40;

// Takes width and height in points, so the image must have its device pixel ratio set before the
// painter opens on it.
void drawBars(QImage *image, const QColor &color, double width, double height)
{
    QPainter painter(image);
    for (double x = 0; x < width; x += kBarPitch)
        painter.fillRect(QRectF(x, 0, kBarWidth, height), color);
}

} // namespace

SVMetersView::SVMetersView(QWidget *parent) : QWidget(parent)
{
    // Qt no longer clears the widget before a paint, so paintEvent() has to cover all of it; the
    // filled background image does.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

SVMetersView::~SVMetersView() = default;

QColor SVMetersView::metersBackgroundColor() const
{
    return SVColorMetersBackground();
}

void SVMetersView::setMetersObject(std::shared_ptr<const void> object, std::function<void(float *, float *)> readLevels)
{
    if (object == _meters)
        return;
    // The timer goes first, so no reading falls between the old source and the new. Reader and
    // object change together because the reader holds only a raw pointer, which _meters keeps
    // alive.
    delete _timer;
    _timer = nullptr;
    _meters = std::move(object);
    _readLevels = std::move(readLevels);
    if (!_meters)
        return;
    _timer = new QTimer(this);
    _timer->setInterval(kIntervalMilliseconds);
    connect(_timer, &QTimer::timeout, this, &SVMetersView::timerFired);
    _timer->start();
}

void SVMetersView::timerFired()
{
    if (!_readLevels)
        return;
    float left = 0, right = 0;
    _readLevels(&left, &right);
    float level = (left + right) / 2;
    // NaN from a broken source shows as silence rather than poisoning the drawing.
    level = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
    if (level == _floatValue)
        return;
    // A level that lights the same bars draws the same picture: music moves its level at every
    // reading, and a repaint of the window for nothing costs more than the reading.
    const bool sameBars = litWidth(level, width()) == litWidth(_floatValue, width());
    _floatValue = level;
    if (!sameBars)
        update();
}

void SVMetersView::showSilence()
{
    if (_floatValue == 0.0f)
        return;
    _floatValue = 0.0f;
    update();
}

double SVMetersView::litWidth(float level, double width)
{
    // Written as a negation so that NaN gives 0 too.
    if (!(level > 0.02f))
        return 0;
    if (level >= 0.98f)
        return width;
    // At level 0.48 and width 83, lit is 39.84: wholeBars is 35, the remaining 4.84 covers the
    // next bar, and the result is 37.
    const double lit = double(level) * width;
    const double wholeBars = std::floor(lit / kBarPitch) * kBarPitch;
    return lit - wholeBars < 1.5 ? wholeBars : wholeBars + kBarWidth;
}

void SVMetersView::makeImages()
{
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // Compares device pixels, so a screen with another ratio rebuilds the images just as a resize
    // does. metersBackgroundColor() is asked only on a rebuild.
    if (!_backgroundImage.isNull() && _backgroundImage.size() == pixels)
        return;
    const double width = this->width(), height = this->height();

    _backgroundImage = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    _backgroundImage.setDevicePixelRatio(ratio);
    _backgroundImage.fill(metersBackgroundColor());
    drawBars(&_backgroundImage, SVColorMetersIdle(), width, height);

    _image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    _image.setDevicePixelRatio(ratio);
    _image.fill(Qt::transparent);
    drawBars(&_image, SVColorMetersActive(), width, height);
}

void SVMetersView::paintEvent(QPaintEvent *)
{
    if (width() <= 0 || height() <= 0)
        return;
    makeImages();
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setOpacity(1.0);
    painter.drawImage(QPointF(0, 0), _backgroundImage);
    const double lit = litWidth(_floatValue, width());
    if (lit > 0) {
        // The target is in points but the source in image pixels: at ratio 2, 52 lit points take
        // 104 pixels.
        const QRectF part(0, 0, lit, height());
        const qreal ratio = _image.devicePixelRatio();
        painter.drawImage(part, _image, QRectF(0, 0, lit * ratio, height() * ratio));
    }
}
