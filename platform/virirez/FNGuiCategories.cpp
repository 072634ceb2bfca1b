/*
 * Helpers that set menu icons, fit images into square bitmaps, encode them as PNG and find named
 * images in the resources; they share no state.
 */
#include "virirez/FNGuiCategories.h"

#include <QAction>
#include <QBuffer>
#include <QColorSpace>
#include <QFile>
#include <QImageWriter>
#include <QPainter>

#include <cmath>

void ks_setImageAlwaysVisible(QAction *item, const QIcon &image)
{
    if (!item)
        return;
    item->setIcon(image);
    item->setIconVisibleInMenu(true);
}

QImage ks_squareBitmapWithDimension(const QImage &image, int dimension, double scaleFactor)
{
    if (image.isNull() || dimension <= 0 || !(scaleFactor > 0) || !std::isfinite(scaleFactor))
        return {};
    // Rounded to whole pixels: 16 at 1.25 gives 20 a side, while 1 at 0.4 rounds to 0 and gives a
    // null image.
    const int side = int(std::lround(dimension * scaleFactor));
    if (side <= 0)
        return {};
    QImage bitmap(side, side, QImage::Format_ARGB32_Premultiplied);
    bitmap.fill(Qt::transparent);
    QImage scaled = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    scaled.setDevicePixelRatio(1.0); // drawn pixel for pixel, whatever ratio the source had
    {
        QPainter painter(&bitmap);
        // A 200 x 100 image in a 20 pixel square is scaled to 20 x 10 and drawn at (0, 5).
        painter.drawImage((side - scaled.width()) / 2, (side - scaled.height()) / 2, scaled);
    }
    // Set after drawing, so that the painter above works in plain pixels.
    bitmap.setDevicePixelRatio(scaleFactor);
    return bitmap;
}

QByteArray ks_PNGDataWithoutProfile(QImage image)
{
    if (image.isNull())
        return {};
    image.setColorSpace(QColorSpace());
    image.setText(QString(), QString());
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        return {};
    return png;
}

QString ks_imagePathNamed(const QString &name)
{
    // The order matters: an .svg wins over a .png of the same name.
    for (const char *extension : {".svg", ".png"}) {
        const QString path = QStringLiteral(":/images/%1%2").arg(name, QLatin1String(extension));
        if (QFile::exists(path))
            return path;
    }
    return {};
}

QImage ks_imageNamed(const QString &name)
{
    const QString path = ks_imagePathNamed(name);
    return path.isEmpty() ? QImage() : QImage(path);
}
