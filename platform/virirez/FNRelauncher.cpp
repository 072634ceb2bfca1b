#include "virirez/FNRelauncher.h"

#include "virirez/FNLogError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

QString FNRelauncherPath(const QString &installedFolder)
{
    // The build tree keeps it beside the program; an installed program finds its private helper
    // under libexec, where the install rules put it.
    const QString dir = QCoreApplication::applicationDirPath();
    QString relauncher = dir + QStringLiteral("/Relauncher");
    if (!QFileInfo(relauncher).isExecutable())
        relauncher = QDir::cleanPath(dir + QStringLiteral("/../libexec/") + installedFolder + QStringLiteral("/Relauncher"));
    return QFileInfo(relauncher).isExecutable() ? relauncher : QString();
}

bool FNStartRelauncher(const QString &relauncher, const QString &application)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        FNLogError(QStringLiteral("Task failed at path '%1' with arguments: %2").arg(relauncher, application));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    const QByteArray path = relauncher.toLocal8Bit();
    const QByteArray argument = application.toLocal8Bit();
    char *argv[] = {const_cast<char *>(path.constData()), const_cast<char *>(argument.constData()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (spawned != 0) {
        close(fds[1]);
        FNLogError(QStringLiteral("Task failed at path '%1' with arguments: %2").arg(relauncher, application));
        return false;
    }
    // The write end stays open until this process has ended: its closing is the relauncher's cue.
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        FNLogError(QStringLiteral("Task at path '%1' exit status %2 arguments: %3")
                       .arg(relauncher)
                       .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                       .arg(application));
        return false;
    }
    return true;
}
