#pragma once
/// The debug channel "Memory": while it is on, once a second the allocator gives its free memory
/// back to the system and the channel is written "Memory: N kB allocated, M kB resident (A kB of
/// it anonymous), F kB free in the allocator". What the process holds on to shows as the allocated
/// figure; what the allocator merely kept for later, as the free one; the resident figure also
/// counts the pages of libraries and files read, which the anonymous one leaves out.

#include "virirez/FNMainLoopWatcher.h"

#include <QtGlobal>

#include <memory>

class QTimer;

inline const QString FNMemoryChannel = QStringLiteral("Memory");

/// Bytes the allocator has handed out and not had back (its arenas and its own mappings).
qint64 FNAllocatedMemoryBytes();
/// Bytes the allocator holds free in its arenas (given back or not).
qint64 FNAllocatorKeptBytes();
/// The process's resident memory that no file backs (heap, stacks, anonymous mappings), in bytes;
/// -1 when it cannot be read.
qint64 FNAnonymousResidentBytes();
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
