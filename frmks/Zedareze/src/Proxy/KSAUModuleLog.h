#pragma once
/// The hosting module's own logging switches: whether it logs at all, and the name it gives the
/// process in its lines. Lines go through the framework's debug logger (KSAUDebugLog).

#include <QString>

#include <atomic>

/// On at start.
extern std::atomic<bool> debugActive;
/// The process's name, read once.
const QString &logName();
/// A line through the framework's debug logger while the module logs.
void KSAUModuleLog(const QString &message);
