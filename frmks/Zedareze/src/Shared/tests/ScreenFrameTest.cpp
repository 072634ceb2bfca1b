// A view's rectangle on the screen, with and without a window.

#include "Shared/KSAUGeometry.h"

#include "TestEnv.h"

#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(ScreenFrameTest, ZeroWithoutAWindowAndTheGlobalRectangleWithOne)
{
    QWidget window;
    window.resize(300, 200);
    auto *view = new QWidget(&window);
    view->setGeometry(20, 30, 100, 50);
    // The parent has not been shown and has no window on the screen yet, so the answer is an empty
    // rectangle, not the view's local one.
    EXPECT_EQ(screenFrame(*view), QRectF());

    window.move(40, 60);
    window.show();
    ASSERT_TRUE(testenv::waitUntil([&] { return window.windowHandle() && window.isVisible(); }, 10s));
    const QRectF frame = screenFrame(*view);
    EXPECT_EQ(frame.size(), QSizeF(100, 50));
    // Compared with Qt's own mapping rather than with 60, 90, since the window system may place
    // the window elsewhere.
    EXPECT_EQ(frame.topLeft(), QPointF(window.mapToGlobal(QPoint(20, 30))));
    EXPECT_GE(titleBarHeight(*window.windowHandle()), 0.0);
}
