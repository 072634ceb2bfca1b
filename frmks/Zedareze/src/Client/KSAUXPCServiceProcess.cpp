// Service executables started over a socket pair.

#include "Client/KSAUXPCServiceProcess.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

// Turns a launch request into a running child and an XPC connection to it. The environment and
// argument texts are built first and exposed as null-terminated pointer arrays for posix_spawn, so
// the texts have to outlive the spawn call. One end of the socket pair goes to the child and the
// other becomes the connection, while a detached thread waits for the child's exit. Failures
// return an empty result and fill the optional error.
extern char **environ;

namespace {

void setError(Error *error, int errorNumber, const QString &description)
{
    if (error)
        *error = Error::posix(errorNumber, description);
}

// Inherited entries whose name is overridden are left out, so no name appears twice. With an
// override of KSAU_XPC_SERVICE_FD to 3, an inherited "KSAU_XPC_SERVICE_FD=7" is dropped and
// "KSAU_XPC_SERVICE_FD=3" is appended. An entry without "=" is compared by its whole text.
std::vector<QByteArray> childEnvironment(const QVariantMap &overrides)
{
    std::vector<QByteArray> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
        const QByteArray text(*entry);
        const qsizetype equals = text.indexOf('=');
        const QString name = QString::fromLocal8Bit(equals < 0 ? text : text.left(equals));
        if (!overrides.contains(name))
            entries.push_back(text);
    }
    for (auto it = overrides.cbegin(); it != overrides.cend(); ++it)
        entries.push_back(it.key().toLocal8Bit() + '=' + it.value().toString().toLocal8Bit());
    return entries;
}

// The result borrows the buffers of `texts`: changing or destroying those leaves the pointers
// dangling. The closing null marks the end of the list for posix_spawn.
std::vector<char *> pointers(std::vector<QByteArray> &texts)
{
    std::vector<char *> list;
    list.reserve(texts.size() + 1);
    for (QByteArray &text : texts)
        list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

} // namespace

KSAUXPCServiceProcess KSAUXPCServiceProcess::launch(const QString &executablePath, const QStringList &arguments,
                                                    const QVariantMap &environment, Error *error)
{
    if (!QDir::isAbsolutePath(executablePath)) {
        setError(error, EINVAL, QStringLiteral("A service executable is started by its absolute path: %1").arg(executablePath));
        return {};
    }
    UniqueFd ours, theirs;
    if (!UnixPacketSocket::makePair(ours, theirs)) {
        setError(error, errno, QStringLiteral("No socket pair for %1").arg(executablePath));
        return {};
    }

    QVariantMap variables = environment;
    // Inserted after the caller's variables are copied, so a caller's own value for this name
    // cannot win.
    variables.insert(KSAUXPCServiceSocketEnvironmentName, QString::number(KSAUXPCServiceSocketDescriptor));
    std::vector<QByteArray> environmentTexts = childEnvironment(variables);
    std::vector<char *> environmentList = pointers(environmentTexts);
    // The path is also the child's argv[0]; the caller's arguments follow from index 1.
    std::vector<QByteArray> argumentTexts{QFile::encodeName(executablePath)};
    for (const QString &argument : arguments)
        argumentTexts.push_back(argument.toLocal8Bit());
    std::vector<char *> argumentList = pointers(argumentTexts);

    // The pair is close-on-exec; dup2 gives the child a copy without that flag (also when the
    // descriptor already is 3).
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), KSAUXPCServiceSocketDescriptor);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, hence `spawned` is what gets
    // reported.
    const int spawned = posix_spawn(&pid, argumentTexts.front().constData(), &actions, nullptr, argumentList.data(),
                                    environmentList.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the child's end, or the socket would stay open after the
    // child exits and our end would see no hang-up.
    theirs.reset();
    if (spawned != 0) {
        setError(error, spawned, QStringLiteral("Could not start %1").arg(executablePath));
        return {};
    }
    // Nobody else waits for the service: without this it would stay a zombie once it ends.
    std::thread([pid] {
        int status = 0;
        // A signal can interrupt the wait before the child has ended, so EINTR starts it again.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();

    KSAUXPCServiceProcess process;
    process.connection = XPCConnection::connectionWithSocket(std::move(ours));
    process.processIdentifier = pid;
    return process;
}
