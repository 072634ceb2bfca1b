#pragma once
/// Helpers of the hosting framework: whether it runs inside an audio-unit host service, and
/// running work on the main thread from wherever the caller is.

#include <functional>

/// True when the process is an audio-unit host service: its program exports the symbol
/// "ZedarezeHost" (linked with its symbols exported).
bool KSAUIsRemoteHost();
/// Runs the block at once on the main thread; from any other thread, queues it there.
void KSAUAsyncOnMainQueue(std::function<void()> block);
/// Runs the block at once on the main thread; from any other thread, runs it there and waits.
void KSAUSyncOnMainQueue(const std::function<void()> &block);
/// Whether the caller runs on the main thread.
bool KSAUIsMainThread();
