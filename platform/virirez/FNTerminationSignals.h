#pragma once
/// A polite request to end (SIGTERM from the session ending or kill, SIGINT from a terminal) handed
/// to the main loop: the signal handler only writes a byte to a pipe, and `handler` runs on the
/// main thread when the loop reads it.

#include <chrono>
#include <functional>
#include <optional>

class QObject;

/// Installs the handlers for SIGTERM and SIGINT; `owner` owns the pipe's watcher. Once per process.
/// With a `deadline`, a request to end that the main loop has not begun to handle by then (it is
/// held up: a web engine starting, say) ends the process there, with exit status 0: whatever the
/// program keeps is written as it changes, and a request to end is to be answered at once.
bool FNHandleTerminationSignals(QObject *owner, std::function<void()> handler,
                                std::optional<std::chrono::milliseconds> deadline = std::nullopt);

/// A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) leaves the signal, the thread and the
/// crashing thread's stack on stderr, then ends the process as the signal would have (a core
/// dump where the system keeps them). Under a sanitizer, whose own report is the better one,
/// nothing is installed.
void FNReportFatalSignals();
