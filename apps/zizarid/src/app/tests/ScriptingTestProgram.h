#pragma once
// The running program offscreen on the test environment's session bus, driven by gdbus and
// busctl as a user's script would drive it, with the environment's sound server behind it.

#include "TestEnv.h"
#include "support/PulseTestSupport.h"

#include "peers/ShairportReceiver.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include <functional>

namespace apptest {

using namespace std::chrono_literals;

inline const QString kService = QStringLiteral("com.rizudoza.Zizarid");
inline const QString kRoot = QStringLiteral("/com/rizudoza/Zizarid/application");
inline const QString kApp = QStringLiteral("com.rizudoza.Zizarid.Application");
inline const QString kSpeaker = QStringLiteral("com.rizudoza.Zizarid.Speaker");

inline testenv::ProcessResult gdbus(const QStringList &arguments)
{
    return testenv::run("gdbus", QStringList{"call", "--session", "--dest", kService, "--timeout", "60"} + arguments, 70s);
}

inline testenv::ProcessResult busctl(const QStringList &arguments)
{
    return testenv::run("busctl", QStringList{"--user", "--timeout=60"} + arguments, 70s);
}

/// The object paths in a gdbus or busctl answer.
inline QStringList objectPaths(const QString &text)
{
    QStringList paths;
    static const QRegularExpression pattern(QStringLiteral("(/com/rizudoza/Zizarid/application/[A-Za-z0-9_/]+)"));
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        paths << it.next().captured(1);
    return paths;
}

class ScriptingEndToEnd : public pulsetest::PulseTest
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        pulsetest::PulseTest::SetUp();
        if (HasFatalFailure())
            return;
        userSink = privateSink("zz_script_speakers");
        ASSERT_TRUE(pulsetest::pactl({"set-default-sink", userSink}));
    }
    void TearDown() override
    {
        // A program that crashed or failed before the test ended it: what the test saw after that
        // was another program's answer or none. (A test that ends it itself sees it exit with 0.)
        app.waitForFinished(0);
        if (startedProgram && app.state() == QProcess::NotRunning) {
            EXPECT_TRUE(app.exitStatus() == QProcess::NormalExit && app.exitCode() == 0)
                << "the program ended during the test: "
                << (app.exitStatus() == QProcess::CrashExit ? "crashed" : "exit code " + std::to_string(app.exitCode()));
        }
        testenv::stopProcess(app);
        pulsetest::PulseTest::TearDown();
    }

    /// Starts the program; `inChild`, when given, runs in its process before it starts (after its
    /// standard channels are set up).
    void startProgram(const std::function<void()> &inChild = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        if (configHome.isEmpty())
            configHome = testenv::tempDir();
        environment.insert("XDG_CONFIG_HOME", configHome);
        app.setProcessEnvironment(environment);
        app.setProcessChannelMode(QProcess::ForwardedChannels);
        if (inChild)
            app.setChildProcessModifier(inChild);
        app.start(testenv::binaryDir() + "/bin/zizarid", {});
        ASSERT_TRUE(app.waitForStarted());
        startedProgram = true;
    }

    /// The speaker object named `name`, as gdbus lists and busctl names them.
    QString speakerPath(const QString &name)
    {
        QString found;
        testenv::waitUntil([&] {
            const auto listed = gdbus({"--object-path", kRoot, "--method", "org.freedesktop.DBus.Properties.Get", kApp, "AllSpeakers"});
            for (const QString &path : objectPaths(listed.out)) {
                const auto named = busctl({"get-property", kService, path, kSpeaker, "Name"});
                if (named.out.trimmed() == QStringLiteral("s \"%1\"").arg(name))
                    found = path;
            }
            return !found.isEmpty();
        }, 40s);
        return found;
    }

    /// Starts the receiver and the program; the receiver's speaker object, empty when not listed.
    QString startWithReceiver(peers::ShairportReceiver &receiver)
    {
        QString error;
        EXPECT_TRUE(receiver.start(&error)) << error.toStdString();
        startProgram();
        return speakerPath(receiver.options().name);
    }

    /// Makes the whole system output the program's source, as a script does.
    void chooseSystemAudio()
    {
        const auto system = busctl({"get-property", kService, kRoot, kApp, "SystemAudioSources"});
        ASSERT_EQ(objectPaths(system.out).size(), 1) << system.out.toStdString() << system.err.toStdString();
        ASSERT_EQ(busctl({"set-property", kService, kRoot, kApp, "CurrentSource", "o", objectPaths(system.out)[0]}).exitCode, 0);
    }

    /// Chooses the system output and switches `speaker` on: the program captures, its capture sink
    /// (named in `captureSink`) the default output.
    void captureSystemAudioTo(const QString &speaker, QString &captureSink)
    {
        ASSERT_NO_FATAL_FAILURE(chooseSystemAudio());
        const auto connected = gdbus({"--object-path", speaker, "--method", kSpeaker + ".Connect", ""});
        ASSERT_EQ(connected.exitCode, 0) << connected.err.toStdString();
        ASSERT_TRUE(testenv::waitUntil([&] { return defaultSink().startsWith("lmkit_system_capture_"); }, 10s))
            << "capturing makes its sink the default output: " << defaultSink().toStdString();
        captureSink = defaultSink();
    }

    static QString defaultSink()
    {
        return QString::fromUtf8(testenv::run("pactl", {"get-default-sink"}).out).trimmed();
    }

    /// The computer's own output as the program lists it (named after the user's sink; its object
    /// by the speaker's identifier); empty when it is not listed.
    QString computerSpeakerPath()
    {
        const QString computer = kRoot + "/speakers/com_2erizudoza_2ezizarid_2eLocalSpeaker";
        const bool listed = testenv::waitUntil([&] {
            return objectPaths(gdbus({"--object-path", kRoot, "--method", "org.freedesktop.DBus.Properties.Get", kApp, "AllSpeakers"}).out)
                .contains(computer);
        }, 40s);
        return listed ? computer : QString();
    }

    /// Whether within `limit` the user's sink is the default output again and the capture sink is
    /// gone: the desktop has its own output back.
    bool outputGivenBack(const QString &captureSink, std::chrono::milliseconds limit)
    {
        return testenv::waitUntil([&] {
            return defaultSink() == userSink && !pulsetest::pactlOutput({"list", "short", "sinks"}).contains(captureSink);
        }, limit);
    }

    /// The watcher the program started with its capture sink, or 0.
    qint64 captureSinkWatcher() const { return pulsetest::captureSinkWatcherOf(app.processId()); }

    QString userSink;
    QString configHome;
    QProcess app;
    bool startedProgram = false;
};

} // namespace apptest
