#pragma once
// The real sending application (bin/zizarid) beside a receiving application in the test's process:
// started with its settings in a folder of the test's, its speakers and sources reached over its
// D-Bus interface with busctl, and mpv (through playerctl) as the application it plays.

#include "Glue/SVSAppController.h"
#include "TestEnv.h"

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

namespace sendingapp {

using namespace std::chrono_literals;

inline const QString kService = QStringLiteral("com.rizudoza.Zizarid");
inline const QString kRoot = QStringLiteral("/com/rizudoza/Zizarid/application");
inline const QString kApplication = QStringLiteral("com.rizudoza.Zizarid.Application");
inline const QString kSpeaker = QStringLiteral("com.rizudoza.Zizarid.Speaker");

/// playerctl's answer about mpv, trimmed.
inline QString playerctl(const QStringList &arguments)
{
    return QString::fromUtf8(testenv::run(QStringLiteral("playerctl"), QStringList{QStringLiteral("-p"), QStringLiteral("mpv")} + arguments, 5s).out)
        .trimmed();
}

/// Runs to its end while this process keeps answering on the bus (the program may ask this process).
inline QString runWhileServing(const QString &program, const QStringList &arguments, bool mustSucceed = true)
{
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForStarted()) << program.toStdString() << " did not start";
    EXPECT_TRUE(testenv::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 70s)) << program.toStdString() << " did not end";
    if (mustSucceed) {
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

inline QString busctl(const QStringList &arguments, bool mustSucceed = true)
{
    return runWhileServing(QStringLiteral("busctl"), QStringList{QStringLiteral("--user"), QStringLiteral("--timeout=60")} + arguments,
                           mustSucceed);
}

/// The sending application's object paths in busctl's answer.
inline QStringList senderObjects(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral("(/com/rizudoza/Zizarid/application/[A-Za-z0-9_/]+)"));
    QStringList paths;
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        paths << it.next().captured(1);
    return paths;
}

/// A two-minute tone tagged with the title, artist and album in `folder`, a magenta cover beside
/// it, where mpv's MPRIS plugin finds it.
inline QString taggedTrack(const QString &folder, const QString &file, const QString &title, const QString &artist,
                           const QString &album)
{
    QImage cover(200, 200, QImage::Format_RGB32);
    cover.fill(Qt::magenta);
    EXPECT_TRUE(cover.save(folder + QStringLiteral("/cover.png")));
    const QString track = folder + QLatin1Char('/') + file;
    const auto made = testenv::run(QStringLiteral("sox"),
                                   {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("44100"), QStringLiteral("-c"),
                                    QStringLiteral("2"), QStringLiteral("--comment"), QStringLiteral("TITLE=") + title,
                                    QStringLiteral("--add-comment"), QStringLiteral("ARTIST=") + artist,
                                    QStringLiteral("--add-comment"), QStringLiteral("ALBUM=") + album, track,
                                    QStringLiteral("synth"), QStringLiteral("120"), QStringLiteral("sine"), QStringLiteral("440"),
                                    QStringLiteral("vol"), QStringLiteral("0.5")});
    EXPECT_EQ(made.exitCode, 0) << made.err.toStdString();
    return track;
}

/// A controller's environment for sessions from the sending application: sessions play nowhere,
/// nothing is announced to other programs, and its server asks for PCM.
inline void receiveFromSendingApplication(SVSAppController::Environment &environment)
{
    environment.output = SVSAudioOutputOptions::null();
    environment.postDistributedNotification = [](const QString &, const QVariantMap &) {};
    environment.configureServer = [](SVSServer &server) {
        server.setUsesSleepManager(false);
        server.setPrefersPCM(true);
    };
}

/// bin/zizarid offscreen, its settings under `configHome`; ended with SIGTERM when this goes.
class SenderProcess
{
public:
    ~SenderProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            ::kill(pid_t(m_process.processId()), SIGTERM);
            if (!m_process.waitForFinished(15000))
                m_process.kill();
        }
    }

    void start(const QString &configHome)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(testenv::binaryDir() + QStringLiteral("/bin/zizarid"), {});
        ASSERT_TRUE(m_process.waitForStarted(10000)) << m_process.errorString().toStdString();
    }

    /// Ends it with `signal` (SIGTERM quits as its menu does, SIGKILL leaves no time for anything)
    /// and waits until it is gone.
    void end(int signal)
    {
        ASSERT_NE(m_process.state(), QProcess::NotRunning);
        ::kill(pid_t(m_process.processId()), signal);
        ASSERT_TRUE(m_process.waitForFinished(30000)) << "the sending application did not end";
    }

    /// Its speaker object of that name; empty when it lists none within a minute (while it starts
    /// its name is not on the bus yet).
    QString speaker(const QString &name)
    {
        QString found;
        testenv::waitUntil([&] {
            for (const QString &path :
                 senderObjects(busctl({QStringLiteral("get-property"), kService, kRoot, kApplication, QStringLiteral("AllSpeakers")}, false)))
                // Other tests' receivers come and go on the same network: a speaker listed a moment
                // ago may be gone when asked for its name.
                if (busctl({QStringLiteral("get-property"), kService, path, kSpeaker, QStringLiteral("Name")}, false)
                    == QStringLiteral("s \"%1\"").arg(name))
                    found = path;
            return !found.isEmpty();
        }, 60s);
        return found;
    }

    /// Makes the application of the desktop entry `launcher` its current source (waiting, up to a
    /// minute, until its name is on the bus).
    void chooseApplicationSource(const QString &launcher)
    {
        QStringList source;
        ASSERT_TRUE(testenv::waitUntil([&] {
            source = senderObjects(busctl({QStringLiteral("call"), kService, kRoot, kApplication, QStringLiteral("MakeSource"),
                                           QStringLiteral("ssi"), QStringLiteral("application"), launcher, QStringLiteral("0")},
                                          false));
            return !source.isEmpty();
        }, 60s)) << "the sending application makes no source of " << launcher.toStdString();
        ASSERT_EQ(source.size(), 1);
        busctl({QStringLiteral("set-property"), kService, kRoot, kApplication, QStringLiteral("CurrentSource"), QStringLiteral("o"), source[0]});
    }

    /// Makes mpv its current source and connects the speaker object `speakerPath`.
    void playMPVTo(const QString &speakerPath)
    {
        ASSERT_NO_FATAL_FAILURE(chooseApplicationSource(QStringLiteral("/usr/share/applications/mpv.desktop")));
        busctl({QStringLiteral("call"), kService, speakerPath, kSpeaker, QStringLiteral("Connect"), QStringLiteral("s"), QString()});
    }

private:
    QProcess m_process;
};

} // namespace sendingapp
