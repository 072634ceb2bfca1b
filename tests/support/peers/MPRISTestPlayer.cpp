/*
 * Starts two kinds of media player as child processes and ends them with their objects. The Python
 * player takes one JSON line per track on its standard input and answers on its standard output;
 * the constructor waits there for "ready" and setTrack for "set", both through waitForLine. mpv
 * gets everything on its command line and is not spoken to afterwards.
 */
#include "peers/MPRISTestPlayer.h"

#include "TestEnv.h"

#include <QJsonDocument>

#include <csignal>
#include <sys/prctl.h>

namespace peers {

namespace {
/// A player shares the test program's error output: it dies with the program, so that a crash
/// there is not hidden behind a player holding ctest's output until the time-out.
void dieWithTestProgram(QProcess &process)
{
    // Runs in the child between fork and exec, so it must be set before start. Linux ties this
    // signal to the thread that started the child: a player started on a short-lived thread would
    // die with that thread.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}
} // namespace

MPRISTestPlayer::MPRISTestPlayer(const QString &name, const QString &desktopEntry)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithTestProgram(m_process);
    // The system interpreter: the D-Bus and GLib modules are Debian packages.
    m_process.start(QStringLiteral("/usr/bin/python3"),
                    {testenv::sourceDir() + QStringLiteral("/tests/support/peers/mpris_test_player.py"), name, desktopEntry});
    m_ready = m_process.waitForStarted(10000) && waitForLine("ready");
}

MPRISTestPlayer::~MPRISTestPlayer()
{
    quit();
}

bool MPRISTestPlayer::waitForLine(const QByteArray &line)
{
    bool seen = false;
    testenv::waitUntil(
        [&] {
            // Takes in all complete lines at hand, even past the one looked for, so an answer that
            // comes early is lost to a later wait: one request at a time.
            while (m_process.canReadLine()) {
                if (m_process.readLine().trimmed() == line)
                    seen = true;
            }
            if (!seen && m_process.state() == QProcess::Running)
                m_process.waitForReadyRead(50);
            return seen || m_process.state() != QProcess::Running;
        },
        std::chrono::seconds(20));
    return seen;
}

bool MPRISTestPlayer::setTrack(const QJsonObject &track)
{
    // Compact JSON escapes line breaks inside strings, so the newline added here is the only one
    // and marks the end of the message.
    m_process.write(QJsonDocument(track).toJson(QJsonDocument::Compact) + '\n');
    return waitForLine("set");
}

void MPRISTestPlayer::quit()
{
    testenv::stopProcess(m_process);
}

MPVPlayer::MPVPlayer(const QString &file) : MPVPlayer(MPVOptions{{file}, false})
{
}

MPVPlayer::MPVPlayer(const MPVOptions &options)
{
    testenv::require("DBUS_SESSION_BUS_ADDRESS");
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dieWithTestProgram(m_process);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    QStringList arguments{options.playsAudio ? QStringLiteral("--ao=pulse") : QStringLiteral("--ao=null"),
                          QStringLiteral("--vo=null"), QStringLiteral("--no-config"),
                          QStringLiteral("--script=/usr/lib/mpv-mpris/mpris.so"), QStringLiteral("--really-quiet")};
    arguments << (options.files.size() == 1 ? QStringLiteral("--loop-file=inf") : QStringLiteral("--loop-playlist=inf"));
    arguments << options.files;
    m_process.start(QStringLiteral("mpv"), arguments);
    m_process.waitForStarted(10000);
}

MPVPlayer::~MPVPlayer()
{
    quit();
}

void MPVPlayer::quit()
{
    testenv::stopProcess(m_process);
}

} // namespace peers
