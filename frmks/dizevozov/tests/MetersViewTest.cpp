// The level meter on screen: its timer follows the meters object it is given, and its drawing
// lights exactly the bars of the level.

#include "dizevozov/SVMetersView.h"

#include "dizevozov/SVColors.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTimer>

#include <atomic>

namespace {

/// Answers the levels it is told and counts how often it is asked.
struct FakeMeters {
    float left = 0;
    float right = 0;
    mutable int reads = 0;
    void getRMSLeft(float *l, float *r) const
    {
        ++reads;
        *l = left;
        *r = right;
    }
};

/// Counts the view's paints.
class CountingMetersView : public SVMetersView
{
public:
    int paints = 0;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        ++paints;
        SVMetersView::paintEvent(event);
    }
};

/// Lets the main loop run for a while (to see that something does NOT happen).
void spin(std::chrono::milliseconds duration)
{
    testenv::waitUntil([] { return false; }, duration);
}

} // namespace

TEST(SVMetersView, ShowsTheClampedMeanOfTheMetersWhileItHasThem)
{
    SVMetersView view;
    auto meters = std::make_shared<FakeMeters>();
    meters->left = 0.2f;
    meters->right = 0.6f;
    EXPECT_FALSE(view.isMetering());
    view.setMeters(meters);
    EXPECT_TRUE(view.isMetering());
    ASSERT_TRUE(testenv::waitUntil([&] { return view.floatValue() == 0.4f; }));

    // Levels beyond full scale (a clipping source) show as full scale.
    meters->left = 1.5f;
    meters->right = 1.1f;
    ASSERT_TRUE(testenv::waitUntil([&] { return view.floatValue() == 1.0f; }));

    // Without meters the timer stops and the last level stays.
    view.setMeters(nullptr);
    EXPECT_FALSE(view.isMetering());
    const int readsWhenStopped = meters->reads;
    meters->left = meters->right = 0.1f;
    spin(std::chrono::milliseconds(300));
    EXPECT_EQ(meters->reads, readsWhenStopped);
    EXPECT_EQ(view.floatValue(), 1.0f);
}

TEST(SVMetersView, TheSameMetersAgainKeepTheirTimerAndNewOnesReplaceIt)
{
    SVMetersView view;
    auto first = std::make_shared<FakeMeters>();
    auto second = std::make_shared<FakeMeters>();
    first->left = first->right = 0.3f;
    second->left = second->right = 0.7f;

    view.setMeters(first);
    const QTimer *timer = view.findChild<QTimer *>();
    ASSERT_NE(timer, nullptr);
    view.setMeters(first);
    EXPECT_EQ(view.findChild<QTimer *>(), timer);
    EXPECT_EQ(view.findChildren<QTimer *>().size(), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return view.floatValue() == 0.3f; }));

    // Switching reads only the new object from then on; the view keeps it alive.
    std::weak_ptr<FakeMeters> held = second;
    view.setMeters(second);
    second.reset();
    EXPECT_FALSE(held.expired());
    EXPECT_EQ(view.findChildren<QTimer *>().size(), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return view.floatValue() == 0.7f; }));
    EXPECT_GT(held.lock()->reads, 0);
    const int firstReads = first->reads;
    spin(std::chrono::milliseconds(200));
    EXPECT_EQ(first->reads, firstReads);

    view.setMeters(nullptr);
    EXPECT_TRUE(held.expired());
}

TEST(SVMetersView, RedrawsOnlyWhenTheLitBarsChange)
{
    CountingMetersView view;
    view.resize(100, 10);
    view.show();
    ASSERT_TRUE(testenv::waitUntil([&] { return view.paints > 0; }));
    auto meters = std::make_shared<FakeMeters>();
    meters->left = meters->right = 0.5f;
    view.setMeters(meters);
    ASSERT_TRUE(testenv::waitUntil([&] { return view.floatValue() == 0.5f; }));
    ASSERT_TRUE(testenv::waitUntil([&] { return meters->reads >= 3; }));
    spin(std::chrono::milliseconds(50));
    const int paints = view.paints;
    const int reads = meters->reads;
    // A steady level is read on and on, and never drawn again.
    ASSERT_TRUE(testenv::waitUntil([&] { return meters->reads >= reads + 5; }));
    EXPECT_EQ(view.paints, paints);
    // Nor is a level that lights the same bars (50.5 of 100 points light the ten bars that 50
    // do): music changes its level at every reading, and the window must not repaint for
    // nothing 25 times a second.
    meters->left = meters->right = 0.505f;
    ASSERT_TRUE(testenv::waitUntil([&] { return view.floatValue() == 0.505f; }));
    const int readsAtSameBars = meters->reads;
    ASSERT_TRUE(testenv::waitUntil([&] { return meters->reads >= readsAtSameBars + 5; }));
    EXPECT_EQ(view.paints, paints);
    meters->left = meters->right = 0.8f;
    ASSERT_TRUE(testenv::waitUntil([&] { return view.paints > paints; }));
}

TEST(SVMetersView, DrawsIdleBarsOnItsBackgroundAndLightsTheLitWidth)
{
    SVMetersView view;
    view.resize(100, 6);
    auto meters = std::make_shared<FakeMeters>();
    meters->left = 0.5f;
    meters->right = 0.54f; // mean 0.52: 52 points, bars 0..50 and the bar at 50
    view.setMeters(meters);
    ASSERT_TRUE(testenv::waitUntil([&] { return view.floatValue() == 0.52f; }));

    const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.width(), 100);
    const QRgb active = SVColorMetersActive().rgb();
    const QRgb idle = SVColorMetersIdle().rgb();
    const QRgb background = SVColorMetersBackground().rgb();
    for (int x = 0; x < 100; ++x) {
        SCOPED_TRACE(x);
        const bool bar = x % 5 < 2;
        const QRgb expected = !bar ? background : (x < 52 ? active : idle);
        EXPECT_EQ(image.pixel(x, 3), expected);
    }
}

TEST(SVMetersView, ASubclassChoosesTheBackground)
{
    struct ReceiverMeters : SVMetersView {
        QColor metersBackgroundColor() const override { return SVSColorMetersBackground(); }
    } view;
    view.resize(20, 4);
    const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(image.pixel(3, 1), SVSColorMetersBackground().rgb());
    EXPECT_EQ(image.pixel(0, 1), SVColorMetersIdle().rgb());
}
