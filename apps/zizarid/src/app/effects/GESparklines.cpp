/*
 * Draws small curves of equalizer gains. Gains are mapped to 0..1, turned into a path, drawn in
 * white at four times the size and scaled down. Preset curves are kept in a cache shared by the
 * whole process and keyed by the values, so presets with equal values share one image; curves of a
 * live equalizer node are drawn afresh.
 */
#include "app/effects/GESparklines.h"

#include "dovovuzorazkit2/LMEqualizer10Node.h"
#include "speakers/GEPreset.h"

#include <QHash>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace {

QHash<QString, QImage> &cache()
{
    static QHash<QString, QImage> images;
    return images;
}

/// The preset's values in the case-insensitive order of their keys.
QList<QVariant> valuesInKeyOrder(const QVariantMap &values)
{
    // The position in this order decides the band, so keys have to sort in band order. The
    // comparison is textual: "a" comes before "B", and "10" before "2".
    QStringList keys = values.keys();
    std::sort(keys.begin(), keys.end(),
              [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
    QList<QVariant> ordered;
    for (const QString &key : keys)
        ordered << values.value(key);
    return ordered;
}

} // namespace

QList<QPointF> GESparklines::sparklinePathPoints(QSizeF size, const QList<double> &values)
{
    QList<QPointF> points;
    if (values.isEmpty())
        return points;
    // std::round rounds halves away from zero.
    points << QPointF(0.0, std::round(values.first() * size.height()));
    // Dividing by 9 spreads ten values over the full width: at width 90, value 1 lies at x = 10
    // and value 9 at x = 90. A value of 0.5 at height 25 gives 12.5, rounded to 13.
    for (qsizetype i = 0; i < values.size(); ++i)
        points << QPointF(std::round(double(i) * size.width() / 9.0), std::round(values[i] * size.height()));
    return points;
}

QPainterPath GESparklines::sparklinePathWithLineWidth(double lineWidth, QSizeF size, const QList<double> &values)
{
    Q_UNUSED(lineWidth);
    const QList<QPointF> points = sparklinePathPoints(size, values);
    QPainterPath path;
    for (qsizetype i = 0; i < points.size(); ++i) {
        if (i == 0)
            path.moveTo(points[i]);
        else
            path.lineTo(points[i]);
    }
    return path;
}

QImage GESparklines::generateSparklineShapeWithWidth(double lineWidth, QSizeF size, const QList<double> &values)
{
    QImage image(size.toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The path's y axis points up.
    painter.translate(0.0, size.height());
    // Together with the translation this maps y to height - y: at height 100, a point at 25 is
    // drawn at 75, so higher gains appear higher up.
    painter.scale(1.0, -1.0);
    QPen pen(Qt::white);
    pen.setWidthF(lineWidth);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(sparklinePathWithLineWidth(lineWidth, size, values));
    return image;
}

QImage GESparklines::generateSparklineForBandValues(const QList<double> &values, QSizeF size)
{
    // The 4.0 pen shrinks to about one pixel, and points rounded to whole pixels here are accurate
    // to a quarter pixel in the result.
    const QImage large = generateSparklineShapeWithWidth(4.0, size * 4.0, values);
    return large.scaled(size.toSize(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Maps the range from -kMaxGain to kMaxGain onto 0..1, so a gain of 0 gives 0.5. Gains outside the
// range are not clamped.
double GESparklines::bandValueForGain(double gain)
{
    return (gain + LMEqualizer10Node::kMaxGain) / (2.0 * LMEqualizer10Node::kMaxGain);
}

QString GESparklines::cacheKeyForValues(const QVariantMap &values)
{
    QString key;
    const QList<QVariant> ordered = valuesInKeyOrder(values);
    // Gains 3 and -1.5 give "0:3.01:-1.5". With one decimal kept, 3.01 and 3.04 share a key and so
    // an image.
    for (qsizetype i = 0; i < ordered.size() && i < kBandCount; ++i)
        key += QString::asprintf("%lu:%0.1f", static_cast<unsigned long>(i), ordered[i].toDouble());
    return key;
}

QImage GESparklines::sparklineForPreset(const GEPreset &preset)
{
    const QVariantMap values = preset.values();
    const QString key = cacheKeyForValues(values);
    if (const auto found = cache().constFind(key); found != cache().constEnd())
        return *found;
    // Bands without a value stay at 0.5, the level of zero gain, so an empty preset draws a flat
    // line in the middle.
    QList<double> bands(kBandCount, 0.5);
    const QList<QVariant> ordered = valuesInKeyOrder(values);
    for (qsizetype i = 0; i < ordered.size() && i < kBandCount; ++i)
        bands[i] = bandValueForGain(ordered[i].toDouble());
    const QImage image = generateSparklineForBandValues(bands, kSize);
    cache().insert(key, image);
    return image;
}

QImage GESparklines::sparklineForEqualizer(const LMEqualizer10Node &node)
{
    QList<double> bands;
    for (int band = 0; band < kBandCount; ++band)
        bands << bandValueForGain(node.gainForBand(band));
    return generateSparklineForBandValues(bands, kSize);
}

void GESparklines::clearCache()
{
    cache().clear();
}
