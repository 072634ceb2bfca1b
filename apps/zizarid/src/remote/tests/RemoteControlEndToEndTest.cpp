// A receiver's remote buttons reach the playing application: the sending application's board plays
// to shairport-sync from mpv (its MPRIS plugin loaded), and shairport-sync's own remote control
// (its D-Bus interface, as its buttons would) calls our DACP server back. mpv skips and pauses
// (checked with playerctl), and a volume-up changes the speaker's volume.

#include "TestEnv.h"
#include "peers/MPRISTestPlayer.h"
#include "peers/ShairportReceiver.h"
#include "support/PulseTestSupport.h"

#include "engine/CWRemoteSpeaker.h"
#include "remote/CWDACPServer.h"
#include "remote/CWRemoteControlUnit.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioBoard.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerCabinet.h"
#include "virirez/FNApplicationReference.h"

#include <QDir>
#include <QUuid>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

QString playerctl(const QStringList &arguments)
{
    return QString::fromUtf8(testenv::run(QStringLiteral("playerctl"), QStringList{"-p", "mpv"} + arguments, 5s).out).trimmed();
}

/// Calls a method of shairport-sync's remote control on the session bus; answers its reply.
/// Presses one of shairport-sync's buttons. Its D-Bus call returns only once our DACP server has
/// answered (or shairport-sync gave up after half a second), and the server runs on this thread:
/// so events are handled while it waits.
testenv::ProcessResult shairportRemote(const QString &method)
{
    return testenv::runWhileHandlingEvents(QStringLiteral("dbus-send"),
                                           {"--session", "--print-reply", "--dest=org.gnome.ShairportSync",
                                            "/org/gnome/ShairportSync", "org.gnome.ShairportSync.RemoteControl." + method},
                                           std::chrono::seconds(15));
}

class RemoteControlEndToEndTest : public pulsetest::PulseTest
{
protected:
    void SetUp() override
    {
        pulsetest::PulseTest::SetUp();
        if (HasFatalFailure())
            return;
        testenv::require("ZZ_TESTENV_RUN");
        ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-default-sink"), privateSink(QStringLiteral("zz_remote_speakers"))}));
    }
    void TearDown() override
    {
        if (board) {
            board->willTerminate();
            for (const auto &speaker : board->speakerCabinet()->allSpeakers())
                speaker->disconnect();
            testenv::waitUntil([&] { return !board->speakerCabinet()->isTransmittingToSpeakers(); }, 20s);
        }
        board.reset();
        pulsetest::PulseTest::TearDown();
    }

    QString tone(const QString &name, int frequency)
    {
        const QString path = dir.filePath(name);
        EXPECT_EQ(testenv::run("sox", {"-n", "-r", "44100", "-c", "2", path, "synth", "120", "sine", QString::number(frequency)}).exitCode, 0);
        return path;
    }

    QTemporaryDir dir;
    QString suite = QStringLiteral("zz.remote.e2e.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    CWAppController controller{[] { return QStringLiteral("ZZ Remote Host"); }};
    std::unique_ptr<CWAudioBoard> board;
};

} // namespace

