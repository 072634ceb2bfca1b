#pragma once
/// Drawing of stretchable images: a start cap, a middle that repeats, an end cap.

#include <QImage>
#include <QRectF>

class QPainter;

/// Draws the three-part image across `frame`: the caps at their own length at the two ends, the
/// middle tiled between them (horizontally: left cap, fill, right cap; vertically the start cap
/// is at the bottom). Each part is stretched across the frame's thickness. Missing parts are left
/// out; drawn source-over at full opacity.
void RRDrawThreePartImage(QPainter *painter, const QRectF &frame, const QImage &startCap, const QImage &centerFill,
                          const QImage &endCap, Qt::Orientation orientation);

/// An image's size in points (device-independent pixels).
QSizeF RRImagePointSize(const QImage &image);
