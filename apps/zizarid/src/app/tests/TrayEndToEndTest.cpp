// The application on a desktop with a tray, against shairport-sync: the tray icon shows, its menu
// lists the receivers on the network, choosing one plays what a sound-server client plays
// (captured from the system output) bit for bit, the icon shows it transmitting, and choosing it
// again stops. A media player playing now is under the source submenu's running applications:
// chosen there, the receiver plays it and nothing else, and it is among the recent applications
// after a restart. A player's track shows in the menu the tray draws as the view with the
// artwork. The menus and the icon's two states are kept as pictures in build/artifacts/.

#include "AppTestSupport.h"
#include "ReceiverPlayback.h"
#include "TestEnv.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"
#include "app/CWApplicationWiring.h"
#include "app/CWAudioBoardInterface.h"
#include "app/CWMetadataMenuItemViewController.h"
#include "app/CWStatusItemController.h"
#include "peers/MPRISTestPlayer.h"
#include "peers/ShairportReceiver.h"
#include "virirez/FNApplicationReference.h"
#include "virirez/FNDebugCenter.h"
#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinetInterface.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <iostream>
#include <unistd.h>

using namespace std::chrono_literals;
using apptest::itemIn;
using apptest::speakerItem;
using apptest::speakerNamed;

namespace {

// The submenu of a section of the source menu, opened as a click would open it.
QMenu *sourceSection(CWAppController &controller, const QString &objectName)
{
    QMenu *menu = controller.selectSourceMenu();
    controller.menuNeedsUpdate(menu);
    for (QAction *item : menu->actions())
        if (item->menu() && item->menu()->objectName() == objectName)
            return item->menu();
    return nullptr;
}

/// Launches the application as the program does and waits for its icon in the panel's tray;
/// answers its status item controller, none when no icon showed.
CWStatusItemController *launchIntoTheTray(CWAppController &controller)
{
    CWWireApplicationController(controller);
    controller.setQuitter({});
    controller.launch();
    CWStatusItemController *status = controller.statusItemController();
    const bool shown = status && testenv::waitUntil([&] {
        return status->statusItem() && status->statusItem()->geometry().width() > 0;
    }, 20s);
    return shown ? status : nullptr;
}

/// Saves what the screen shows in `area` (all of it when empty) beside the build.
bool saveScreen(const QString &name, const QRect &area = {})
{
    QDir().mkpath(testenv::binaryDir() + "/artifacts");
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    if (!area.isEmpty())
        shot = shot.copy(area);
    return shot.save(testenv::binaryDir() + "/artifacts/" + name);
}

/// Opens the status menu where the tray is, as a click would, and saves the screen with it.
void showStatusMenu(CWAppController &controller, CWStatusItemController *status, const QString &picture)
{
    QMenu *menu = controller.statusItemMenu();
    menu->popup(status->statusItem()->geometry().bottomLeft());
    ASSERT_TRUE(testenv::waitUntil([&] { return menu->isVisible(); }));
    testenv::waitUntil([] { return false; }, 500ms); // let the menu paint
    EXPECT_TRUE(saveScreen(picture));
}

/// The longest time this thread's event loop stood still since it was made: the application
/// under test lives on this thread, and a step of the test that holds the thread freezes the
/// application in a way no user ever sees (its links, its timers, its menu).
class MainLoopStill
{
public:
    MainLoopStill()
    {
        m_sinceTurn.start();
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { turn(); });
        m_timer.start(50);
    }
    std::chrono::milliseconds longest()
    {
        turn();
        return std::chrono::milliseconds(m_longest);
    }

private:
    void turn() { m_longest = std::max(m_longest, m_sinceTurn.restart()); }

    QTimer m_timer;
    QElapsedTimer m_sinceTurn;
    qint64 m_longest = 0;
};

class TrayEndToEnd : public pulsetest::PulseTest
{
protected:
    void SetUp() override
    {
        pulsetest::PulseTest::SetUp();
        if (HasFatalFailure())
            return;
        // The computer's speakers: the server's default, where clients play and the system
        // output is captured from.
        const QString speakers = privateSink("zz_tray_speakers");
        ASSERT_TRUE(pulsetest::pactl({"set-default-sink", speakers}));
    }
};

} // namespace

