// The controller's launch, placement and quit: the tour on the first launch (and welcoming going
// on without one), where the windows and the status item go for each "appIconLocation", the
// question at quit while audio is received, the order of quitting, and the relaunch when the
// placement becomes tray-only.

#include "ControllerFakes.h"
#include "SessionTestSupport.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "virirez/FNErrorWindow.h"

#include <QAction>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Drives an SVSAppController through launch, placement, quitting and menu validation, with
// recording fakes for its windows, sender manager and DACP manager and a real server bound to
// loopback. SetUp fills one Environment; a test may still change it and then calls make(), which
// builds the controller from it, so changes to the environment belong before make(). The tests
// then call launch() or applicationDidFinishWelcoming() and read the result from the controller,
// the fakes' counters and ui->calls, which keeps the interface calls in order. Quitting is counted
// in quits, so the test process lives on.
class Launch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp and keeps the test body from running. TearDown still
        // runs, which is fine with a null controller.
        ASSERT_TRUE(dir.isValid());
        // Must come before UserDefaults is made, so that settings found through the XDG variable
        // land in this test's own folder. That fresh folder is also why launchCount() can be
        // expected to be 1.
        qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
        UserDefaults::setStandardUserDefaultsDomain(QStringLiteral("com.rizudoza.DezovurOdarazar.launch"));
        LMKAudioDeviceCenter::setBackend(std::make_shared<LMKFileAudioBackend>());
        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.launch"));
        prefs = std::make_unique<SVSPreferences>(*defaults, std::make_shared<FixedPasswordStore>(),
                                                 [] { return QStringLiteral("Launch Room"); });
        environment.preferences = prefs.get();
        environment.userInterface = ui;
        environment.zizaridManager = manager;
        environment.dacpManager = dacp;
        environment.output = SVSAudioOutputOptions::null();
        // Nothing writes this file, so a launch has no tour configuration unless a test points the
        // path elsewhere.
        environment.tourConfigurationPath = dir.filePath(QStringLiteral("missing-tour.json"));
        environment.configureServer = [](SVSServer &server) {
            server.setBindAddress(FNBindAddress::Loopback);
            server.setUsesSleepManager(false);
            // A preferred port is not a promise: a test that connects asks server()->port() for
            // the port really in use.
            server.setPreferredPort(7460);
        };
    }
    void TearDown() override
    {
        // The controller holds a plain pointer to prefs and its quitter captures this fixture, so
        // it goes first, while both still exist.
        controller.reset();
        // The runner is static and outlives a test. The quit test's lambda refers to that test's
        // locals, so it must not stay installed.
        FNAppController::setAlertRunner(nullptr);
    }
    void make()
    {
        controller = std::make_unique<SVSAppController>(environment);
        controller->setQuitter([this] { ++quits; });
    }
    QStringList placementCalls() const
    {
        QStringList placement;
        // Matches by prefix and keeps the order, so "showStatusItem", "showMainWindow 1" and
        // "removeStatusItemIfNecessary" stay while "beginTour" and
        // "mainWindowApplicationWillTerminate" drop out.
        for (const QString &call : ui->calls)
            if (call.startsWith(QLatin1String("show")) || call.startsWith(QLatin1String("removeStatus")))
                placement << call;
        return placement;
    }

    // Declaration order matters: members die in reverse, so the controller goes before prefs,
    // prefs before the defaults it refers to, and the folder last.
    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SVSPreferences> prefs;
    std::shared_ptr<RecordingInterface> ui = std::make_shared<RecordingInterface>();
    std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>();
    std::shared_ptr<FakeDACP> dacp = std::make_shared<FakeDACP>();
    SVSAppController::Environment environment;
    std::unique_ptr<SVSAppController> controller;
    int quits = 0;
};

