// The tour's page dots: where they sit, how each is styled against the current step, and which
// dot a click lands on.
#include "dizevozov/GWTourCounterView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

namespace {
const QColor kActive = QColor::fromRgbF(0.1, 0.4, 0.9, 1.0);
const QColor kInactive = QColor::fromRgbF(0.5, 0.5, 0.5, 0.6);

struct RecordingDelegate : GWTourCounterViewDelegate
{
    void blipWasClickedAtIndex(unsigned index) override { clicked << index; }
    QList<unsigned> clicked;
};

void click(QWidget &view, QPointF at)
{
    QMouseEvent press(QEvent::MouseButtonPress, at, view.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&view, &press);
}
} // namespace

TEST(GWTourCounterView, DotsSitInARowAcrossTheMiddle)
{
    struct Case
    {
        unsigned steps;
        int width, height;
        qreal x0;
    };
    const Case cases[] = {
        {10, 300, 40, 16},  // (300 - 268) / 2
        {3, 300, 40, 114},  // (300 - 72) / 2
        {1, 100, 30, 42},   // (100 - 16) / 2
        {2, 44, 20, 0},     // exactly filled
    };
    for (const Case &c : cases) {
        GWTourCounterView view;
        view.resize(c.width, c.height);
        view.setMaxTourPages(c.steps);
        ASSERT_EQ(view.blips().size(), qsizetype(c.steps)) << c.steps;
        for (unsigned i = 0; i < c.steps; ++i) {
            EXPECT_DOUBLE_EQ(view.blips()[i].position.x(), c.x0 + 28.0 * i) << c.steps << " steps, dot " << i;
            EXPECT_DOUBLE_EQ(view.blips()[i].position.y(), c.height / 2.0);
        }
    }

    // Fewer steps make fewer dots; none makes none.
    GWTourCounterView view;
    view.resize(300, 40);
    view.setMaxTourPages(10);
    view.setMaxTourPages(4);
    EXPECT_EQ(view.blips().size(), 4);
    view.setMaxTourPages(0);
    EXPECT_TRUE(view.blips().isEmpty());
}

TEST(GWTourCounterView, StylesVisitedCurrentAndComingSteps)
{
    enum Style { Visited, Active, Unvisited };
    struct Case
    {
        const char *name;
        unsigned current;
        QList<Style> styles;
    };
    const Case cases[] = {
        {"first step", 0, {Active, Unvisited, Unvisited, Unvisited}},
        {"inside", 2, {Visited, Visited, Active, Unvisited}},
        {"last step", 3, {Visited, Visited, Visited, Active}},
        {"past the end", 7, {Visited, Visited, Visited, Visited}},
    };
    for (const Case &c : cases) {
        GWTourCounterView view;
        view.resize(300, 40);
        view.setActiveColor(kActive);
        view.setInactiveColor(kInactive);
        view.setMaxTourPages(4);
        view.setCurrentTourPage(c.current);
        for (qsizetype i = 0; i < 4; ++i) {
            const GWTourCounterView::Blip &blip = view.blips()[i];
            const std::string where = std::string(c.name) + ", dot " + std::to_string(i);
            EXPECT_DOUBLE_EQ(blip.lineWidth, 2.0) << where;
            switch (c.styles[i]) {
            case Visited:
                EXPECT_DOUBLE_EQ(blip.scale, 1.0) << where;
                EXPECT_EQ(blip.fill, kInactive) << where;
                EXPECT_EQ(blip.stroke, kInactive) << where;
                break;
            case Active:
                EXPECT_DOUBLE_EQ(blip.scale, 4.0 / 3.0) << where;
                EXPECT_EQ(blip.fill, kActive) << where;
                EXPECT_EQ(blip.stroke, kActive) << where;
                break;
            case Unvisited:
                EXPECT_DOUBLE_EQ(blip.scale, 1.0) << where;
                EXPECT_EQ(blip.fill.alpha(), 0) << where;
                EXPECT_EQ(blip.stroke, kInactive) << where;
                break;
            }
        }
    }

    // Colours set after the dots were made restyle them.
    GWTourCounterView view;
    view.resize(300, 40);
    view.setMaxTourPages(2);
    view.setActiveColor(kActive);
    EXPECT_EQ(view.blips()[0].fill, kActive);
}

TEST(GWTourCounterView, AClickReportsTheDotItLandsOnAndNothingBesideThem)
{
    GWTourCounterView view;
    view.resize(300, 40);
    RecordingDelegate delegate;
    view.setDelegate(&delegate);
    view.setMaxTourPages(10);
    view.setCurrentTourPage(4);

    click(view, {16, 20});          // dot 0's centre
    click(view, {44 + 5.5, 20 - 5.5}); // inside dot 1's square, near its corner
    click(view, {128 + 7.5, 20});   // dot 4 is current and drawn larger: 8 points from its centre
    click(view, {30, 20});          // between dots 0 and 1
    click(view, {16, 20 + 7});      // below dot 0
    click(view, {290, 20});         // after the last dot
    EXPECT_EQ(delegate.clicked, QList<unsigned>({0, 1, 4}));

    // Without a delegate a click on a dot goes nowhere (and does not crash).
    view.setDelegate(nullptr);
    click(view, {16, 20});
    EXPECT_EQ(delegate.clicked.size(), 3);
}
