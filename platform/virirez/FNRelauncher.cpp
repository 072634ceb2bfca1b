#include "virirez/FNRelauncher.h"

#include "virirez/FNLifeline.h"
#include "virirez/FNLogError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/wait.h>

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
    const auto lifeline = FNStartOnLifeline(relauncher, {application}, false);
    if (!lifeline) {
        FNLogError(QStringLiteral("Task failed at path '%1' with arguments: %2").arg(relauncher, application));
        return false;
    }
    // The write end stays open until this process has ended: its closing is the relauncher's cue.
    int status = 0;
    if (waitpid(lifeline->pid, &status, WNOHANG) == lifeline->pid) {
        FNLogError(QStringLiteral("Task at path '%1' exit status %2 arguments: %3")
                       .arg(relauncher)
                       .arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)
                       .arg(application));
        return false;
    }
    return true;
}