TEST_F(TrayEndToEnd, TrayMenuPlaysOnAReceiverAndStops)
{
    testenv::require("ZZ_TESTENV_RUN");
    apptest::resetPreferences();
    peers::ShairportReceiver kitchen({.name = "Kitchen Receiver", .port = 7310, .udpPortBase = 7320});
    peers::ShairportReceiver office({.name = "Office Receiver", .port = 7350, .udpPortBase = 7360});
    QString error;
    ASSERT_TRUE(kitchen.start(&error)) << error.toStdString();
    ASSERT_TRUE(office.start(&error)) << error.toStdString();

    // The icon shows in the panel's tray.
    CWAppController controller;
    CWStatusItemController *status = launchIntoTheTray(controller);
    ASSERT_NE(status, nullptr) << "no tray icon shown";
    // The sender's account of its sessions (each switch-off with where it was asked from) goes
    // to the test's output, which ctest shows when the test fails: a session that ends by itself
    // tells which part of the program ended it. (The launch set the channels from the
    // preferences: switched on after it.)
    FNDebugCenter::sharedCenter().setDebuggerActive(FNNetworkActivityChannel, true);

    // Both receivers appear in the menu.
    ASSERT_TRUE(testenv::waitUntil([&] {
        return speakerItem(controller, "Kitchen Receiver") && speakerItem(controller, "Office Receiver");
    }, 30s)) << "receivers not listed";

    // The menu as the user sees it, kept beside the build.
    showStatusMenu(controller, status, "tray-menu.png");
    controller.statusItemMenu()->hide();
    EXPECT_FALSE(status->showsTransmitting());
    EXPECT_TRUE(saveScreen("tray-icon-idle.png", status->statusItem()->geometry()));

    // The system output as the source, chosen from its submenu as a click would.
    controller.menuNeedsUpdate(controller.selectSourceMenu());
    QAction *systemAudio = nullptr;
    for (QAction *item : controller.selectSourceMenu()->actions())
        if (item->objectName() == "sourceSystemAudio")
            systemAudio = item;
    ASSERT_NE(systemAudio, nullptr);
    systemAudio->trigger();
    ASSERT_TRUE(controller.audioBoard()->sourceTarget()->isSystemAudioTarget());

    QAction *kitchenItem = speakerItem(controller, "Kitchen Receiver");
    ASSERT_NE(kitchenItem, nullptr);
    kitchenItem->trigger();
    const auto speaker = speakerNamed(controller, "Kitchen Receiver");
    ASSERT_NE(speaker, nullptr);
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateConnected; }, 30s));
    ASSERT_TRUE(controller.audioBoard()->isSourceStarted());
    EXPECT_TRUE(testenv::waitUntil([&] { return status->showsTransmitting(); })) << "the icon does not show the transmitting";
    testenv::waitUntil([] { return false; }, 300ms); // let the tray paint
    EXPECT_TRUE(saveScreen("tray-icon-transmitting.png", status->statusItem()->geometry()));

    // A client of the sound server plays the signal, with silence around it, while the
    // application goes on as on a desktop: the test must not hold its thread for the 8.5 s the
    // client plays. The bound is far above what a loaded 2-core machine holds it for (under 1 s
    // measured).
    MainLoopStill still;
    // What the speaker went through meanwhile, told should it not play the signal.
    QStringList happened;
    NotificationObserver observer;
    observer.observe(CWSpeakerDidChangeStateNotification, speaker.get(), [&](const Notification &notification) {
        happened << QStringLiteral("state %1 -> %2")
                        .arg(notification.userInfo.value(CWSpeakerOldStateKey).toUInt())
                        .arg(notification.userInfo.value(CWSpeakerNewStateKey).toUInt());
    });
    observer.observe(CWSpeakerDidReceiveErrorNotification, speaker.get(), [&](const Notification &notification) {
        happened << QStringLiteral("error: ") + notification.userInfo.value(CWSpeakerErrorKey).value<Error>().debugDescription();
    });
    apptest::expectReceiverPlaysSignal(kitchen, 4);
    EXPECT_LT(still.longest(), 4s) << "the application's main loop stood still while the signal played";
    if (HasFailure())
        std::cout << "the speaker meanwhile: " << (happened.isEmpty() ? QStringLiteral("nothing") : happened.join(QStringLiteral("; "))).toStdString()
                  << std::endl;
    if (HasFatalFailure())
        return;

    // Choosing it again stops it.
    kitchenItem = speakerItem(controller, "Kitchen Receiver");
    ASSERT_NE(kitchenItem, nullptr);
    EXPECT_TRUE(kitchenItem->isChecked());
    kitchenItem->trigger();
    EXPECT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateIdle; }, 30s));
    EXPECT_TRUE(testenv::waitUntil([&] { return !controller.audioBoard()->isSourceStarted(); }, 10s))
        << "the source stops with its last speaker";
    EXPECT_TRUE(testenv::waitUntil([&] { return !status->showsTransmitting(); })) << "the icon stays transmitting";

    controller.terminate();
    CWUnwireApplicationController(controller);
}

