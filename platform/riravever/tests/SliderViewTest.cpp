// The image slider: where the knob stands for a value, which value a point means, in both
// orientations, and which changes send the action.

#include "riravever/RRSliderView.h"
#include "riravever/RRVerticalSliderView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace {

QImage solid(int width, int height, QColor color)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(color);
    return image;
}

void mouse(QWidget *widget, QEvent::Type type, QPointF position, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, position, widget->mapToGlobal(position), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

} // namespace

TEST(RRSliderView, KnobPositionAndValueMapBothWays)
{
    struct Case {
        Qt::Orientation orientation;
        double overhang;
        double value;
        double knobCentre; // along the slider's axis
    };
    // A 110-point slider with a 10-point knob: without overhang the centre runs 5…105; with an
    // overhang of 3 it runs 2…108. The vertical one has its minimum at the bottom.
    const Case cases[] = {
        {Qt::Horizontal, 0, 0.0, 5},   {Qt::Horizontal, 0, 0.5, 55},   {Qt::Horizontal, 0, 1.0, 105},
        {Qt::Horizontal, 0, 0.25, 30}, {Qt::Horizontal, 3, 0.0, 2},    {Qt::Horizontal, 3, 1.0, 108},
        {Qt::Vertical, 0, 0.0, 105},   {Qt::Vertical, 0, 1.0, 5},      {Qt::Vertical, 0, 0.25, 80},
        {Qt::Vertical, 3, 0.0, 108},   {Qt::Vertical, 3, 1.0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.orientation == Qt::Horizontal ? "horizontal" : "vertical")
                                        << " overhang " << c.overhang << " value " << c.value);
        std::unique_ptr<RRSliderView> slider =
            c.orientation == Qt::Horizontal ? std::make_unique<RRSliderView>() : std::make_unique<RRVerticalSliderView>();
        EXPECT_EQ(slider->orientation(), c.orientation);
        slider->setImage(RRSliderView::KnobImage, solid(10, 10, Qt::white));
        slider->setKnobOverhang(c.overhang);
        slider->resize(c.orientation == Qt::Horizontal ? QSize(110, 20) : QSize(20, 110));
        slider->setDoubleValue(c.value);

        const QRectF knob = slider->knobRect();
        EXPECT_DOUBLE_EQ(knob.width(), 10);
        const double along = c.orientation == Qt::Horizontal ? knob.center().x() : knob.center().y();
        const double across = c.orientation == Qt::Horizontal ? knob.center().y() : knob.center().x();
        EXPECT_DOUBLE_EQ(along, c.knobCentre);
        EXPECT_DOUBLE_EQ(across, 10);

        const QPointF point = c.orientation == Qt::Horizontal ? QPointF(c.knobCentre, 10) : QPointF(10, c.knobCentre);
        EXPECT_NEAR(slider->valueForPoint(point), c.value, 1e-12);
    }
}

TEST(RRSliderView, ValuesStayInTheRange)
{
    RRSliderView slider;
    slider.resize(110, 20);
    slider.setDoubleValue(1.5);
    EXPECT_EQ(slider.doubleValue(), 1.0);
    slider.setDoubleValue(-1);
    EXPECT_EQ(slider.doubleValue(), 0.0);
    slider.setDoubleValue(0.4);
    slider.setDoubleValue(std::nan(""));
    EXPECT_EQ(slider.doubleValue(), 0.4);
    // Points past either end mean the end.
    EXPECT_EQ(slider.valueForPoint({-50, 10}), 0.0);
    EXPECT_EQ(slider.valueForPoint({500, 10}), 1.0);
    slider.setMaxValue(0.2);
    EXPECT_EQ(slider.doubleValue(), 0.2);
}

