// Three-part images, the way stretchable controls are drawn from small image files.

#include "riravever/RRDrawing.h"

#include <QPainter>

QSizeF RRImagePointSize(const QImage &image)
{
    if (image.isNull())
        return {};
    return QSizeF(image.size()) / image.devicePixelRatio();
}

void RRDrawThreePartImage(QPainter *painter, const QRectF &frame, const QImage &startCap, const QImage &centerFill,
                          const QImage &endCap, Qt::Orientation orientation)
{
    if (!painter || frame.isEmpty())
        return;
    const bool horizontal = orientation == Qt::Horizontal;
    const double length = horizontal ? frame.width() : frame.height();
    // Caps keep their own length along the frame, but never more than half of it each: a control
    // shorter than its two caps still shows both ends.
    const auto capLength = [&](const QImage &cap) {
        const QSizeF size = RRImagePointSize(cap);
        return std::min(horizontal ? size.width() : size.height(), length / 2);
    };
    const double startLength = capLength(startCap);
    const double endLength = capLength(endCap);

    QRectF startRect, endRect, middleRect;
    if (horizontal) {
        startRect = QRectF(frame.left(), frame.top(), startLength, frame.height());
        endRect = QRectF(frame.right() - endLength, frame.top(), endLength, frame.height());
        middleRect = QRectF(startRect.right(), frame.top(), endRect.left() - startRect.right(), frame.height());
    } else {
        // The minimum end of a vertical control is at the bottom.
        startRect = QRectF(frame.left(), frame.bottom() - startLength, frame.width(), startLength);
        endRect = QRectF(frame.left(), frame.top(), frame.width(), endLength);
        middleRect = QRectF(frame.left(), endRect.bottom(), frame.width(), startRect.top() - endRect.bottom());
    }

    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter->setOpacity(1.0);
    if (!centerFill.isNull() && !middleRect.isEmpty()) {
        // Tiled along the length, stretched across the thickness.
        QImage tile = centerFill;
        if (horizontal)
            tile = tile.scaled(tile.width(), qMax(1, qRound(middleRect.height() * tile.devicePixelRatio())));
        else
            tile = tile.scaled(qMax(1, qRound(middleRect.width() * tile.devicePixelRatio())), tile.height());
        tile.setDevicePixelRatio(centerFill.devicePixelRatio());
        painter->drawTiledPixmap(middleRect, QPixmap::fromImage(tile), QPointF(0, 0));
    }
    if (!startCap.isNull() && !startRect.isEmpty())
        painter->drawImage(startRect, startCap);
    if (!endCap.isNull() && !endRect.isEmpty())
        painter->drawImage(endRect, endCap);
    painter->restore();
}
