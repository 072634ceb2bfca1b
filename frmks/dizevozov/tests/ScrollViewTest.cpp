// The speaker list's scroll view: vertical wheel events scroll, any with a sideways part are
// dropped whole, also for a parent that would take an ignored event.

#include "dizevozov/SVScrollView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>

namespace {

/// A parent that records wheel events handed up to it.
class WheelWitness : public QWidget
{
public:
    int wheels = 0;

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        ++wheels;
        event->accept();
    }
};

void sendWheel(QWidget *target, QPoint pixels, QPoint angle)
{
    const QPointF position(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent event(position, target->mapToGlobal(position), pixels, angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &event);
}

} // namespace

TEST(SVScrollView, ScrollsOnlyVertically)
{
    WheelWitness window;
    window.resize(200, 200);
    auto *scrollView = new SVScrollView(&window);
    scrollView->setGeometry(0, 0, 200, 200);
    auto *content = new QWidget;
    content->resize(1000, 1000); // larger both ways: either bar could move
    scrollView->setWidget(content);
    window.show();

    QScrollBar *vertical = scrollView->verticalScrollBar();
    QScrollBar *horizontal = scrollView->horizontalScrollBar();
    ASSERT_GT(vertical->maximum(), 0);
    ASSERT_GT(horizontal->maximum(), 0);
    vertical->setValue(400);
    horizontal->setValue(400);

    struct Case {
        const char *what;
        QPoint pixels;
        QPoint angle;
        bool scrolls;
    };
    const Case cases[] = {
        {"mouse wheel down", {0, 0}, {0, -120}, true},
        {"trackpad up", {0, 30}, {0, 120}, true},
        {"trackpad diagonal", {4, -30}, {30, -120}, false},
        {"trackpad barely sideways", {1, -30}, {0, -120}, false},
        {"sideways wheel", {0, 0}, {-120, 0}, false},
        {"sideways trackpad", {25, 0}, {120, 0}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vertical->setValue(400);
        horizontal->setValue(400);
        const int wheelsBefore = window.wheels;
        sendWheel(scrollView->viewport(), c.pixels, c.angle);
        EXPECT_EQ(vertical->value() != 400, c.scrolls);
        EXPECT_EQ(horizontal->value(), 400);
        // A dropped event is not handed on to the window.
        EXPECT_EQ(window.wheels, wheelsBefore);
    }
}
