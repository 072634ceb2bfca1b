#pragma once
/// Hands work to the application's main thread (the Qt main thread), where the library posts its
/// notifications. Without an application object the work runs at once on the calling thread.

#include <functional>

void LMRunOnMainThread(std::function<void()> work);
/// Whether the calling thread is the main thread (true without an application object).
bool LMIsMainThread();
