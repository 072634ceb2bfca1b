/*
 * Draws a button from two named icons: setImages looks them up and asks for a repaint, and
 * paintEvent picks one by the button's state.
 */
#include "app/speakerwindow/SVImageButton.h"

#include "speakers/SVImages.h"

#include <QPainter>

SVImageButton::SVImageButton(QWidget *parent) : QAbstractButton(parent)
{
    // Tab reaches the button, but a click does not take the focus.
    setFocusPolicy(Qt::TabFocus);
}

void SVImageButton::setImages(const QString &imageName, const QString &pressedImageName)
{
    if (imageName == m_imageName && pressedImageName == m_pressedImageName)
        return;
    m_imageName = imageName;
    m_pressedImageName = pressedImageName;
    m_image = SVImageNamed(imageName);
    m_pressedImage = SVImageNamed(pressedImageName);
    update();
}

QSize SVImageButton::sizeHint() const
{
    return QSize(24, 24);
}

void SVImageButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Without a pressed image the normal one stays while the button is down.
    const QIcon &image = isDown() && !m_pressedImage.isNull() ? m_pressedImage : m_image;
    image.paint(&painter, rect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}
