// The running program driven by independent bus clients (gdbus, busctl) as a user's script would:
// they list the shairport-sync receivers, choose the system output as the source, connect one
// (with its password where it has one) and the receiver plays what a sound-server client plays,
// bit for bit; a wrong password is refused with an error that says so.

#include "ReceiverPlayback.h"
#include "ScriptingTestProgram.h"
#include "TestEnv.h"
#include "support/PulseTestSupport.h"

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <iostream>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace std::chrono_literals;

using namespace apptest;

TEST_F(ScriptingEndToEnd, BusClientsConnectReceiversThatPlayBitExact)
{
    peers::ShairportReceiver den({.name = "Den Receiver", .port = 7410, .udpPortBase = 7420});
    peers::ShairportReceiver attic({.name = "Attic Receiver", .port = 7450, .udpPortBase = 7460, .password = "sesame"});
    QString error;
    ASSERT_TRUE(den.start(&error)) << error.toStdString();
    ASSERT_TRUE(attic.start(&error)) << error.toStdString();
    startProgram();

    const QString denPath = speakerPath("Den Receiver");
    const QString atticPath = speakerPath("Attic Receiver");
    ASSERT_FALSE(denPath.isEmpty()) << "gdbus and busctl do not list the receiver";
    ASSERT_FALSE(atticPath.isEmpty());

    // Desktop tools see every method, property and argument, from the program's root down.
    const auto introspected = testenv::run("gdbus", {"introspect", "--session", "--dest", kService, "--object-path",
                                                     "/com/rizudoza/Zizarid", "--recurse"}, 30s);
    for (const char *expected : {"node /com/rizudoza/Zizarid/application/speakers/", "MakeSource(in  s kind,",
                                 "RemoveApplicationSource(in  o source)", "Connect(in  s password)", "Disconnect()",
                                 "readwrite o CurrentSource", "GetManagedObjects(out a{oa{sa{sv}}} objects)",
                                 "readonly b Connected", "readonly x UniqueID"})
        EXPECT_TRUE(introspected.out.contains(expected)) << expected << "\n" << introspected.out.toStdString();

    // The whole system output as the source.
    const auto system = busctl({"get-property", kService, kRoot, kApp, "SystemAudioSources"});
    ASSERT_EQ(objectPaths(system.out).size(), 1) << system.out.toStdString() << system.err.toStdString();
    const auto chosen = busctl({"set-property", kService, kRoot, kApp, "CurrentSource", "o", objectPaths(system.out)[0]});
    ASSERT_EQ(chosen.exitCode, 0) << chosen.err.toStdString();

    // gdbus connects; the call answers once the speaker is connected.
    const auto connected = gdbus({"--object-path", denPath, "--method", kSpeaker + ".Connect", ""});
    ASSERT_EQ(connected.exitCode, 0) << connected.err.toStdString();
    EXPECT_EQ(busctl({"get-property", kService, denPath, kSpeaker, "Connected"}).out.trimmed(), "b true");
    apptest::expectReceiverPlaysSignal(den, 3);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(busctl({"call", kService, denPath, kSpeaker, "Disconnect"}).exitCode, 0);

    // The receiver with a password: none given and none stored is refused at once, a wrong one
    // is refused and says so; the right one plays.
    const auto none = busctl({"call", kService, atticPath, kSpeaker, "Connect", "s", ""});
    EXPECT_NE(none.exitCode, 0);
    EXPECT_TRUE(none.err.contains("requires a password")) << none.err.toStdString();
    const auto wrong = busctl({"call", kService, atticPath, kSpeaker, "Connect", "s", "guess"});
    EXPECT_NE(wrong.exitCode, 0);
    EXPECT_TRUE(wrong.err.contains("Wrong password")) << wrong.err.toStdString();
    EXPECT_EQ(busctl({"get-property", kService, atticPath, kSpeaker, "Connected"}).out.trimmed(), "b false");
    const auto right = gdbus({"--object-path", atticPath, "--method", kSpeaker + ".Connect", "sesame"});
    ASSERT_EQ(right.exitCode, 0) << right.err.toStdString();
    apptest::expectReceiverPlaysSignal(attic, 3);
    ASSERT_FALSE(HasFatalFailure());

    // The session ends while it transmits: no "currently transmitting" question holds the program
    // (nobody is there to answer it), it quits at once and the board is saved.
    ASSERT_EQ(busctl({"get-property", kService, atticPath, kSpeaker, "Connected"}).out.trimmed(), "b true");
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGTERM), 0);
    ASSERT_TRUE(app.waitForFinished(15000)) << "a termination signal while transmitting must end the program";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    QDirIterator found(configHome, {QStringLiteral("com.rizudoza.Zizarid.plist")}, QDir::Files,
                       QDirIterator::Subdirectories);
    ASSERT_TRUE(found.hasNext()) << "no preferences were written";
    QFile preferences(found.next());
    ASSERT_TRUE(preferences.open(QIODevice::ReadOnly));
    const QByteArray stored = preferences.readAll();
    EXPECT_TRUE(stored.contains("audioBoard") && stored.contains("audioSource")) << "the board was not saved at the end";
}

