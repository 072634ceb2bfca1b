// The debug sample a host may ask the client to take of it.

#include "Client/ZedarezeClient.h"

#include "Client/KSAUClientBundle.h"
#include "Hosting/KSAUHostingLog.h"
#include "Logging/KSAUDebugLogger.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

/// One stack snapshot a second for ten seconds, like a ten-second sample.
constexpr int kSampleRounds = 10;
constexpr auto kSampleInterval = std::chrono::seconds(1);
const char *const kDebugger = "/usr/bin/gdb";

void samplerLog(const QString &message)
{
    debugLog<ZedarezeClient>(QStringLiteral("runDebugSampler"), [message] { return message; });
}

/// Appends the stacks of every thread of the process to the file, through the debugger in
/// batch mode; waits for it.
void appendStacks(qint32 pid, const QString &path)
{
    const int output = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0)
        return;
    const QByteArray pidText = QByteArray::number(pid);
    const char *arguments[] = {kDebugger, "--batch", "-nx", "-p", pidText.constData(), "-ex", "thread apply all bt", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, kDebugger, &actions, nullptr, const_cast<char *const *>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output);
    if (spawned != 0)
        return;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void systemSampler(qint32 pid, const QString &path)
{
    for (int round = 0; round < kSampleRounds; ++round) {
        if (round > 0)
            std::this_thread::sleep_for(kSampleInterval);
        appendStacks(pid, path);
    }
}

} // namespace

QString ZedarezeClient::logFolder() const
{
    if (m_environment.logFolder)
        return *m_environment.logFolder;
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    const QString application = m_bundle.bundleIdentifier.value_or(QString::fromLocal8Bit(program_invocation_short_name));
    return state + QLatin1Char('/') + application + QStringLiteral("/Logs");
}

QString ZedarezeClient::debugSamplePath() const
{
    return logFolder() + QStringLiteral("/ZedarezeHost(") + QString::fromLocal8Bit(program_invocation_short_name)
           + QStringLiteral(") Debug Sample.txt");
}

void ZedarezeClient::runDebugSampler(qint32 pid, const std::shared_ptr<XPCConnection> &connection)
{
    if (KSAUClientBundle::mainBundle().bundleIdentifier == ZedarezeClientBundleID)
        return;
    // Attaching a debugger to a process is a strong power: a host may ask only while sampling is
    // switched on, and only about itself.
    if (!KSAUDebugLogger::sharedLogger()->samplerEnabled()) {
        samplerLog(QStringLiteral("Refusing to sample process %1: the sampler is off").arg(pid));
        return;
    }
    const pid_t host = hostProcessIdentifier(connection);
    if (pid <= 0 || host != pid) {
        samplerLog(QStringLiteral("Refusing to sample process %1: the host of this connection is %2").arg(pid).arg(host));
        return;
    }
    const QString path = debugSamplePath();
    if (!QDir().mkpath(logFolder())) {
        samplerLog(QStringLiteral("No log folder for the sample at ") + path);
        return;
    }
    samplerLog(QStringLiteral("ZedarezeHost Logging to ") + path);
    std::function<void(qint32, const QString &)> sampler = m_environment.sampler ? m_environment.sampler : systemSampler;
    // The sample takes seconds: the connection's thread goes on delivering replies meanwhile, and
    // the client goes on running afterwards.
    samplerQueue->async([sampler = std::move(sampler), pid, path] {
        sampler(pid, path);
        samplerLog(QStringLiteral("ZedarezeHost sample logging complete"));
    });
}