TEST_F(TrayEndToEnd, ThePlayersTrackShowsAsAViewInTheMenuTheTrayDraws)
{
    testenv::require("ZZ_TESTENV_RUN");
    apptest::resetPreferences();
    peers::ShairportReceiver kitchen({.name = "Kitchen Receiver", .port = 7310, .udpPortBase = 7320});
    QString error;
    ASSERT_TRUE(kitchen.start(&error)) << error.toStdString();
    // A player with a launcher, chosen as the source: its MPRIS track is what plays.
    const QString app = QStringLiteral("org.example.ZzTrayTunes%1").arg(getpid());
    const QString launcher = apptest::writeDesktopEntry(app, QStringLiteral("Zz Tray Tunes"));
    const QString cover = testenv::tempDir() + "/cover.png";
    {
        QImage art(64, 64, QImage::Format_RGB32);
        art.fill(QColor(0x3d, 0x7b, 0xe0));
        ASSERT_TRUE(art.save(cover, "PNG"));
    }
    peers::MPRISTestPlayer player(QStringLiteral("zztraytunes_%1").arg(getpid()), app);
    ASSERT_TRUE(player.isReady());

    CWAppController controller;
    CWStatusItemController *status = launchIntoTheTray(controller);
    ASSERT_NE(status, nullptr) << "no tray icon shown";
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerItem(controller, "Kitchen Receiver"); }, 30s)) << "receiver not listed";

    ASSERT_TRUE(controller.applicationOpenFile(launcher));
    ASSERT_TRUE(player.setTrack({{"title", "Salt & Pepper"}, {"artist", QJsonArray{"The Two"}}, {"album", "Kitchen Songs"},
                                 {"artUrl", QUrl::fromLocalFile(cover).toString()}}));
    CWMetadataMenuItemViewController *track = status->metadataMenuItemViewController();
    ASSERT_NE(track, nullptr);
    ASSERT_TRUE(testenv::waitUntil([&] { return track->field1() && track->field1()->text() == "Salt & Pepper"; }, 20s))
        << "the track did not reach the menu";

    // This tray draws the application's own menu: the view, not rows of text.
    showStatusMenu(controller, status, "tray-menu-now-playing.png");
    EXPECT_TRUE(track->plainMenuItems().isEmpty());
    ASSERT_NE(track->viewMenuItem(), nullptr);
    EXPECT_TRUE(controller.statusItemMenu()->actions().contains(track->viewMenuItem()));
    EXPECT_TRUE(track->field1()->isVisible()) << "the view is not drawn in the open menu";
    EXPECT_EQ(track->field2()->text(), "The Two");
    EXPECT_EQ(track->field3()->text(), "Kitchen Songs");
    const QImage shown = track->imageView()->pixmap().toImage();
    EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2), QColor(0x3d, 0x7b, 0xe0));
    controller.statusItemMenu()->hide();

    controller.terminate();
    CWUnwireApplicationController(controller);
}

TEST(TrayProgram, ShowsItsIconInTheTray)
{
    testenv::require("ZZ_TESTENV_RUN");
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("ZIZARID_DEBUG", "Application");
    environment.insert("XDG_CONFIG_HOME", testenv::tempDir());
    app.setProcessEnvironment(environment);
    app.start(testenv::binaryDir() + "/bin/zizarid", {});
    ASSERT_TRUE(app.waitForStarted());
    QByteArray err;
    const bool shown = testenv::waitUntil([&] {
        app.waitForReadyRead(50);
        err += app.readAllStandardError();
        return err.contains("Status item shown in the tray");
    }, 30s);
    testenv::stopProcess(app);
    err += app.readAllStandardError();
    EXPECT_TRUE(shown) << err.toStdString();
    EXPECT_FALSE(err.contains("could not be added")) << err.toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << "a request to end quits as the menu does";
    EXPECT_EQ(app.exitCode(), 0);
}