// The sound server keeps the capture sink of a program killed while it captures the system
// output. The watcher the program started with the sink gives the desktop its output back at
// once, with no new launch: the user's sink is the default again, the capture sink is gone, and a
// desktop sound that was moved onto it plays on the user's output again.
TEST_F(ScriptingEndToEnd, AKillWhileCapturingGivesTheDesktopItsOutputBackWithoutALaunch)
{
    pulsetest::Player desktopSound(QString(), 660, 60);
    ASSERT_TRUE(testenv::waitUntil([&] { return pulsetest::sinkOfProcess(desktopSound.processId()) == userSink; }));
    startProgram();
    const QString computer = computerSpeakerPath();
    ASSERT_FALSE(computer.isEmpty()) << "the computer's output is not listed";
    QString captureSink;
    ASSERT_NO_FATAL_FAILURE(captureSystemAudioTo(computer, captureSink));
    ASSERT_TRUE(testenv::waitUntil([&] { return pulsetest::sinkOfProcess(desktopSound.processId()) == captureSink; }));

    QElapsedTimer sinceKill;
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGKILL), 0);
    sinceKill.start();
    startedProgram = false; // ended by the test, not by itself
    const bool restored = outputGivenBack(captureSink, 2s);
    const qint64 restoreMs = sinceKill.elapsed();
    EXPECT_TRUE(restored) << "2 s after the kill the default output is " << defaultSink().toStdString() << " and the sinks are "
                          << pulsetest::pactlOutput({"list", "short", "sinks"}).toStdString();
    std::cout << "output given back " << restoreMs << " ms after the kill" << std::endl;
    RecordProperty("restore_ms", int(restoreMs));
    EXPECT_EQ(pulsetest::sinkOfProcess(desktopSound.processId()).toStdString(), userSink.toStdString())
        << "the desktop's sound does not play on the user's output again";
}

// Zizarid started from a terminal: the terminal goes away (its window closed, the session ended)
// while Zizarid captures, so the hang-up ends Zizarid without its giving the output back, and the
// terminal's shell sends its jobs' process group SIGHUP as well. The watcher lives in a session of
// its own, out of reach of both, and gives the desktop its output back.
TEST_F(ScriptingEndToEnd, TheWatcherOutlivesTheTerminalZizaridWasStartedFrom)
{
    pulsetest::Player desktopSound(QString(), 660, 60);
    ASSERT_TRUE(testenv::waitUntil([&] { return pulsetest::sinkOfProcess(desktopSound.processId()) == userSink; }));
    // The terminal: a pseudo-terminal whose master side the test holds, read and thrown away as
    // a terminal window shows it.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    char name[128] = {};
    ASSERT_TRUE(::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0 && ::ptsname_r(terminal, name, sizeof name) == 0);
    auto shown = std::make_unique<QSocketNotifier>(terminal, QSocketNotifier::Read);
    QObject::connect(shown.get(), &QSocketNotifier::activated, [terminal] {
        char discarded[4096];
        if (::read(terminal, discarded, sizeof discarded) <= 0)
            ::usleep(1000); // hung up: nothing to show until the test closes it
    });
    // As a terminal's shell starts a program: a session whose controlling terminal is the
    // terminal, its output on it.
    startProgram([&name] {
        ::setsid();
        const int fd = ::open(name, O_RDWR);
        if (fd < 0)
            ::_exit(126);
        ::ioctl(fd, TIOCSCTTY, 0);
        for (int channel : {0, 1, 2})
            ::dup2(fd, channel);
        if (fd > 2)
            ::close(fd);
    });
    const QString computer = computerSpeakerPath();
    ASSERT_FALSE(computer.isEmpty()) << "the computer's output is not listed";
    QString captureSink;
    ASSERT_NO_FATAL_FAILURE(captureSystemAudioTo(computer, captureSink));
    ASSERT_NE(captureSinkWatcher(), 0) << "the program started no watcher with its capture sink";
    const pid_t program = pid_t(app.processId());
    ASSERT_EQ(::getsid(program), program) << "the program does not lead a session of its own, as under a terminal";

    // The terminal goes, and with it the program's session.
    shown.reset();
    ::close(terminal);
    ::kill(-program, SIGHUP);
    startedProgram = false; // ended by the test, not by itself
    if (!app.waitForFinished(5000))
        ::kill(program, SIGKILL); // a program that outlives its terminal is killed as the session ends
    ASSERT_TRUE(app.state() == QProcess::NotRunning || app.waitForFinished(10000));
    EXPECT_TRUE(outputGivenBack(captureSink, 10s))
        << "after the terminal went the default output is " << defaultSink().toStdString() << " and the sinks are "
        << pulsetest::pactlOutput({"list", "short", "sinks"}).toStdString();
    EXPECT_EQ(pulsetest::sinkOfProcess(desktopSound.processId()).toStdString(), userSink.toStdString())
        << "the desktop's sound does not play on the user's output again";
}

