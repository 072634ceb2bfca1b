/*
 * Turns SIGTERM and SIGINT into an ordinary callback on the event loop, and writes a crashing
 * thread's stack to stderr. A request travels through one pipe to a socket notifier, which runs
 * the handler. When a deadline is given, a second pipe wakes a detached thread that ends the
 * process unless the notifier has set the shared flag in time. The crash path is separate and
 * formats its text by hand, staying clear of printf-style functions.
 */
#include "virirez/FNTerminationSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};
/// The deadline's watcher waits on this one.
int g_deadlinePipe[2] = {-1, -1};
// Set on the notifier's side and polled by the deadline thread, hence atomic. It is not cleared
// again.
std::atomic<bool> g_handling{false};

void onTerminationSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &byte, 1);
    // The descriptor stays -1 when no deadline was asked for.
    if (g_deadlinePipe[1] >= 0)
        [[maybe_unused]] const ssize_t told = write(g_deadlinePipe[1], &byte, 1);
}

void writeText(const char *text)
{
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
}

/// `value` in decimal into `buffer` (at least 24 bytes), without the C library's formatting.
const char *decimal(long value, char *buffer)
{
    // Digits are filled in from the back: 42 puts '2' at index 22 and '4' at 21, and the answer
    // points at index 21, not at the buffer's start.
    char *end = buffer + 23;
    *end = '\0';
    const bool negative = value < 0;
    // Negated as unsigned, because the smallest long has no positive counterpart and negating it
    // directly would overflow.
    unsigned long rest = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        *--end = char('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative)
        *--end = '-';
    return end;
}

// Only what may be called in a signal handler: write, and backtrace made ready beforehand.
void onFatalSignal(int signal)
{
    char number[24];
    writeText("\n*** fatal signal ");
    writeText(decimal(signal, number));
    writeText(" (");
    writeText(sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
    writeText(") in thread ");
    writeText(decimal(long(syscall(SYS_gettid)), number));
    char name[17] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0]) {
        writeText(" \"");
        writeText(name);
        writeText("\"");
    }
    writeText(" of process ");
    writeText(decimal(long(getpid()), number));
    writeText("; its stack:\n");
    void *frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
    // SA_RESETHAND put the default action back: the signal now ends the process.
    ::raise(signal);
}

} // namespace

void FNReportFatalSignals()
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The first call loads the unwinder; in the handler it would allocate.
    void *frame[1];
    backtrace(frame, 1);
    struct sigaction action = {};
    action.sa_handler = onFatalSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        ::sigaction(signal, &action, nullptr);
#endif
}

bool FNHandleTerminationSignals(QObject *owner, std::function<void()> handler, std::optional<std::chrono::milliseconds> deadline)
{
    // Non-blocking at both ends: a full pipe cannot hang the signal handler, and the drain loop
    // ends once the pipe is empty.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [handler = std::move(handler)] {
        // Set before the handler runs, so a handler slower than the deadline is not cut off.
        g_handling = true;
        char byte;
        while (read(g_signalPipe[0], &byte, 1) > 0) {
        }
        handler();
    });
    // Left blocking, so the thread sleeps until a request arrives; the deadline counts from then.
    if (deadline && pipe2(g_deadlinePipe, O_CLOEXEC) == 0) {
        std::thread([milliseconds = deadline->count()] {
            char byte;
            while (read(g_deadlinePipe[0], &byte, 1) < 0 && errno == EINTR) {
            }
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            while (!g_handling && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (g_handling)
                return;
            writeText("The request to end was not taken up in time: ending now.\n");
            ::_exit(0);
        }).detach();
    }
    // Installed last, when the pipes a signal writes to already exist.
    std::signal(SIGTERM, onTerminationSignal);
    std::signal(SIGINT, onTerminationSignal);
    return true;
}