TEST_F(Launch, FirstLaunchWithATourWaitsForIt)
{
    // With a tour: nothing runs until it ends. (The test runs skip the tour unless told.)
    qunsetenv("ZIZARID_SKIP_TOUR");
    const QString tour = dir.filePath(QStringLiteral("tour.json"));
    {
        // The inner block closes the file, which flushes it to disk before the controller reads
        // it.
        QFile file(tour);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"pages": []})");
    }
    environment.tourConfigurationPath = tour;
    // Both halves are needed for a tour: an interface that has one and a configuration file that
    // can be read.
    ui->hasTour = true;
    make();
    controller->launch();
    ASSERT_EQ(FNAppController::launchCount(), 1);
    // The interface gets the file's text unchanged, not a parsed or reformatted copy.
    EXPECT_EQ(ui->tourConfig, QStringLiteral(R"({"pages": []})"));
    EXPECT_TRUE(ui->calls.contains(QStringLiteral("beginTour")));
    EXPECT_FALSE(controller->isRunning());
    EXPECT_FALSE(controller->server());
    // The completion is the one way on from here: until it is called there is no server, and
    // calling it does at once what a launch without a tour does by itself.
    ASSERT_TRUE(ui->tourCompletion);
    ui->tourCompletion();
    EXPECT_TRUE(controller->isRunning());
    ASSERT_TRUE(controller->server());
    EXPECT_TRUE(controller->server()->isStarted());
}

TEST_F(Launch, FirstLaunchWithoutATourReceivesAtOnce)
{
    make();
    controller->launch();
    ASSERT_EQ(FNAppController::launchCount(), 1);
    EXPECT_FALSE(ui->calls.contains(QStringLiteral("beginTour")));
    EXPECT_TRUE(controller->isRunning());
    ASSERT_TRUE(controller->server());
    EXPECT_TRUE(controller->server()->isStarted());
    // Exactly one start of the sender manager: a second one would mean that the launch ran its
    // welcoming twice.
    EXPECT_EQ(manager->starts, 1);
}

TEST_F(Launch, PlacementByAppIconLocation)
{
    // The lists are compared whole and in order, so an extra removal or a window shown before the
    // status item fails too. The two rows for location 1 differ in the dock flag alone: with it
    // false the status item appears although the location is the same.
    const struct
    {
        qint64 location;
        bool windowVisible;
        bool inDock;
        QStringList calls;
    } cases[] = {
        {0, true, true, {QStringLiteral("showStatusItem"), QStringLiteral("showMainWindow 0")}},
        {1, true, true, {QStringLiteral("showMainWindow 0")}},
        {1, true, false, {QStringLiteral("showStatusItem"), QStringLiteral("showMainWindow 0")}},
        {2, true, false, {QStringLiteral("showStatusItem"), QStringLiteral("showMainWindow 1")}},
        {2, false, false, {QStringLiteral("showStatusItem")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("location %1 visible %2 in dock %3").arg(c.location).arg(c.windowVisible).arg(c.inDock).toStdString());
        // The raw key is written instead of going through setAppIconLocation(), so the row's value
        // is simply what the controller finds when it is made.
        defaults->setInteger(c.location, QStringLiteral("appIconLocation"));
        prefs->setServerWindowVisible(c.windowVisible);
        // A global, so each row sets it before make(), whatever the row before left there.
        CWIsZizaridInDock = c.inDock;
        ui->calls.clear();
        make();
        // Enters after the tour decision, so the rows test placement without launch() and its
        // first-launch handling.
        controller->applicationDidFinishWelcoming();
        EXPECT_EQ(placementCalls(), c.calls);
        // make() builds the new controller before its assignment would destroy the old one.
        // Resetting first keeps two controllers and their servers from overlapping, and the clear
        // at the top of the next row drops calls recorded during destruction.
        controller.reset();
    }
}

TEST_F(Launch, QuitWhileReceivingAsksAndDontQuitCancelsARelaunch)
{
    make();
    controller->applicationDidFinishWelcoming();
    // No session: no question.
    QStringList asked;
    // Captured by reference, so the test can change the answer later without installing another
    // runner. The first button is "Don't Quit" and the second "Quit", as the text expected below
    // shows.
    int answer = FNAlertFirstButtonReturn;
    FNAppController::setAlertRunner([&](const FNConditionalAlert &alert, bool &) {
        asked << alert.messageText + QLatin1Char('|') + alert.informativeText + QLatin1Char('|') + alert.buttons.join(QLatin1Char(','));
        return answer;
    });
    // The prepared answer is "Don't Quit" at this point, so a result of FNTerminateNow together
    // with an empty list proves that nobody was asked.
    EXPECT_EQ(controller->applicationShouldTerminate(), FNTerminateNow);
    EXPECT_TRUE(asked.isEmpty());

    // A session is received.
    const int fd = receivertest::connectToPort(controller->server()->port());
    ASSERT_GE(fd, 0);
    // The session description is the ANNOUNCE body. Its size is computed for Content-Length below,
    // so the text can be edited without breaking the request.
    const QByteArray sdp = "v=0\r\no=iTunes 1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nm=audio 0 RTP/AVP 96\r\n"
                           "a=rtpmap:96 AppleLossless\r\na=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n";
    // RTSP order: ANNOUNCE describes the stream and SETUP then arranges its transport, both on the
    // same socket. No audio needs to be sent for the controller to count as receiving.
    ASSERT_TRUE(receivertest::exchange(fd, "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
                                           "Content-Length: " + QByteArray::number(sdp.size()) + "\r\n\r\n" + sdp)
                    .startsWith("RTSP/1.0 200"));
    ASSERT_TRUE(receivertest::exchange(fd, "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/UDP;unicast;"
                                           "mode=record;control_port=6001;timing_port=6002\r\n\r\n")
                    .startsWith("RTSP/1.0 200"));
    // The reply may reach this socket before the controller has taken up the connection, so the
    // test polls instead of checking once.
    ASSERT_TRUE(testenv::waitUntil([&] { return controller->currentConnection() != nullptr; }, 10s));

    // The change to tray-only asks to quit and relaunch; "Don't Quit" keeps the application and
    // drops the relaunch.
    prefs->setAppIconLocation(SVSPreferences::MenuBarOnly);
    // Asserted before front() is used. Setting the preference alone must raise the question, once.
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.front(), QStringLiteral("Davudov Ovuraruza is currently receiving audio.|Are you sure you want to quit?|Don't Quit,Quit"));
    EXPECT_FALSE(controller->isRelaunching());
    EXPECT_FALSE(controller->isTerminating());
    EXPECT_EQ(quits, 0);

    // The socket is still open, so the session still stands; the other button now lets the quit go
    // through.
    answer = FNAlertSecondButtonReturn;
    EXPECT_EQ(controller->applicationShouldTerminate(), FNTerminateNow);
    ::close(fd);
}