TEST(RRSliderView, TheUsersMovesSendTheActionAndCodeDoesNot)
{
    RRSliderView slider;
    slider.setImage(RRSliderView::KnobImage, solid(10, 10, Qt::white));
    slider.resize(110, 20);
    slider.setIncrement(0.05);
    int actions = 0;
    QObject::connect(&slider, &RRSliderView::action, [&] { ++actions; });

    slider.setDoubleValue(0.3);
    EXPECT_EQ(actions, 0);

    // A press on the track jumps there; dragging follows continuously; the release ends it.
    mouse(&slider, QEvent::MouseButtonPress, {55, 10}, Qt::LeftButton);
    EXPECT_TRUE(slider.isTracking());
    EXPECT_DOUBLE_EQ(slider.doubleValue(), 0.5);
    mouse(&slider, QEvent::MouseMove, {80, 12}, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(slider.doubleValue(), 0.75);
    mouse(&slider, QEvent::MouseMove, {80, 3}, Qt::LeftButton); // across the axis: no change, no action
    mouse(&slider, QEvent::MouseButtonRelease, {80, 3}, Qt::NoButton);
    EXPECT_FALSE(slider.isTracking());
    EXPECT_EQ(actions, 2);

    // Taking the knob (centre 80) off its centre keeps the value; the drag then moves it by the
    // pointer's travel.
    mouse(&slider, QEvent::MouseButtonPress, {83, 10}, Qt::LeftButton);
    EXPECT_DOUBLE_EQ(slider.doubleValue(), 0.75);
    EXPECT_EQ(actions, 2);
    mouse(&slider, QEvent::MouseMove, {33, 10}, Qt::LeftButton);
    mouse(&slider, QEvent::MouseButtonRelease, {33, 10}, Qt::NoButton);
    EXPECT_DOUBLE_EQ(slider.doubleValue(), 0.25);
    EXPECT_EQ(actions, 3);
    slider.setDoubleValue(0.75);

    // Keys and the wheel move by the increment.
    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QApplication::sendEvent(&slider, &right);
    EXPECT_NEAR(slider.doubleValue(), 0.80, 1e-12);
    const QPointF at(55, 10);
    QWheelEvent down(at, slider.mapToGlobal(at), {}, {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                     false);
    QApplication::sendEvent(&slider, &down);
    EXPECT_NEAR(slider.doubleValue(), 0.75, 1e-12);
    EXPECT_EQ(actions, 5);

    // A move that cannot change the value (already at the end) sends nothing.
    slider.setDoubleValue(1.0);
    QApplication::sendEvent(&slider, &right);
    EXPECT_EQ(actions, 5);
}

TEST(RRSliderView, DrawsTheFillUpToTheKnobAndTheDisabledImagesWhenDisabled)
{
    RRSliderView slider;
    slider.setImage(RRSliderView::TrackRepeatImage, solid(1, 4, Qt::red));
    slider.setImage(RRSliderView::TrackRepeatDisabledImage, solid(1, 4, Qt::darkRed));
    slider.setImage(RRSliderView::FillRepeatImage, solid(1, 4, Qt::green));
    slider.setImage(RRSliderView::FillRepeatDisabledImage, solid(1, 4, Qt::darkGreen));
    slider.setImage(RRSliderView::KnobImage, solid(10, 10, Qt::blue));
    slider.setImage(RRSliderView::KnobDisabledImage, solid(10, 10, Qt::darkBlue));
    slider.resize(110, 20);
    slider.adjustRects();
    EXPECT_EQ(slider.trackRect(), QRectF(0, 8, 110, 4));
    slider.setDoubleValue(0.5); // knob 50…60

    QImage image = slider.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(image.pixel(20, 10), QColor(Qt::green).rgb());
    EXPECT_EQ(image.pixel(55, 6), QColor(Qt::blue).rgb());
    EXPECT_EQ(image.pixel(90, 10), QColor(Qt::red).rgb());

    slider.setEnabled(false);
    image = slider.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(image.pixel(20, 10), QColor(Qt::darkGreen).rgb());
    EXPECT_EQ(image.pixel(55, 6), QColor(Qt::darkBlue).rgb());
    EXPECT_EQ(image.pixel(90, 10), QColor(Qt::darkRed).rgb());
}
