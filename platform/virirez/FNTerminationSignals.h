#pragma once
/// A polite request to end (SIGTERM from the session ending or kill, SIGINT from a terminal) handed
/// to the main loop: the signal handler only writes a byte to a pipe, and `handler` runs on the
/// main thread when the loop reads it.

#include <functional>

class QObject;

/// Installs the handlers for SIGTERM and SIGINT; `owner` owns the pipe's watcher. Once per process.
bool FNHandleTerminationSignals(QObject *owner, std::function<void()> handler);
