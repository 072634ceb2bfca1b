// The theme centre: a change of the application's palette is posted once as an appearance
// change, and the accent colour of the appearance in use is kept as the highlight.

#include "virirez/FNAppThemeCenter.h"

#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>

#include <gtest/gtest.h>

namespace {
void spin(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}
} // namespace

TEST(AppThemeCenter, APaletteChangeIsPostedOnceAsAnAppearanceChange)
{
    FNAppThemeCenter &center = FNAppThemeCenter::sharedCenter();
    int posted = 0;
    void *object = nullptr;
    NotificationObserver observer;
    observer.observe(FNApplicationAppearanceDidChangeNotification, nullptr, [&](const Notification &notification) {
        ++posted;
        object = notification.object;
    });

    QPalette dark = QGuiApplication::palette();
    dark.setColor(QPalette::Window, Qt::black);
    dark.setColor(QPalette::WindowText, Qt::white);
    QGuiApplication::setPalette(dark);
    spin(200);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(object, QCoreApplication::instance());

    // Setting accent colours changes the palette too, which is the application's own doing: the
    // dark one becomes the highlight and nothing more is posted for it.
    posted = 0;
    center.setAccentColors(QColor(0, 122, 255), QColor(10, 132, 255));
    spin(200);
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight), QColor(10, 132, 255));
    EXPECT_EQ(posted, 0);

    // Back to light: posted once, and the light accent follows.
    QPalette light = QGuiApplication::palette();
    light.setColor(QPalette::Window, Qt::white);
    light.setColor(QPalette::WindowText, Qt::black);
    QGuiApplication::setPalette(light);
    spin(200);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight), QColor(0, 122, 255));
}
