// What the receiving application shows while a sender other than the linked one plays: the
// controller and its window in this process, linked to a remote-control peer written from the wire
// format (it plays the sending application and reports a track), while PulseAudio's RAOP sink
// plays to the controller's server. The window, the announcement and scripts show that session's
// own track (PulseAudio's sink names none), and the linked sender's again once it has ended.

#include "ControllerFakes.h"
#include "HostileRemoteSender.h"
#include "Glue/SVSAppController.h"
#include "Glue/SVSZizaridManagerAdapter.h"
#include "SVSApplicationWindows.h"
#include "mainwindow/SVSMainWindowController.h"

#include "TestEnv.h"
#include "support/PulseTestSupport.h"

#include "dezovurodarazar/SVSConnection.h"
#include "foundation/UserDefaults.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString kCalmLine = QStringLiteral("ZZ Artist ZZ Calm 0");

TEST(ForeignSession, PulseAudiosSessionShowsItsOwnTrackNotTheLinkedSenders)
{
    testenv::require("ZZ_TESTENV_RUN");
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    auto presenter = std::make_shared<FNHeadlessErrorPresenter>();
    FNErrorWindow::setPresenter(presenter);
    const auto noPresenter = qScopeGuard([] { FNErrorWindow::setPresenter(nullptr); });

    // The linked sender: remembered by name, it is linked as soon as it is found.
    const QString senderName = QStringLiteral("ZZ Foreign Linked %1").arg(::getpid());
    HostileRemoteSender peer(senderName);
    ASSERT_TRUE(peer.isRunning()) << peer.errorString().toStdString();

    UserDefaults defaults(QStringLiteral("com.rizudoza.DezovurOdarazar.foreign"));
    SVSPreferences prefs(defaults, std::make_shared<FixedPasswordStore>(), [] { return QStringLiteral("ZZ Foreign Room"); });
    prefs.setLastSelectedZizarid(senderName);
    QList<QVariantMap> announced;
    auto windows = std::make_shared<SVSApplicationWindows>();
    SVSAppController::Environment environment;
    environment.preferences = &prefs;
    environment.userInterface = windows;
    environment.zizaridManager = std::make_shared<SVSZizaridManagerAdapter>();
    environment.output = SVSAudioOutputOptions::null();
    environment.postDistributedNotification = [&](const QString &, const QVariantMap &info) { announced << info; };
    environment.configureServer = [](SVSServer &server) { server.setUsesSleepManager(false); };
    auto controller = std::make_unique<SVSAppController>(environment);
    const auto endController = qScopeGuard([&] { controller.reset(); });
    controller->applicationDidFinishWelcoming();
    ASSERT_TRUE(controller->server()->isStarted());
    controller->showMainWindow();
    SVSMainWindowController *window = windows->mainWindow();
    ASSERT_NE(window, nullptr);
    const auto trackLine = [&] { return window->trackTitleView()->accessibleName(); };

    ASSERT_TRUE(testenv::waitUntil([&] { return trackLine() == kCalmLine; }, 60s))
        << "the sender is not linked; the window shows \"" << trackLine().toStdString() << "\"";
    ASSERT_EQ(controller->trackTitle(), QStringLiteral("ZZ Calm 0"));

    // PulseAudio's RAOP sink plays to the controller's server.
    pulsetest::PrivateSoundServer sound;
    ASSERT_TRUE(sound.isReady()) << sound.logTail().toStdString();
    const QString sink = QStringLiteral("zz_foreign_raop_%1").arg(::getpid());
    const int module = pulsetest::loadModule(QStringLiteral("module-raop-sink"),
                                             {QStringLiteral("server=127.0.0.1:%1").arg(controller->server()->port()),
                                              QStringLiteral("sink_name=") + sink, QStringLiteral("protocol=UDP"),
                                              QStringLiteral("encryption=none"), QStringLiteral("codec=ALAC")});
    ASSERT_GE(module, 0);
    auto unloadSink = qScopeGuard([&] { pulsetest::unloadModule(module); });
    {
        pulsetest::Player tone(sink, 440.0, 60);
        ASSERT_TRUE(testenv::waitUntil([&] {
            const auto session = controller->currentConnection();
            return controller->state() == SVSAppController::StateReceiving && session && session->audioPacketsReceived() > 100;
        }, 60s)) << "PulseAudio's RAOP sink does not play to the controller";
        const QString peerName = controller->currentConnection()->humanReadablePeerName();

        // Its session names no track: none is shown, announced or read, and what the linked
        // sender plays elsewhere is not either.
        EXPECT_TRUE(testenv::waitUntil([&] { return trackLine().isEmpty(); }, 5s))
            << "while PulseAudio plays, the window shows \"" << trackLine().toStdString() << "\"";
        EXPECT_EQ(window->albumField()->text(), QString());
        EXPECT_EQ(window->airplaySenderName()->text(), peerName);
        ASSERT_FALSE(announced.isEmpty());
        EXPECT_EQ(announced.last(), QVariantMap()) << "still announced: " << announced.last().value(QStringLiteral("title")).toString().toStdString();
        EXPECT_EQ(controller->trackTitle(), QString());
        EXPECT_TRUE(controller->artwork().isEmpty());
        // And it stays so while the session plays.
        testenv::waitUntil([] { return false; }, 2s);
        EXPECT_EQ(trackLine(), QString());
        tone.stop();
    }

    // The session ends with the sink: the remembered sender is linked again and its track shows.
    unloadSink.dismiss();
    ASSERT_TRUE(pulsetest::unloadModule(module));
    EXPECT_TRUE(testenv::waitUntil([&] { return controller->state() == SVSAppController::StateIdle; }, 30s));
    EXPECT_TRUE(testenv::waitUntil([&] { return trackLine() == kCalmLine; }, 30s))
        << "after PulseAudio, the window shows \"" << trackLine().toStdString() << "\"";
    EXPECT_EQ(announced.last().value(QStringLiteral("title")), QStringLiteral("ZZ Calm 0"));
}

} // namespace
