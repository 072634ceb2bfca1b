/*
 * Starts a helper whose standard input is the read end of a pipe, and later lets it go. The caller
 * keeps the write end and the process id in an FNLifeline; if this process dies, the kernel closes
 * that end and the helper reads end of file. Releasing writes a newline, closes the pipe and then
 * waits, so the helper must exit on either signal or the wait does not return.
 */
#include "virirez/FNLifeline.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

std::optional<FNLifeline> FNStartOnLifeline(const QString &program, const QStringList &arguments, bool ownSession)
{
    int fds[2];
    // Close-on-exec keeps the write end out of the helper, which would otherwise hold its own pipe
    // open and get no end of file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    // What this process ignores or blocks (SIGPIPE, the termination signals its threads leave to
    // one of them) would otherwise carry over into the helper.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownSession)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attributes, flags);

    const QByteArray path = program.toLocal8Bit();
    std::vector<QByteArray> encoded{path};
    for (const QString &argument : arguments)
        encoded.push_back(argument.toLocal8Bit());
    // These pointers lead into encoded, which must stay unchanged until the spawn.
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.constData(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (spawned != 0) {
        close(fds[1]);
        // posix_spawn returns its error instead of setting errno; it is stored after the close
        // calls, which could overwrite it.
        errno = spawned;
        return std::nullopt;
    }
    return FNLifeline{pid, fds[1]};
}

void FNReleaseLifeline(FNLifeline &lifeline)
{
    if (lifeline.fd >= 0) {
        // A helper that is gone already must not take this process with it through SIGPIPE.
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        const char done = '\n';
        ssize_t written;
        while ((written = write(lifeline.fd, &done, 1)) < 0 && errno == EINTR) {
        }
        // The failed write left a SIGPIPE pending, which is consumed before unblocking. If the
        // caller already had it blocked, it is left alone.
        if (written < 0 && errno == EPIPE && !sigismember(&previous, SIGPIPE)) {
            const timespec now{};
            sigtimedwait(&pipeSignal, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        close(lifeline.fd);
        lifeline.fd = -1;
    }
    if (lifeline.pid > 0) {
        while (waitpid(lifeline.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        lifeline.pid = -1;
    }
}