TEST_F(RemoteControlEndToEndTest, AReceiversButtonsReachThePlayingApplication)
{
    peers::MPVPlayer mpv(peers::MPVOptions{{tone("first.wav", 440), tone("second.wav", 660)}, true});
    ASSERT_TRUE(testenv::waitUntil([] { return playerctl({"status"}) == "Playing"; }, 15s)) << "mpv did not come up";

    CWAudioBoard::Environment environment;
    environment.source.preferences = &prefs;
    environment.preferences = &prefs;
    environment.watchSleep = false;
    environment.remoteControlUnit = [](CWSpeakerCabinet &cabinet, CWAudioSource &source) {
        return std::make_unique<CWRemoteControlUnit>(cabinet, source);
    };
    board = std::make_unique<CWAudioBoard>(QVariant(), environment);
    board->audioSource().setTarget(CWAudioTarget::applicationReferenceTarget(
        FNApplicationReference::applicationReferenceWithPath(QStringLiteral("/usr/share/applications/mpv.desktop"))));
    auto *unit = dynamic_cast<CWRemoteControlUnit *>(board->remoteControlUnit());
    ASSERT_TRUE(unit);
    ASSERT_TRUE(testenv::waitUntil([&] {
        return unit->DACPServer() && unit->DACPServer()->servicePublisher()->publicationStatus() == CWDACPServicePublisher::Published;
    }, 10s)) << "the DACP server was not published";
    EXPECT_TRUE(unit->remoteControlAvailable());

    peers::ShairportOptions options;
    options.name = QStringLiteral("ZZ Remote Receiver");
    options.port = 7760;
    options.udpPortBase = 7860;
    peers::ShairportReceiver receiver(options);
    QString error;
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    std::shared_ptr<CWSpeaker> speaker;
    ASSERT_TRUE(testenv::waitUntil([&] {
        for (const auto &candidate : board->speakerCabinet()->allSpeakers())
            if (candidate->longIdentifier() == receiver.serviceName())
                speaker = candidate;
        return speaker != nullptr;
    }, 20s)) << "shairport-sync was not found";
    speaker->toggleTransmit();
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateConnected; }, 20s)) << receiver.log().toStdString();
    EXPECT_TRUE(board->audioSource().isStarted());
    // shairport-sync finds our DACP service and asks it for the play status once it plays (it
    // goes on asking; our answer carries no status); from then on its buttons reach us.
    QStringList commands;
    NotificationObserver requests;
    requests.observe(CWDACPDidReceiveControlRequestNotification, unit->DACPServer().get(), [&](const Notification &n) {
        EXPECT_EQ(n.userInfo.value(CWDACPActiveRemoteIDKey).toString(), std::dynamic_pointer_cast<CWRemoteSpeaker>(speaker)->activeRemoteID());
        commands << n.userInfo.value(CWDACPControlRequestKey).toString();
    });
    // Its browsing goes through the environment's avahi-daemon, which under a full machine took
    // over 20 s once.
    ASSERT_TRUE(testenv::waitUntil([&] { return !commands.isEmpty(); }, 60s))
        << "shairport-sync did not find our DACP service (published as \""
        << unit->DACPServer()->servicePublisher()->publishedName().toStdString() << "\"); the network's now:\n"
        << testenv::runWhileHandlingEvents("avahi-browse", {"-rtp", "_dacp._tcp"}, 15s).out.toStdString() << "\n"
        << receiver.log().toStdString();

    const auto url = [] { return playerctl({"metadata", "xesam:url"}); };
    ASSERT_TRUE(url().endsWith("first.wav")) << url().toStdString();
    ASSERT_EQ(shairportRemote("Next").exitCode, 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return url().endsWith("second.wav"); }, 10s)) << url().toStdString();

    ASSERT_EQ(shairportRemote("PlayPause").exitCode, 0);
    EXPECT_TRUE(testenv::waitUntil([] { return playerctl({"status"}) == "Paused"; }, 10s)) << playerctl({"status"}).toStdString();
    ASSERT_EQ(shairportRemote("PlayPause").exitCode, 0);
    EXPECT_TRUE(testenv::waitUntil([] { return playerctl({"status"}) == "Playing"; }, 10s)) << playerctl({"status"}).toStdString();

    speaker->setVolume(0.5f);
    ASSERT_EQ(shairportRemote("VolumeUp").exitCode, 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return std::abs(speaker->volume() - 0.55f) < 1e-4f; }, 10s)) << speaker->volume();
    ASSERT_EQ(shairportRemote("VolumeDown").exitCode, 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return std::abs(speaker->volume() - 0.5f) < 1e-4f; }, 10s)) << speaker->volume();

    for (const QString command : {"nextitem", "playpause", "volumeup", "volumedown"})
        EXPECT_TRUE(commands.contains(command)) << commands.join(", ").toStdString();
    // Every button was answered in time: shairport-sync waits half a second for the answer and
    // reports a failed command otherwise.
    EXPECT_FALSE(receiver.log().contains("dacp_send_command: receiving error")) << receiver.log().toStdString();

    speaker->toggleTransmit();
    EXPECT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateIdle; }, 20s));
}
