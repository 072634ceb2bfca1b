#pragma once
/// The debug channel "Memory": while it is on, once a second the allocator gives its free memory
/// back to the system and the channel is written "Memory: N kB allocated, M kB resident". What
/// the process holds on to shows as the allocated figure, apart from what the allocator merely
/// kept for later.

#include "virirez/FNMainLoopWatcher.h"

#include <QtGlobal>

#include <memory>

class QTimer;

inline const QString FNMemoryChannel = QStringLiteral("Memory");

/// Bytes the allocator has handed out and not had back (its arenas and its own mappings).
qint64 FNAllocatedMemoryBytes();
/// The process's resident memory in bytes; -1 when it cannot be read.
qint64 FNResidentMemoryBytes();

class FNMemoryWatcher : public FNMainThreadTimerLogger
{
public:
    static constexpr int kIntervalMilliseconds = 1000;

    using FNMainThreadTimerLogger::FNMainThreadTimerLogger;
    static std::shared_ptr<FNMemoryWatcher> sharedWatcher();

protected:
    void setUpTimer(QTimer &timer) override;
};