// A program killed together with its watcher (the whole session killed) leaves its capture sink
// behind as the default output, and the desktop silent: the next launch removes it and gives the
// desktop its output back, before anything is switched on.
TEST_F(ScriptingEndToEnd, ALaunchAfterAKillWhileCapturingGivesTheDesktopItsOutputBack)
{
    peers::ShairportReceiver den({.name = "Den Receiver", .port = 7410, .udpPortBase = 7420});
    const QString denPath = startWithReceiver(den);
    ASSERT_FALSE(denPath.isEmpty());
    QString captureSink;
    ASSERT_NO_FATAL_FAILURE(captureSystemAudioTo(denPath, captureSink));

    const qint64 watcher = captureSinkWatcher();
    ASSERT_NE(watcher, 0) << "the program started no watcher with its capture sink";
    ASSERT_EQ(::kill(pid_t(watcher), SIGKILL), 0);
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGKILL), 0);
    ASSERT_TRUE(app.waitForFinished(10000));
    EXPECT_EQ(defaultSink(), captureSink) << "the sink outlives the program that made it";

    startProgram();
    EXPECT_TRUE(testenv::waitUntil([&] { return defaultSink() == userSink; }, 20s))
        << "the default output is still " << defaultSink().toStdString();
    const auto sinks = testenv::run("pactl", {"list", "short", "sinks"});
    EXPECT_FALSE(QString::fromUtf8(sinks.out).contains(captureSink)) << sinks.out.toStdString();

    // A desktop sound played now is heard on the computer's own output again.
    pulsetest::Player tone(QString(), 660, 10);
    const std::vector<float> heard = pulsetest::record(userSink + ".monitor", 1.5);
    float peak = 0;
    for (float sample : heard)
        peak = std::max(peak, std::fabs(sample));
    EXPECT_GT(peak, 0.2f) << "a tone played on the default output is not heard on the computer's output";
}

// On a first run no source is chosen: a speaker switched on then is switched off again at once
// (the source cannot start). Choosing a source and switching the same receiver on again, while
// the first session may still be ending, plays.
TEST_F(ScriptingEndToEnd, AReceiverSwitchedOnBeforeAnySourcePlaysOnceOneIsChosen)
{
    peers::ShairportReceiver den({.name = "Den Receiver", .port = 7410, .udpPortBase = 7420});
    const QString denPath = startWithReceiver(den);
    ASSERT_FALSE(denPath.isEmpty());

    ASSERT_EQ(gdbus({"--object-path", denPath, "--method", kSpeaker + ".Connect", ""}).exitCode, 0);
    EXPECT_TRUE(testenv::waitUntil([&] {
        return busctl({"get-property", kService, denPath, kSpeaker, "Connected"}).out.trimmed() == "b false";
    }, 10s)) << "with no source, the speaker must not stay on";

    ASSERT_NO_FATAL_FAILURE(chooseSystemAudio());
    const auto connected = gdbus({"--object-path", denPath, "--method", kSpeaker + ".Connect", ""});
    ASSERT_EQ(connected.exitCode, 0) << connected.err.toStdString();
    apptest::expectReceiverPlaysSignal(den, 3);
}
