#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <csignal>
#include <cstring>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <memory>
#include <vector>

namespace testenv {

QString require(const char *variable)
{
    const QString value = qEnvironmentVariable(variable);
    EXPECT_FALSE(value.isEmpty()) << variable
        << " is not set: this test must run inside scripts/testenv";
    return value;
}

QString sourceDir()
{
    return require("ZIZARID_SOURCE_DIR");
}

QString binaryDir()
{
    return require("ZIZARID_BINARY_DIR");
}

QString tempDir()
{
    static std::vector<std::unique_ptr<QTemporaryDir>> dirs;
    dirs.push_back(std::make_unique<QTemporaryDir>());
    return dirs.back()->path();
}

QStringList virtualDisplayArguments(int displayFd, const QString &screen)
{
    return {QStringLiteral("-displayfd"), QString::number(displayFd), QStringLiteral("-screen"), QStringLiteral("0"),
            screen, QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-nolock")};
}

namespace {

ProcessResult runProcess(const QString &program, const QStringList &arguments, std::chrono::milliseconds timeout,
                         const QByteArray &input, bool handleEvents)
{
    ProcessResult result;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        result.err = process.errorString().toUtf8();
        return result;
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    const bool finished = handleEvents
        ? waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeout)
        : process.waitForFinished(int(timeout.count()));
    if (!finished) {
        result.timedOut = true;
        process.kill();
        process.waitForFinished(2000);
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

} // namespace

bool startSocketPeer(QProcess &process, const QString &script, const QStringList &arguments, int socket)
{
    process.setChildProcessModifier([socket] {
        if (socket == 3)
            ::fcntl(3, F_SETFD, 0);
        else
            ::dup2(socket, 3);
    });
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("python3"), QStringList{sourceDir() + QLatin1Char('/') + script} + arguments);
    return process.waitForStarted();
}

ProcessResult run(const QString &program, const QStringList &arguments,
                  std::chrono::milliseconds timeout, const QByteArray &input)
{
    return runProcess(program, arguments, timeout, input, false);
}

ProcessResult runWhileHandlingEvents(const QString &program, const QStringList &arguments,
                                     std::chrono::milliseconds timeout)
{
    return runProcess(program, arguments, timeout, {}, true);
}

void stopProcess(QProcess &process, std::chrono::milliseconds grace)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(int(grace.count()))) {
        process.kill();
        process.waitForFinished(2000);
    }
}

bool processHasEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    // The state follows the command name, which is in parentheses and may hold any character.
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    const char state = close >= 0 && close + 2 < line.size() ? line.at(close + 2) : 0;
    return state == 0 || state == 'Z' || state == 'X';
}

bool waitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (!predicate()) {
        if (deadline.hasExpired())
            return predicate();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

SoundServerTurn::SoundServerTurn()
{
    const QByteArray path = (require("ZZ_TESTENV_RUN") + QStringLiteral("/audio-tests.lock")).toUtf8();
    m_fd = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    EXPECT_GE(m_fd, 0) << "cannot open " << path.constData();
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
        ADD_FAILURE() << "cannot lock " << path.constData();
        ::close(m_fd);
        m_fd = -1;
    }
}

SoundServerTurn::~SoundServerTurn()
{
    if (m_fd >= 0)
        ::close(m_fd); // and the lock with it
}

namespace {

// gdb's command line for this process's stacks, made before anything goes wrong: the crash
// report runs in a signal handler, which must not allocate.
char g_pidText[24];
const char *g_gdbArguments[] = {"gdb", "-p", g_pidText, "-batch", "-nx", "-iex", "set debuginfod enabled off",
                                "-ex", "set pagination off", "-ex", "thread apply all bt", nullptr};

void writeStderr(const char *text)
{
    ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

/// Runs gdb on this process, its output on stderr, and waits for it (fork and exec only). The fork
/// is one that runs no fork handlers: the C library's would take the allocator's locks first, and
/// an abort from inside the allocator (a block freed twice) holds one of them, so that the report
/// waited for it until the test's time-out.
void printStacks()
{
    const pid_t child = ::_Fork();
    if (child == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execvp("gdb", const_cast<char *const *>(g_gdbArguments));
        writeStderr("*** gdb could not be started for the stacks\n");
        ::_exit(127);
    }
    if (child > 0) {
        // gdb has been seen to stall on a process whose heap was broken: the report must not hold
        // the test until its time-out, so it gets a minute (polling: only signal-safe calls here).
        int status = 0;
        const timespec tick{0, 100 * 1000 * 1000};
        for (int waited = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waited) {
            if (waited == 600) {
                writeStderr("*** gdb gave no stacks within a minute\n");
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            ::nanosleep(&tick, nullptr);
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void crashed(int signal)
{
    // A death test's child ends by an abort on purpose.
    if (signal == SIGABRT && ::testing::internal::InDeathTestChild()) {
        ::raise(signal);
        return;
    }
    // A crashed test can leave a program it started holding the output, so that ctest waits for
    // the time-out and shows nothing: say what happened, and where, before dying of it.
    char number[12];
    int length = 0;
    for (int n = signal; n > 0 && length < 10; n /= 10)
        number[length++] = char('0' + n % 10);
    char text[64] = "\n*** crashed by signal ";
    size_t at = std::strlen(text);
    while (length > 0)
        text[at++] = number[--length];
    text[at++] = '\n';
    text[at] = '\0';
    writeStderr(text);
    writeStderr("*** every thread's stack follows\n");
    printStacks();
    ::raise(signal); // the handler was reset: the default action ends the process as before
}
#endif

} // namespace

void armHangReport()
{
    std::snprintf(g_pidText, sizeof g_pidText, "%d", int(::getpid()));
    // The reports attach from a child process: allowed whatever the kernel's ptrace rules.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (Under a sanitizer its own report is the better one.)
    struct sigaction action = {};
    action.sa_handler = crashed;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(signal, &action, nullptr);
#endif

    const char *limit = std::getenv("ZZ_TEST_TIMEOUT");
    const int timeout = limit ? std::atoi(limit) : 0;
    if (timeout < 20)
        return;
    // Early enough that gdb has the time to attach and print before the kill.
    const int reportAfter = timeout - std::max(10, timeout / 8);
    std::thread([reportAfter] {
        std::this_thread::sleep_for(std::chrono::seconds(reportAfter));
        std::fprintf(stderr, "\n*** still running after %d s, near the time-out: every thread's stack follows\n", reportAfter);
        std::fflush(stderr);
        std::fflush(stdout);
        printStacks();
    }).detach();
}

} // namespace testenv