TEST_F(Launch, ChangeToTrayOnlyQuitsInOrderAndStartsTheRelauncher)
{
    // A relauncher of the test's own that says whom it was to start.
    const QString marker = dir.filePath(QStringLiteral("relaunched"));
    const QString relauncher = dir.filePath(QStringLiteral("relauncher.sh"));
    {
        // The block closes the script before it is run: Linux refuses to execute a file that is
        // still open for writing.
        QFile script(relauncher);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script's first argument goes to the marker file, so the marker tells which program
        // the controller asked to have started again.
        script.write("#!/bin/sh\necho \"$1\" > '" + marker.toUtf8() + "'\n");
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    environment.relauncherPath = relauncher;
    environment.applicationPath = QStringLiteral("/opt/test/davudov-ovuraruza");
    make();
    controller->applicationDidFinishWelcoming();
    ui->calls.clear();

    // From 0 to 1 nothing quits.
    prefs->setAppIconLocation(SVSPreferences::DockOnly);
    EXPECT_EQ(quits, 0);
    prefs->setAppIconLocation(SVSPreferences::MenuBarOnly);
    EXPECT_TRUE(controller->isRelaunching());
    // No session is open, so no question stands in the way and the quitter is reached directly,
    // once.
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(manager->stops, 1);
    // The first farewell to the window is compared with the last removal of the status item. A
    // missing farewell gives -1, which any removal would exceed, hence the separate check that it
    // is at least 0.
    const qsizetype windowAt = ui->calls.indexOf(QStringLiteral("mainWindowApplicationWillTerminate"));
    const qsizetype statusAt = ui->calls.lastIndexOf(QStringLiteral("removeStatusItemIfNecessary"));
    EXPECT_GE(windowAt, 0);
    EXPECT_GT(statusAt, windowAt) << ui->calls.join(QLatin1Char(',')).toStdString();
    // The shell makes the file before it writes the line: wait for the whole line.
    QByteArray written;
    ASSERT_TRUE(testenv::waitUntil([&] {
        QFile relaunched(marker);
        // Until the shell has made the file the open fails and gives an empty array, which does
        // not end in a newline, so polling goes on.
        written = relaunched.open(QIODevice::ReadOnly) ? relaunched.readAll() : QByteArray();
        return written.endsWith('\n');
    }, 10s)) << "the relauncher wrote \"" << written.toStdString() << "\"";
    EXPECT_EQ(written.trimmed(), QByteArray("/opt/test/davudov-ovuraruza"));
}

} // namespace

