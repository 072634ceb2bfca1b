#pragma once
/// The small curve images of equaliser settings: ten band values drawn as a white line, 25 x 10
/// points. A preset's image is cached by its values (two presets with the same values share one
/// image); an equaliser node's image is drawn afresh each time.
///
/// Band values are fractions of the equaliser's range: 0 is the lowest gain, 0.5 flat, 1 the
/// highest. The path is in a space whose y axis points up, as the values do.
///
/// Main thread only.

#include <QImage>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QVariantMap>

class GEPreset;
class LMEqualizer10Node;

struct GESparklines
{
    static constexpr int kBandCount = 10;
    static constexpr QSizeF kSize{25.0, 10.0};

    /// Starts at (0, the first value x height); then a line to (i x width / 9, value i x height)
    /// for each value from the first. Every coordinate is rounded, halves away from zero.
    static QPainterPath sparklinePathWithLineWidth(double lineWidth, QSizeF size, const QList<double> &values);
    /// The path's points: where it starts, then where each line ends (none without values).
    static QList<QPointF> sparklinePathPoints(QSizeF size, const QList<double> &values);
    /// The curve as a white line (no fill) `lineWidth` wide, in an image of `size` (pixels), the
    /// y axis turned so that larger values are higher.
    static QImage generateSparklineShapeWithWidth(double lineWidth, QSizeF size, const QList<double> &values);
    /// The curve drawn four times larger with a line 4.0 wide, then scaled to `size`.
    static QImage generateSparklineForBandValues(const QList<double> &values, QSizeF size);

    /// A gain in dB as a band value (-24 dB -> 0, 0 dB -> 0.5, 24 dB -> 1).
    static double bandValueForGain(double gain);
    /// The preset's image: its values in the case-insensitive order of their keys give the bands
    /// from 0 (bands it lacks stay at 0.5), cached under "%lu:%0.1f" of each position and gain.
    static QImage sparklineForPreset(const GEPreset &preset);
    /// The key the preset's image is cached under.
    static QString cacheKeyForValues(const QVariantMap &values);
    /// The node's ten bands, not cached.
    static QImage sparklineForEqualizer(const LMEqualizer10Node &node);
    /// Forgets every cached image.
    static void clearCache();
};
