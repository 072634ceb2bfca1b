#include "riravever/RRStatusItemImage.h"

#include <QPainter>
#include <QPixmap>

#include <cmath>

namespace {

// Near black and near white, as the panels' own text colours are.
const QColor kInk(0x1e, 0x1e, 0x1e);
const QColor kOutline(0xf6, 0xf6, 0xf6);

QImage tinted(const QImage &coverage, const QColor &color)
{
    QImage image = coverage;
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    return image;
}

} // namespace

QImage RRStatusItemFallbackImage(const QIcon &shape, int size)
{
    // An outline a pixel wide at panel sizes, wider in proportion above; the shape shrinks by as
    // much so that its outline stays inside the image.
    const int outline = std::max(1, static_cast<int>(std::lround(size / 16.0)));
    const int inner = size - 2 * outline;
    QImage coverage(size, size, QImage::Format_ARGB32_Premultiplied);
    coverage.fill(Qt::transparent);
    {
        QPainter painter(&coverage);
        painter.drawPixmap(outline, outline, shape.pixmap(inner, inner));
    }
    const QImage ink = tinted(coverage, kInk);
    const QImage halo = tinted(coverage, kOutline);

    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    for (int dy = -outline; dy <= outline; ++dy)
        for (int dx = -outline; dx <= outline; ++dx)
            if (dx * dx + dy * dy <= outline * outline + outline)
                painter.drawImage(dx, dy, halo);
    painter.drawImage(0, 0, ink);
    return image;
}

QIcon RRStatusItemImage(const QString &themeName, const QString &shapeFile)
{
    if (QIcon::hasThemeIcon(themeName))
        return QIcon::fromTheme(themeName);
    const QIcon shape(shapeFile);
    QIcon drawn;
    // The sizes panels ask for; others are scaled from the nearest.
    for (int size : {16, 22, 24, 32, 48, 64})
        drawn.addPixmap(QPixmap::fromImage(RRStatusItemFallbackImage(shape, size)));
    return drawn;
}