// The application's menu items by their action: the window item checked while the window shows,
// the mute item while muted, the receive item titled and enabled by the receive state, anything
// else enabled.
TEST_F(Launch, MenuItemsFollowTheWindowTheMuteAndTheReceiveState)
{
    make();
    controller->launch();
    ASSERT_TRUE(controller->isRunning());
    QAction toggle, mute, receive, tour, other, separator;
    // The object name carries the action, and validateMenuItem() is given nothing but the item to
    // choose its rule by.
    toggle.setObjectName(SVSAppController::kToggleMainWindowAction);
    mute.setObjectName(SVSAppController::kMuteAction);
    receive.setObjectName(SVSAppController::kReceiveButtonAction);
    tour.setObjectName(SVSAppController::kShowTourWindowAction);
    other.setObjectName(QStringLiteral("showPrefs:"));
    // Disabled beforehand, so that finding it enabled at the end proves that validation switched
    // it on.
    other.setEnabled(false);
    separator.setSeparator(true);

    const struct
    {
        bool made, visible, muted;
        bool toggleChecked;
    } cases[] = {{false, false, false, false}, {true, false, true, false}, {true, true, false, true}, {true, true, true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "made " << c.made << " visible " << c.visible << " muted " << c.muted);
        ui->mainWindowMade = c.made;
        ui->mainWindowVisible = c.visible;
        // mute() is a toggle, so it is called just where the state differs from the row's: not for
        // the first row, then once for each of the other three as muted goes true, false, true.
        if (controller->isMuted() != c.muted)
            controller->mute();
        EXPECT_TRUE(controller->validateMenuItem(&toggle));
        EXPECT_EQ(toggle.isChecked(), c.toggleChecked);
        EXPECT_TRUE(controller->validateMenuItem(&mute));
        EXPECT_TRUE(mute.isCheckable());
        EXPECT_EQ(mute.isChecked(), c.muted);
    }
    // Idle with nothing to ask: the receive item says so and is off.
    EXPECT_FALSE(controller->validateMenuItem(&receive));
    EXPECT_EQ(receive.text(), QStringLiteral("Receive Audio"));
    EXPECT_FALSE(receive.isEnabled());
    dacp->setConnected(true);
    EXPECT_TRUE(controller->validateMenuItem(&receive)) << "a DACP link can be asked to send";
    EXPECT_TRUE(controller->validateMenuItem(&tour));
    EXPECT_TRUE(controller->validateMenuItem(&other));
    EXPECT_TRUE(other.isEnabled());
    EXPECT_FALSE(controller->validateMenuItem(&separator));
}

// Launching gives the application its accent colour as the palette's highlight, the dark one
// under a dark palette.
TEST_F(Launch, TheAccentColourIsThePalettesHighlight)
{
    // The palette belongs to the whole application, so it is saved here and put back at the end
    // for the tests that follow.
    const QPalette before = QGuiApplication::palette();
    make();
    controller->launch();
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight), QColor(5, 113, 163));
    QPalette dark = QGuiApplication::palette();
    // A dark window colour (30) with light text (230) makes the palette dark. The highlight is
    // left as it was, so the lighter accent must come from the controller's answer to the change.
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    QGuiApplication::setPalette(dark);
    // Gives a queued palette-change event the chance to be delivered before the colours are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight), QColor(55, 191, 231));
    EXPECT_EQ(QGuiApplication::palette().color(QPalette::Inactive, QPalette::Highlight), QColor(55, 191, 231));
    QGuiApplication::setPalette(before);
}
