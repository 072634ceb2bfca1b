#pragma once
/// A slider drawn from images: a track (two caps and a repeated middle), the filled part of the
/// track up to the knob, and the knob, each with a disabled form; the knob also has a pressed one.
/// The value is a double between a minimum and a maximum; the user moves it with the mouse, the
/// arrow keys and the wheel, in steps of the increment for the last two. Each move of the user's
/// sends `action`; setting the value from code does not.

#include <QImage>
#include <QRectF>
#include <QWidget>

#include <array>

class RRSliderView : public QWidget
{
    Q_OBJECT
public:
    /// The image slots; the caps are the minimum end (left, or bottom) and the maximum end.
    enum ImageSlot {
        KnobImage,
        KnobDisabledImage,
        KnobPressedImage,
        TrackMinCapImage,
        TrackMinCapDisabledImage,
        TrackRepeatImage,
        TrackRepeatDisabledImage,
        TrackMaxCapImage,
        TrackMaxCapDisabledImage,
        FillCapImage,
        FillCapDisabledImage,
        FillRepeatImage,
        FillRepeatDisabledImage,
        ImageSlotCount
    };

    explicit RRSliderView(QWidget *parent = nullptr);

    Qt::Orientation orientation() const { return m_orientation; }

    double minValue() const { return m_minValue; }
    double maxValue() const { return m_maxValue; }
    void setMinValue(double value);
    void setMaxValue(double value);
    /// Clamped to the range; NaN is refused (the value stays).
    double doubleValue() const { return m_value; }
    void setDoubleValue(double value);
    float floatValue() const { return float(m_value); }
    void setFloatValue(float value) { setDoubleValue(value); }
    /// The step of the arrow keys and the wheel; 0 means a tenth of the range.
    double increment() const { return m_increment; }
    void setIncrement(double increment) { m_increment = increment; }
    /// How far, in points, the knob may pass each end of the track.
    double knobOverhang() const { return m_knobOverhang; }
    void setKnobOverhang(double overhang);

    QImage image(ImageSlot slot) const { return m_images[slot]; }
    void setImage(ImageSlot slot, const QImage &image);

    /// Takes the track's thickness from the images again; call after setting new images.
    void adjustRects();
    /// The track: across the middle of the bounds, as thick as its middle image.
    QRectF trackRect() const;
    /// The knob where the value puts it.
    QRectF knobRect() const;
    /// The value a knob centred on the point along the slider stands for (clamped to the range).
    double valueForPoint(const QPointF &point) const;
    /// True while the user holds the knob.
    bool isTracking() const { return m_tracking; }

    QSize sizeHint() const override;

Q_SIGNALS:
    /// The user moved the value (continuously while dragging).
    void action();

protected:
    RRSliderView(Qt::Orientation orientation, QWidget *parent);

    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QSizeF knobSize() const;
    /// The knob centre's travel along the slider's axis, in widget coordinates.
    void knobTravel(double *start, double *end) const;
    void userSetValue(double value);
    double step() const;

    Qt::Orientation m_orientation;
    double m_minValue = 0;
    double m_maxValue = 1;
    double m_value = 0;
    double m_increment = 0;
    double m_knobOverhang = 0;
    std::array<QImage, ImageSlotCount> m_images;
    double m_trackThickness = 4;
    bool m_tracking = false;
    /// Where the pointer holds the knob, from the knob's centre.
    QPointF m_grabOffset;
};
