// Transport commands to a real player: mpv with its MPRIS plugin on the test environment's session
// bus, checked from outside with playerctl.

#include "TestEnv.h"
#include "peers/MPRISTestPlayer.h"

#include "remote/CWRemoteControlScriptHandler.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

QString playerctl(const QStringList &arguments)
{
    const auto result = testenv::run(QStringLiteral("playerctl"), QStringList{"-p", "mpv"} + arguments, 5s);
    return QString::fromUtf8(result.out).trimmed();
}

double position()
{
    return playerctl({"position"}).toDouble();
}

/// A tone of a minute, as a file mpv plays.
QString toneFile(const QString &folder, const QString &name, int frequency)
{
    const QString path = QDir(folder).filePath(name);
    const auto result = testenv::run(QStringLiteral("sox"), {"-n", "-r", "44100", "-c", "2", path, "synth", "60", "sine",
                                                             QString::number(frequency)});
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    return path;
}

} // namespace

TEST(ScriptHandlerPlayer, TransportCommandsReachTheApplicationsPlayer)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    const QString folder = testenv::tempDir();
    const QString first = toneFile(folder, "first.wav", 440);
    const QString second = toneFile(folder, "second.wav", 660);
    peers::MPVPlayer mpv(peers::MPVOptions{{first, second}, false});
    ASSERT_TRUE(testenv::waitUntil([] { return playerctl({"status"}) == "Playing"; }, 15s)) << "mpv did not come up";

    // The player is found by its desktop entry, as the source application is known.
    CWRemoteControlScriptHandler runner(MPRISPlayerMatch{{QStringLiteral("mpv")}, {}}, QDBusConnection::sessionBus());
    const auto run = [&runner](const QString &command) {
        EXPECT_FALSE(runner.handleRemoteControlRequest(command)) << command.toStdString();
        runner.waitUntilIdle();
    };
    const auto url = [] { return playerctl({"metadata", "xesam:url"}); };

    // mpv on a busy small machine took over 5 s to open the next file, and in a whole run on 8
    // cores, among the suite's longest tests, over 20 s.
    run("nextitem");
    EXPECT_TRUE(testenv::waitUntil([&] { return url().endsWith("second.wav"); }, 45s)) << url().toStdString();
    run("previtem");
    EXPECT_TRUE(testenv::waitUntil([&] { return url().endsWith("first.wav"); }, 45s)) << url().toStdString();

    run("playpause");
    EXPECT_TRUE(testenv::waitUntil([] { return playerctl({"status"}) == "Paused"; }));
    run("playpause");
    EXPECT_TRUE(testenv::waitUntil([] { return playerctl({"status"}) == "Playing"; }));
    run("pause");
    EXPECT_TRUE(testenv::waitUntil([] { return playerctl({"status"}) == "Paused"; }));

    // Paused, the position moves only by seeking: it runs ahead until the seek ends.
    // (How far it gets in a given time depends on the machine's load: the test waits for the
    // distance instead.)
    const double before = position();
    run("beginff");
    EXPECT_TRUE(testenv::waitUntil([&] { return position() > before + 2.0; }, 10s)) << before << " → " << position();
    run("playresume");
    const double after = position();
    testenv::waitUntil([] { return false; }, 600ms);
    EXPECT_NEAR(position(), after, 0.5) << "the seek went on after it ended";
    run("beginrew");
    EXPECT_TRUE(testenv::waitUntil([&] { return position() < after - 0.5; }, 10s)) << after << " → " << position();
    run("playresume");
    EXPECT_LT(position(), after);
    run("restartitem");
    EXPECT_TRUE(testenv::waitUntil([] { return position() < 0.5; })) << position();

    // (mpv-mpris 0.7.1 answers its "Shuffle" as on whatever it is, so the toggle cannot be seen
    // from outside; it must at least be taken without an error.)
    run("shufflesongs");

    // What the player has no handler for changes nothing; stop stops.
    run("volumeup");
    run("somethingelse");
    EXPECT_EQ(playerctl({"status"}), "Paused");
    // mpv ends when stopped without "idle" mode.
    run("stop");
    EXPECT_TRUE(testenv::waitUntil([&] { return playerctl({"status"}) == "Stopped" || !mpv.isRunning(); }));
}

// No player of the application on the bus: the command fails quietly (logged), and the runner
// goes on with the next.
TEST(ScriptHandlerPlayer, NoPlayerMeansNothingHappens)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    CWRemoteControlScriptHandler runner(MPRISPlayerMatch{{QStringLiteral("org.example.Absent")}, {QStringLiteral("Absent")}},
                                        QDBusConnection::sessionBus());
    EXPECT_FALSE(runner.handleRemoteControlRequest(QStringLiteral("playpause")));
    EXPECT_FALSE(runner.handleRemoteControlRequest(QStringLiteral("beginff")));
    runner.waitUntilIdle();
}
