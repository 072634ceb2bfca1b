// The speaker window's menu bar offscreen, as the running application builds it: the application
// and speakers menus, their shortcuts pressed in the window (a speaker by its number, Quit), and
// the tray-only mode, whose window leaves the taskbar only while a tray icon leads back to it.

#include "AppTestSupport.h"

#include "app/CWStatusItemController.h"
#include "app/speakerwindow/SVSpeakerWindowController.h"
#include "foundation/NotificationCenter.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/ASDSpeakerCabinet.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

using namespace apptest;

namespace {

class WindowMenus : public ::testing::Test
{
protected:
    void SetUp() override { resetPreferences(); }
};

} // namespace

TEST_F(WindowMenus, TheWindowsMenuBarHoldsTheApplicationMenuAndTheSpeakers)
{
    ApplicationHarness h([](FakeCabinet &cabinet) {
        cabinet.add("Kitchen");
        cabinet.add("Den", CWSpeakerTypeRemote, CWSpeakerStateConnected);
    });
    QStringList titles;
    for (QAction *item : h.window()->menuBar()->actions())
        titles << item->text();
    EXPECT_EQ(titles.join(", "), "Zizarid, Speakers");

    // Settings opens its window.
    QMenu *application = h.menuTitled("Zizarid");
    ASSERT_NE(application, nullptr);
    EXPECT_EQ(describeMenu(application).join("\n"), "About Zizarid\n---\nSettings…\n---\nQuit Zizarid Ctrl+Q");

    // Ready before the window is first opened: the speakers with their numbers, and the commands.
    QMenu *speakers = h.menuTitled("Speakers");
    ASSERT_NE(speakers, nullptr);
    EXPECT_EQ(describeMenu(speakers).join("\n"), "Speaker Window\nDen [on] Ctrl+1\nKitchen Ctrl+2\n---\nDisconnect All Speakers\n"
                                             "Volume Up Ctrl+Up\nVolume Down Ctrl+Down\nMute\n---\nSpeaker Options…");
    // Opened, it ticks the window it is in.
    h.controller->menuNeedsUpdate(speakers);
    EXPECT_EQ(describeMenu(speakers).value(0), "Speaker Window [on]");

    // The bar takes the top of the window; the window's own content starts below it.
    const int bar = h.window()->menuBar()->height();
    EXPECT_GT(bar, 0);
    EXPECT_GE(h.window()->centralWidget()->y(), bar);
    EXPECT_EQ(h.window()->height(), bar + h.window()->centralWidget()->height());

    // About opens from the bar as it does from the tray.
    application->actions().at(0)->trigger();
    bool aboutShown = false;
    for (QWidget *widget : QApplication::topLevelWidgets())
        aboutShown = aboutShown || (widget->isVisible() && widget->windowTitle() == "About Zizarid");
    EXPECT_TRUE(aboutShown);
}

TEST_F(WindowMenus, ControlAndADigitInTheWindowSwitchesThatSpeaker)
{
    std::shared_ptr<FakeSpeaker> kitchen;
    ApplicationHarness h([&](FakeCabinet &cabinet) { kitchen = cabinet.add("Kitchen"); });
    ASSERT_TRUE(h.activate());

    h.press(Qt::Key_1);
    EXPECT_EQ(kitchen->state(), CWSpeakerStateConnected);
    // The switch changes the menu's items; the number still reaches the same speaker.
    QCoreApplication::processEvents();
    h.press(Qt::Key_1);
    EXPECT_EQ(kitchen->state(), CWSpeakerStateIdle);

    // A speaker found later takes its place in the order at once, without the menu being opened:
    // "Attic" comes before "Kitchen", so Ctrl+1 is now the attic's and Ctrl+2 the kitchen's.
    auto attic = h.board->cabinet->add("Attic");
    NotificationCenter::defaultCenter().postNotification(CWSpeakerCabinetDidAddSpeakerNotification, h.board->cabinet.get(),
                                                         {{CWSpeakerCabientSpeakerKey, QVariant::fromValue<std::shared_ptr<CWSpeaker>>(attic)}});
    QCoreApplication::processEvents();
    h.press(Qt::Key_1);
    EXPECT_EQ(attic->state(), CWSpeakerStateConnected);
    EXPECT_EQ(kitchen->state(), CWSpeakerStateIdle);
    QCoreApplication::processEvents();
    h.press(Qt::Key_2);
    EXPECT_EQ(kitchen->state(), CWSpeakerStateConnected);

    // A number without a speaker does nothing.
    QCoreApplication::processEvents();
    h.press(Qt::Key_3);
    EXPECT_EQ(attic->state(), CWSpeakerStateConnected);
    EXPECT_EQ(kitchen->state(), CWSpeakerStateConnected);
}

