// The global hot keys the whole way to a sender that is not linked: the controller runs in this
// process on a virtual X display of its own with its real DACP manager and no sender manager; the
// sending application (bin/zizarid) runs beside it and plays mpv's two tagged tracks to it. The
// play/pause and next combinations pressed with xdotool go out over the session's DACP link to the
// sending application's DACP server, whose remote control pauses, resumes and skips mpv.

#include "SendingApplication.h"

#include "Glue/SVSAppController.h"
#include "SVSHotkeyController.h"
#include "dacp/SVSDACPManager.h"

#include "ControllerFakes.h"
#include "PressKeys.h"
#include "TestEnv.h"
#include "peers/MPRISTestPlayer.h"

#include "dezovurodarazar/SVSConnection.h"
#include "foundation/UserDefaults.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace std::chrono_literals;
using sendingapp::playerctl;

namespace {

const QString kRoomName = QStringLiteral("ZZ Hotkey Room");
const QString kTitle = QStringLiteral("ZZ Hotkey Morning");
const QString kNextTitle = QStringLiteral("ZZ Hotkey Evening");
const QString kArtist = QStringLiteral("The Hotkey Trio");
const QString kAlbum = QStringLiteral("Grabbed Keys");

QString mpvStatus()
{
    return playerctl({QStringLiteral("status")});
}

QString mpvTitle()
{
    return playerctl({QStringLiteral("metadata"), QStringLiteral("title")});
}

class HotkeysOverDACP : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        ASSERT_TRUE(FNHotKey2::areHotKeysAvailable()) << "no X11 display";
        ASSERT_TRUE(config.isValid());
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        presenter = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(presenter);

        defaults = std::make_unique<UserDefaults>(QStringLiteral("com.rizudoza.DezovurOdarazar.hotkeys"));
        prefs = std::make_unique<SVSPreferences>(*defaults, std::make_shared<FixedPasswordStore>(), [] { return kRoomName; });
        prefs->setHotKeyControllerRepresentation(QVariantMap{{"playPause", "Ctrl+Alt+P"}, {"next", "Ctrl+Alt+N"}});

        SVSAppController::Environment environment;
        environment.preferences = prefs.get();
        environment.zizaridManager = std::make_shared<SVSNoZizaridManager>();
        dacp = std::make_shared<SVSDACPManager>([this] { return controller ? controller->currentConnection() : nullptr; });
        environment.dacpManager = dacp;
        sendingapp::receiveFromSendingApplication(environment);
        controller = std::make_unique<SVSAppController>(environment);
        controller->applicationDidFinishWelcoming();
        ASSERT_TRUE(controller->server()->isStarted());
        ASSERT_NE(controller->hotKeyController(), nullptr);
    }

    void TearDown() override
    {
        controller.reset();
        FNErrorWindow::setPresenter(nullptr);
    }

    QTemporaryDir config;
    std::shared_ptr<FNHeadlessErrorPresenter> presenter;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<SVSPreferences> prefs;
    std::shared_ptr<SVSDACPManager> dacp;
    std::unique_ptr<SVSAppController> controller;
};

} // namespace

TEST_F(HotkeysOverDACP, PlayPauseAndNextKeysControlMPVThroughTheSendersDACPServer)
{
    testenv::SoundServerTurn turn;
    sendingapp::SenderProcess sender;
    ASSERT_NO_FATAL_FAILURE(sender.start(config.path()));
    const QString room = sender.speaker(kRoomName);
    ASSERT_FALSE(room.isEmpty()) << "the sending application does not list this receiver";

    peers::MPVPlayer mpv(peers::MPVOptions{{sendingapp::taggedTrack(config.path(), QStringLiteral("morning.flac"), kTitle, kArtist, kAlbum),
                                            sendingapp::taggedTrack(config.path(), QStringLiteral("evening.flac"), kNextTitle, kArtist, kAlbum)},
                                           true});
    ASSERT_TRUE(mpv.isRunning());
    ASSERT_TRUE(testenv::waitUntil([] { return mpvTitle() == kTitle; }, 15s)) << "mpv does not publish the title";
    ASSERT_NO_FATAL_FAILURE(sender.playMPVTo(room));

    // The session comes in; with no sender manager the way back is the DACP link to its sender.
    ASSERT_TRUE(testenv::waitUntil([&] { return controller->state() == SVSAppController::StateReceiving; }, 60s))
        << "no session from the sending application";
    ASSERT_FALSE(controller->currentConnection()->dacpID().isEmpty()) << "the session names no DACP-ID";
    ASSERT_TRUE(testenv::waitUntil([&] { return dacp->hasConnection(); }, 30s))
        << "no DACP link to iTunes_Ctrl_" << controller->currentConnection()->dacpID().toStdString();
    EXPECT_EQ(controller->zizaridManager().currentZizarid(), nullptr);
    ASSERT_TRUE(testenv::waitUntil([] { return mpvStatus() == QStringLiteral("Playing"); }, 10s)) << "mpv is " << mpvStatus().toStdString();

    // Play/pause pauses mpv, and again plays it.
    pressKeys(QStringLiteral("ctrl+alt+p"));
    EXPECT_TRUE(testenv::waitUntil([] { return mpvStatus() == QStringLiteral("Paused"); }, 15s)) << "mpv is " << mpvStatus().toStdString();
    pressKeys(QStringLiteral("ctrl+alt+p"));
    EXPECT_TRUE(testenv::waitUntil([] { return mpvStatus() == QStringLiteral("Playing"); }, 15s)) << "mpv is " << mpvStatus().toStdString();

    // Next skips mpv to its next track.
    pressKeys(QStringLiteral("ctrl+alt+n"));
    EXPECT_TRUE(testenv::waitUntil([] { return mpvTitle() == kNextTitle; }, 15s)) << "mpv plays " << mpvTitle().toStdString();
    EXPECT_EQ(mpvStatus(), QStringLiteral("Playing"));
    EXPECT_TRUE(dacp->hasConnection());
}
