// The tray-only mode on a virtual X display with a panel tray: the speaker window carries the
// window manager's skip-taskbar hint while the tray holds the icon, through hiding and showing,
// and loses it when the mode is left. The window with its speakers menu open is kept as a picture
// (build/artifacts/window-menu.png).

#include "AppTestSupport.h"
#include "TestEnv.h"

#include "app/CWStatusItemController.h"
#include "app/speakerwindow/SVSpeakerWindowController.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "virirez/FNWindowCategories.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>

using namespace std::chrono_literals;

TEST(TrayOnlyWindow, StaysOffTheTaskbarWhileTheTrayHoldsTheIconAndReturnsWhenTheModeIsLeft)
{
    apptest::resetPreferences();
    CWPreferences &prefs = CWPreferences::sharedPrefs();
    prefs.setAppIconLocation(CWPreferences::MenuBarOnly);
    prefs.setMainWindowVisible(true);
    const bool wasInDock = CWIsZizaridInDock;
    CWIsZizaridInDock = true; // as the program started in this mode sets it
    {
        apptest::ApplicationHarness h([](apptest::FakeCabinet &cabinet) {
            cabinet.add("Kitchen");
            cabinet.add("Living Room", CWSpeakerTypeRemote, CWSpeakerStateConnected);
            cabinet.add("Computer", CWSpeakerTypeLocal);
        }, std::make_unique<CWStatusItemController>());
        CWStatusItemController *status = h.controller->statusItemController();
        ASSERT_TRUE(testenv::waitUntil([&] { return status->statusItem() && status->statusItem()->geometry().width() > 0; }, 20s))
            << "no tray icon shown";

        QWindow *native = h.window()->windowHandle();
        ASSERT_NE(native, nullptr);
        ASSERT_TRUE(testenv::waitUntil([&] { return native->isExposed(); }, 10s));
        EXPECT_EQ(ks_windowSkipsTaskbar(native), std::optional<bool>(true));

        // Closed and opened again from the tray: still off the taskbar.
        h.window()->close();
        ASSERT_TRUE(testenv::waitUntil([&] { return !native->isVisible(); }));
        h.controller->showZizarid(nullptr);
        ASSERT_TRUE(testenv::waitUntil([&] { return native->isExposed(); }, 10s));
        EXPECT_EQ(ks_windowSkipsTaskbar(native), std::optional<bool>(true));

        // The window with its speakers menu open, as the user sees it.
        {
            QMenu *speakers = h.menuTitled("Speakers");
            ASSERT_NE(speakers, nullptr);
            h.window()->move(40, 60);
            h.window()->raise();
            h.window()->activateWindow();
            h.window()->menuBar()->setActiveAction(speakers->menuAction());
            ASSERT_TRUE(testenv::waitUntil([&] { return speakers->isVisible(); }, 5s));
            testenv::waitUntil([] { return false; }, 500ms); // let both paint
            const QRect area = h.window()->frameGeometry().united(speakers->geometry()).adjusted(-8, -8, 8, 8);
            const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
            QDir().mkpath(testenv::binaryDir() + "/artifacts");
            EXPECT_TRUE(shot.save(testenv::binaryDir() + "/artifacts/window-menu.png"));
            speakers->hide();
        }

        // Leaving the mode lists the window again at once, while it is on screen.
        prefs.setAppIconLocation(CWPreferences::DockAndMenuBar);
        EXPECT_EQ(ks_windowSkipsTaskbar(native), std::optional<bool>(false));
        h.window()->close();
        h.controller->showZizarid(nullptr);
        ASSERT_TRUE(testenv::waitUntil([&] { return native->isExposed(); }, 10s));
        EXPECT_EQ(ks_windowSkipsTaskbar(native), std::optional<bool>(false));
    }
    CWIsZizaridInDock = wasInDock;
}
