/*
 * Looks both images up by name when they are set, keeps them as icons, and on each paint chooses
 * one from the button's pressed and enabled state.
 */
#include "dizevozov/SVImageButton.h"

#include "virirez/FNGuiCategories.h"

#include <QPainter>

namespace {

QIcon imageNamed(const QString &name)
{
    const QString path = ks_imagePathNamed(name);
    return path.isEmpty() ? QIcon() : QIcon(path);
}

} // namespace

SVImageButton::SVImageButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::TabFocus);
}

void SVImageButton::setImages(const QString &imageName, const QString &pressedImageName)
{
    if (imageName == m_imageName && pressedImageName == m_pressedImageName)
        return;
    m_imageName = imageName;
    m_pressedImageName = pressedImageName;
    m_image = imageNamed(imageName);
    m_pressedImage = imageNamed(pressedImageName);
    update();
}

QSize SVImageButton::sizeHint() const
{
    return QSize(24, 24);
}

void SVImageButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Without a pressed image the button keeps its resting one while held, since a null icon would
    // leave it blank.
    const QIcon &image = isDown() && !m_pressedImage.isNull() ? m_pressedImage : m_image;
    image.paint(&painter, rect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}
