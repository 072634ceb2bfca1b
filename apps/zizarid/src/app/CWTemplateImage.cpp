/*
 * Fills an image's shape with one colour; icons are rendered to a pixmap first, and a null icon
 * stays null.
 */
#include "app/CWTemplateImage.h"

#include <QPainter>
#include <QPixmap>

QImage CWTemplateImage(const QImage &image, const QColor &color)
{
    QImage tinted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&tinted);
    // SourceIn scales the colour by the image's alpha, so transparent pixels stay transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(tinted.rect(), color);
    painter.end();
    return tinted;
}

QIcon CWTemplateIcon(const QIcon &icon, QSize size, const QColor &color)
{
    if (icon.isNull())
        return {};
    return QIcon(QPixmap::fromImage(CWTemplateImage(icon.pixmap(size).toImage(), color)));
}
