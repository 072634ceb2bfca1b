// Window look-ups on a virtual X display without a window manager, where a window is exactly
// where it was put: the list and its options, one window's bounds, its origin from the bottom and
// the screen it lies on, and windows the display does not have.

#include "Shared/KSAUWindowServer.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

using namespace std::chrono_literals;

namespace {

/// A top-level window shown at a place of the screen.
struct PlacedWindow
{
    PlacedWindow(const QString &title, const QRect &frame)
    {
        widget.setWindowTitle(title);
        widget.setGeometry(frame);
        widget.show();
        EXPECT_TRUE(testenv::waitUntil([&] { return widget.windowHandle() && widget.windowHandle()->isExposed(); }, 20s));
    }
    qint64 number() const { return qint64(widget.winId()); }
    QWidget widget;
};

QList<qint64> numbers(const QVariantList &list)
{
    QList<qint64> found;
    for (const QVariant &information : list)
        found << information.toMap().value(kCGWindowNumber).toLongLong();
    return found;
}

} // namespace

TEST(WindowServer, AWindowsInformationBoundsOriginAndScreen)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    PlacedWindow window(QStringLiteral("Placed"), QRect(30, 40, 200, 100));
    ASSERT_TRUE(testenv::waitUntil([&] { return windowBounds(window.number()) == QRectF(30, 40, 200, 100); }, 10s))
        << windowBounds(window.number()).x() << "," << windowBounds(window.number()).y();

    const QVariantMap information = windowInfo(window.number());
    EXPECT_EQ(information.value(kCGWindowNumber).toLongLong(), window.number());
    EXPECT_EQ(information.value(kCGWindowName).toString(), QStringLiteral("Placed"));
    EXPECT_EQ(information.value(kCGWindowOwnerPID).toLongLong(), QCoreApplication::applicationPid());
    EXPECT_TRUE(information.value(kCGWindowIsOnscreen).toBool());
    EXPECT_EQ(windowInfoList(KSAUWindowListOptionIncludingWindow, window.number()).size(), 1);

    // Counted from the bottom of the screen at the origin.
    QScreen *primary = QGuiApplication::screenAt(QPoint(0, 0));
    ASSERT_NE(primary, nullptr);
    const double height = primary->geometry().height() * primary->devicePixelRatio();
    EXPECT_EQ(cocoaOrigin(window.number()), QPointF(30, height - 40 - 100));
    EXPECT_EQ(screen(window.number()), primary);

    // Off every screen: no screen holds it.
    window.widget.move(-3000, 40);
    ASSERT_TRUE(testenv::waitUntil([&] { return windowBounds(window.number()).x() == -3000; }, 10s));
    EXPECT_EQ(screen(window.number()), nullptr);
    // Its bottom edge on the screen's bottom edge, seen from the bottom: inside.
    window.widget.move(0, int(height) - 100);
    ASSERT_TRUE(testenv::waitUntil([&] { return windowBounds(window.number()).x() == 0; }, 10s));
    EXPECT_EQ(cocoaOrigin(window.number()), QPointF(0, 0));
    EXPECT_EQ(screen(window.number()), primary);
}

TEST(WindowServer, TheListFollowsTheStackingOrderAndWhatIsShown)
{
    PlacedWindow back(QStringLiteral("Back"), QRect(10, 10, 120, 80));
    PlacedWindow front(QStringLiteral("Front"), QRect(60, 60, 120, 80));
    front.widget.raise();
    ASSERT_TRUE(testenv::waitUntil([&] {
        const QList<qint64> all = numbers(windowInfoList(KSAUWindowListOptionAll, 0));
        return all.indexOf(front.number()) >= 0 && all.indexOf(front.number()) < all.indexOf(back.number());
    }, 10s)) << "front to back";

    const struct {
        const char *what;
        quint32 options;
        qint64 relativeTo;
        bool back, front;
    } rows[] = {
        {"above the back one", KSAUWindowListOptionOnScreenAboveWindow, back.number(), false, true},
        {"above the back one and it", KSAUWindowListOptionOnScreenAboveWindow | KSAUWindowListOptionIncludingWindow,
         back.number(), true, true},
        {"below the front one", KSAUWindowListOptionOnScreenBelowWindow, front.number(), true, false},
        {"only the front one", KSAUWindowListOptionIncludingWindow, front.number(), false, true},
        {"on the screen", KSAUWindowListOptionOnScreenOnly, 0, true, true},
    };
    for (const auto &row : rows) {
        const QList<qint64> listed = numbers(windowInfoList(row.options, row.relativeTo));
        EXPECT_EQ(listed.contains(back.number()), row.back) << row.what;
        EXPECT_EQ(listed.contains(front.number()), row.front) << row.what;
    }

    // Hidden, it is still a window of the display, but not one on the screen.
    back.widget.hide();
    ASSERT_TRUE(testenv::waitUntil([&] { return !windowInfo(back.number()).value(kCGWindowIsOnscreen).toBool(); }, 10s));
    EXPECT_FALSE(numbers(windowInfoList(KSAUWindowListOptionOnScreenOnly, 0)).contains(back.number()));
    EXPECT_TRUE(numbers(windowInfoList(KSAUWindowListOptionAll, 0)).contains(back.number()));
}

TEST(WindowServer, AWindowTheDisplayDoesNotHaveHasNoInformation)
{
    qint64 gone = 0;
    {
        PlacedWindow window(QStringLiteral("Gone"), QRect(0, 0, 50, 50));
        gone = window.number();
    }
    ASSERT_TRUE(testenv::waitUntil([&] { return windowInfo(gone).isEmpty(); }, 10s));
    EXPECT_EQ(windowBounds(gone), QRectF());
    for (const qint64 number : {qint64(0), qint64(-1), qint64(1) << 40}) {
        EXPECT_TRUE(windowInfo(number).isEmpty()) << number;
        EXPECT_EQ(windowBounds(number), QRectF()) << number;
        EXPECT_TRUE(windowInfoList(KSAUWindowListOptionOnScreenAboveWindow, number).isEmpty()) << number;
    }
}
