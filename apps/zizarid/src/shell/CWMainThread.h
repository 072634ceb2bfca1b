#pragma once
/// The application's main thread (the Qt main thread) as the shell's services use it.

#include <functional>

/// Whether the caller runs on the main thread. False while there is no application object.
bool CWIsMainThread();

/// Queues `block` to run on the main thread's event loop and returns at once; false (and the
/// block dropped) when there is no application object to run it.
bool CWPostToMainThread(std::function<void()> block);

/// "This method should be called from the main thread." unless it is.
void CWAssertMainThread();