TEST_F(WindowMenus, QuitInTheWindowAsksAsTheTrayDoesThenSavesAndQuits)
{
    const struct
    {
        const char *name;
        bool transmitting;
        int answer;
        bool quits;
    } cases[] = {
        {"nothing playing", false, FNAlertFirstButtonReturn, true},
        {"playing, the user confirms", true, FNAlertFirstButtonReturn, true},
        {"playing, the user cancels", true, FNAlertSecondButtonReturn, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        ApplicationHarness h([&](FakeCabinet &cabinet) {
            cabinet.add("Kitchen", CWSpeakerTypeRemote, c.transmitting ? CWSpeakerStateConnected : CWSpeakerStateIdle);
        });
        QStringList questions;
        FNAppController::setAlertRunner([&](const FNConditionalAlert &alert, bool &) {
            questions << alert.messageText;
            return c.answer;
        });
        ASSERT_TRUE(h.activate());
        h.press(Qt::Key_Q);
        EXPECT_EQ(questions.size(), c.transmitting ? 1 : 0);
        EXPECT_EQ(h.quits, c.quits ? 1 : 0);
        EXPECT_EQ(h.controller->isTerminating(), c.quits);
        EXPECT_EQ(h.log.contains("board willTerminate"), c.quits);
        if (c.quits) {
            EXPECT_EQ(CWPreferences::sharedPrefs().audioBoardRepresentation(), QVariantMap({{"fake", "board"}}))
                << "the board is saved as at every quit";
        }
    }
}

TEST_F(WindowMenus, TheTrayOnlyWindowLeavesTheTaskbarOnlyWhileATrayIconLeadsBackToIt)
{
    const bool wasInDock = CWIsZizaridInDock;
    const struct
    {
        const char *name;
        qint64 mode;
        bool startedTrayOnly; // the process started in the tray-only mode
        bool trayThere;
        bool windowWasVisible;
        bool skips, shown, alerted;
    } cases[] = {
        {"taskbar and tray", CWPreferences::DockAndMenuBar, false, true, true, false, true, false},
        {"tray only, with a tray, window shown", CWPreferences::MenuBarOnly, true, true, true, true, true, false},
        {"tray only, with a tray, window closed at the last quit", CWPreferences::MenuBarOnly, true, true, false, true, false, false},
        {"tray only without a tray: the window is the way back", CWPreferences::MenuBarOnly, true, false, false, false, true, true},
        {"tray only chosen, not yet relaunched", CWPreferences::MenuBarOnly, false, true, true, false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        resetPreferences();
        auto alerts = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(alerts);
        CWPreferences::sharedPrefs().setAppIconLocation(c.mode);
        CWPreferences::sharedPrefs().setMainWindowVisible(c.windowWasVisible);
        CWIsZizaridInDock = c.startedTrayOnly;
        CWStatusItemController::Environment environment;
        environment.trayAvailable = [&c] { return c.trayThere; };
        environment.requestTermination = [] {};
        ApplicationHarness h({}, std::make_unique<CWStatusItemController>(environment));

        EXPECT_EQ(h.speakerWindow().skipsTaskbar(), c.skips);
        EXPECT_EQ(h.window()->isVisible(), c.shown);
        bool alerted = false;
        for (const FNErrorPresentation &shown : alerts->presentations())
            alerted = alerted || shown.messageText == "Zizarid could not be added to the menu bar.";
        EXPECT_EQ(alerted, c.alerted);

        // Shown later (the tray's "Show Zizarid", a second launch), it keeps to its place.
        h.controller->showZizarid(nullptr);
        EXPECT_TRUE(h.window()->isVisible());
        EXPECT_EQ(h.speakerWindow().skipsTaskbar(), c.skips);

        // Leaving the tray-only mode lists the window at once.
        if (c.skips) {
            CWPreferences::sharedPrefs().setAppIconLocation(CWPreferences::DockAndMenuBar);
            EXPECT_FALSE(h.speakerWindow().skipsTaskbar());
        }
        FNErrorWindow::setPresenter(nullptr);
    }
    CWIsZizaridInDock = wasInDock;
}
