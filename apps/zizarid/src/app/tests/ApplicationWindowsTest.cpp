// The running application's windows offscreen: only the windows that exist are offered to the
// menus, and the about box opens once with the licences of what the program is built on.

#include "AppTestSupport.h"
#include "TestEnv.h"

#include "app/CWApplicationWindows.h"
#include "shell/CWAppController.h"
#include "virirez/FNDebugger.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Looks through the application's top-level widgets, so a test can find a box that it was given no
// pointer to. Hidden boxes are left out. The pointers are borrowed, and the caller must not delete
// them.
QList<QMessageBox *> visibleMessageBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            boxes << box;
    return boxes;
}

} // namespace

TEST(ApplicationWindows, TheAboutBoxAndTheTourAreOfferedAndTheBoxOpensOnce)
{
    // Declared before the windows built from it, so it is destroyed after them.
    CWAppController controller{[] { return QStringLiteral("Host"); }};
    CWApplicationWindows windows(controller);
    // Without a board there is no effects patch to show.
    EXPECT_FALSE(windows.offersWindow(QStringLiteral("toggleEffectsWindow")));
    for (const char *action : {"showSpeakerOptions", "showPrefs"})
        EXPECT_TRUE(windows.offersWindow(QString::fromLatin1(action))) << action;
    EXPECT_TRUE(windows.offersWindow(QStringLiteral("showTourWindow")));
    ASSERT_TRUE(windows.offersWindow(QStringLiteral("showAbout")));

    windows.showAbout();
    windows.showAbout();
    const auto boxes = visibleMessageBoxes();
    // Also guards the uses of boxes[0] below.
    ASSERT_EQ(boxes.size(), 1) << "a second click shows the same box";
    EXPECT_TRUE(boxes[0]->text().contains(QLatin1String("Zizarid")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("Version [0-9]+\\.[0-9]+")).match(boxes[0]->text()).hasMatch())
        << "the box names the version: " << boxes[0]->text().toStdString();
    EXPECT_FALSE(boxes[0]->isModal()) << "the rest of the application stays usable";
    for (const char *library : {"Qt 6", "OpenSSL", "libsodium", "libavcodec", "Avahi", "PulseAudio"})
        EXPECT_TRUE(boxes[0]->informativeText().contains(QLatin1String(library))) << library;

    // Kept as a picture beside the build.
    if (const QString build = qEnvironmentVariable("ZIZARID_BINARY_DIR"); !build.isEmpty()) {
        // Saving a picture does not create its directory, so that is made first; one already there
        // is no error.
        QDir().mkpath(build + "/artifacts");
        EXPECT_TRUE(boxes[0]->grab().save(build + "/artifacts/about.png"));
    }

    // A screen reader names its button by its label.
    int buttons = 0;
    // Comparing the joined names makes a failure print which buttons lack one. The count checked
    // next keeps an empty result from passing for a box without buttons.
    EXPECT_EQ(apptest::buttonsWithoutNames(boxes[0], &buttons).join(", ").toStdString(), "");
    EXPECT_GE(buttons, 1);
    EXPECT_EQ(boxes[0]->button(QMessageBox::Close)->accessibleName().toStdString(), "Close");
}

TEST(ApplicationWindows, SwitchingTheBonjourChannelOnOpensTheServiceBrowser)
{
    CWAppController controller{[] { return QStringLiteral("Host"); }};
    QStringList names;
    std::shared_ptr<FNDebugger> bonjour;
    for (const auto &debugger : controller.debuggers()) {
        names << debugger->debuggerName();
        if (debugger->debuggerName() == QLatin1String("Bonjour"))
            bonjour = debugger;
    }
    // Only the first six are compared, in order, so channels added after them do not break the
    // test.
    EXPECT_EQ(names.mid(0, 6).join(", ").toStdString(), "Application, Main Loop, Zizarid, Network Activity, CWR, Bonjour");
    ASSERT_TRUE(bonjour);

    // Hidden windows count as none. The cast on the last return gives both returns the same type,
    // which the lambda's deduced return type needs.
    const auto browserWindow = [] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("NPNetServiceBrowserWindow") && widget->isVisible())
                return widget;
        return static_cast<QWidget *>(nullptr);
    };
    // A browser window already open would satisfy the wait below without the channel having done
    // anything.
    ASSERT_EQ(browserWindow(), nullptr);
    bonjour->setActive(true);
    QWidget *window = nullptr;
    // The predicate stores the window it finds for the clean-up. A timeout is only an EXPECT
    // failure, so the channel is still switched off afterwards.
    EXPECT_TRUE(testenv::waitUntil([&] { return (window = browserWindow()) != nullptr; }, std::chrono::seconds(5)));
    bonjour->setActive(false);
    // The test closes the window itself and does not count on switching the channel off to do it.
    if (window)
        window->close();
}
