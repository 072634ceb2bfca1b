#pragma once
/// Starting an application again after it has quit: the small "Relauncher" program is started
/// with the application's path and a pipe on its standard input whose write end this process
/// keeps open until it ends; the pipe's closing is the relauncher's cue to start the application.

#include <QString>

/// Where the relauncher of a program of this build is: beside the running program in the build
/// tree, else under `libexec/<installedFolder>` of an installed program. Empty when it is missing.
QString FNRelauncherPath(const QString &installedFolder);

/// Starts `relauncher` for `application`. Failures are written to the error log ("Task failed at
/// path '%@' with arguments: %@", or the exit status of a relauncher that ended at once);
/// answers whether it runs.
bool FNStartRelauncher(const QString &relauncher, const QString &application);