TEST_F(TrayEndToEnd, APlayerChosenUnderRunningIsCapturedAloneAndRecentAfterARestart)
{
    testenv::require("ZZ_TESTENV_RUN");
    apptest::resetPreferences();
    const QString mpvEntry = QStringLiteral("/usr/share/applications/mpv.desktop");
    ASSERT_TRUE(QFile::exists(mpvEntry)) << "mpv's desktop entry comes with its package";
    peers::ShairportReceiver kitchen({.name = "Kitchen Receiver", .port = 7310, .udpPortBase = 7320});
    QString error;
    ASSERT_TRUE(kitchen.start(&error)) << error.toStdString();

    // The player plays one tone, another program another, both on the computer's speakers.
    QProcess mpv;
    mpv.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    mpv.start("mpv", {"--no-config", "--no-video", "--ao=pulse", "--really-quiet", "--loop-file=inf",
                      pulsetest::toneFile(440, 20, 44100, 0.25)});
    ASSERT_TRUE(mpv.waitForStarted());
    pulsetest::Player other(QString(), 1500, 60);
    const QString mpvName = FNApplicationReference::applicationReferenceWithPath(mpvEntry)->displayName();

    {
        CWAppController controller;
        CWWireApplicationController(controller);
        controller.setQuitter({});
        controller.launch();
        QMenu *running = nullptr;
        ASSERT_TRUE(testenv::waitUntil([&] {
            running = sourceSection(controller, "sourceSectionRunning");
            return itemIn(running, mpvName) != nullptr;
        }, 20s)) << "mpv is not under the running applications";

        // The submenu as the user sees it, with its running applications beside it, kept beside
        // the build.
        {
            QMenu *menu = controller.selectSourceMenu();
            menu->popup(QPoint(40, 40));
            ASSERT_TRUE(testenv::waitUntil([&] { return menu->isVisible(); }));
            running = sourceSection(controller, "sourceSectionRunning"); // the opening refilled it
            running->popup(QPoint(40 + menu->width(), 40));
            testenv::waitUntil([&] { return running->isVisible(); });
            const QPixmap left = menu->grab();
            const QPixmap right = running->grab();
            QPixmap shot(left.width() + right.width(), std::max(left.height(), right.height()));
            shot.fill(Qt::darkGray);
            QPainter painter(&shot);
            painter.drawPixmap(0, 0, left);
            painter.drawPixmap(left.width(), 0, right);
            painter.end();
            QDir().mkpath(testenv::binaryDir() + "/artifacts");
            EXPECT_TRUE(shot.save(testenv::binaryDir() + "/artifacts/source-menu.png"));
            running->hide();
            menu->hide();
        }

        running = sourceSection(controller, "sourceSectionRunning");
        ASSERT_NE(itemIn(running, mpvName), nullptr);
        itemIn(running, mpvName)->trigger();
        const auto target = controller.audioBoard()->sourceTarget();
        ASSERT_TRUE(target && target->applicationReference());
        EXPECT_EQ(target->applicationReference()->path(), mpvEntry);

        QAction *kitchenItem = nullptr;
        ASSERT_TRUE(testenv::waitUntil([&] { return (kitchenItem = speakerItem(controller, "Kitchen Receiver")) != nullptr; }, 30s));
        kitchenItem->trigger();
        const auto speaker = speakerNamed(controller, "Kitchen Receiver");
        ASSERT_NE(speaker, nullptr);
        ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateConnected; }, 30s));

        // The receiver plays the player's tone and not the other program's.
        std::vector<float> played;
        int64_t onset = -1;
        testenv::waitUntil([&] {
            const QByteArray audio = kitchen.audio();
            const auto *pcm = reinterpret_cast<const int16_t *>(audio.constData());
            played.assign(size_t(audio.size()) / 2, 0.0f);
            for (size_t i = 0; i < played.size(); ++i)
                played[i] = float(pcm[i]) / 32768.0f;
            onset = tones::toneOnset(played, 2, 0, 440, 44100, -40);
            return onset >= 0 && size_t(onset) + 3 * 44100 < played.size() / 2;
        }, 30s);
        ASSERT_GE(onset, 0) << "the receiver did not play the player's tone (" << played.size() / 2
                            << " frames received; streams: "
                            << testenv::run("pactl", {"list", "short", "sink-inputs"}).out.toStdString() << ")";
        const size_t from = size_t(onset) + 44100;
        const double tone = tones::channelLevelDb(played, 2, 0, from, 65536, 440, 44100);
        const double elsewhere = tones::channelLevelDb(played, 2, 0, from, 65536, 1500, 44100);
        EXPECT_GT(tone, -30.0);
        EXPECT_LT(elsewhere, tone - 50.0) << "the other program was captured too";

        kitchenItem = speakerItem(controller, "Kitchen Receiver");
        ASSERT_NE(kitchenItem, nullptr);
        kitchenItem->trigger();
        EXPECT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateIdle; }, 30s));
        controller.terminate();
        CWUnwireApplicationController(controller);
    }

    // Stored for the next launch, which lists it among the recent applications.
    UserDefaults reloaded(UserDefaults::standardUserDefaults().suiteName());
    EXPECT_EQ(CWPreferences(reloaded).autosaveApplications().value_or(QVariantList()).value(0), QVariant(mpvEntry));
    CWAppController again;
    CWWireApplicationController(again);
    again.setQuitter({});
    again.launch();
    QMenu *menu = again.selectSourceMenu();
    again.menuNeedsUpdate(menu);
    QStringList recents;
    bool inRecents = false;
    for (QAction *item : menu->actions()) {
        if (item->isSeparator())
            inRecents = item->text() == "Recent Applications";
        else if (inRecents)
            recents << item->text() + (item->isChecked() ? " [on]" : "");
    }
    EXPECT_EQ(recents, QStringList({mpvName + " [on]"})) << "the restored source, ticked";
    again.terminate();
    CWUnwireApplicationController(again);
    testenv::stopProcess(mpv);
}
