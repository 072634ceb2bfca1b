#pragma once
/// A helper process that learns of this process's end, however it comes (a normal exit, a crash,
/// SIGKILL): its standard input is a pipe whose write end only this process holds, so the helper
/// reads the end of input once this process is gone. The kernel closes the pipe for us; nothing
/// of ours has to run at the end.

#include <QString>
#include <QStringList>

#include <optional>
#include <sys/types.h>

struct FNLifeline {
    pid_t pid = -1;
    int fd = -1; ///< the write end, closed across exec: a program we start does not keep it open
};

/// Starts `program` with `arguments` on a lifeline, with the default signal handling and none
/// blocked. With `ownSession` it runs in a session (and process group) of its own, out of reach of
/// what is sent to this process's group (a terminal's Ctrl+C, a kill of the whole group), which
/// would otherwise end it together with this process. Nothing when it could not be started.
std::optional<FNLifeline> FNStartOnLifeline(const QString &program, const QStringList &arguments, bool ownSession);

/// Tells the helper that this process still runs and is done with it (a byte before the end of
/// input), closes the pipe and waits for the helper to end.
void FNReleaseLifeline(FNLifeline &lifeline);
