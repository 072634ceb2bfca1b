// The debug channel that writes down what memory the process holds.
#include "virirez/FNMemoryWatcher.h"

#include "virirez/FNDebugCenter.h"
#include "virirez/FNMemory.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

qint64 FNAllocatedMemoryBytes()
{
#if defined(__GLIBC__)
    // uordblks counts what is handed out from the arenas, hblkhd the blocks mapped on their own;
    // without the second, large blocks would be missing from the figure.
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

qint64 FNAllocatorKeptBytes()
{
#if defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.fordblks);
#else
    return -1;
#endif
}

namespace {

/// The process's resident pages and, of them, those a file or shared memory backs
/// (/proc/self/statm); false when it cannot be read.
bool residentPages(qint64 &resident, qint64 &shared)
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return false;
    // The fields are the total size, the resident part and the shared part, in that order and all
    // in pages. The callers multiply by the page size.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    if (fields.size() < 3)
        return false;
    resident = fields[1].toLongLong();
    shared = fields[2].toLongLong();
    return true;
}

} // namespace

qint64 FNAnonymousResidentBytes()
{
    qint64 resident = 0, shared = 0;
    // With 5000 resident pages, 3000 of them shared, and pages of 4096 bytes, this gives 2000 *
    // 4096 = 8192000 bytes.
    return residentPages(resident, shared) ? (resident - shared) * qint64(sysconf(_SC_PAGESIZE)) : -1;
}

qint64 FNResidentMemoryBytes()
{
    qint64 resident = 0, shared = 0;
    return residentPages(resident, shared) ? resident * qint64(sysconf(_SC_PAGESIZE)) : -1;
}

std::shared_ptr<FNMemoryWatcher> FNMemoryWatcher::sharedWatcher()
{
    return loggerWithName<FNMemoryWatcher>(FNMemoryChannel);
}

void FNMemoryWatcher::setUpTimer(QTimer &timer)
{
    timer.setInterval(kIntervalMilliseconds);
    QObject::connect(&timer, &QTimer::timeout, [] {
        // Trimming comes before the figures are read, so that the resident ones leave out what the
        // allocator could give back.
        FNReturnFreeMemoryToSystem();
        // A figure that cannot be had is -1 and is written as 0 kB, since -1 / 1024 rounds toward
        // zero.
        FN_DEBUG_LOG(FNMemoryChannel, "Memory: %lld kB allocated, %lld kB resident (%lld kB of it anonymous), %lld kB free in the allocator",
                     static_cast<long long>(FNAllocatedMemoryBytes() / 1024), static_cast<long long>(FNResidentMemoryBytes() / 1024),
                     static_cast<long long>(FNAnonymousResidentBytes() / 1024), static_cast<long long>(FNAllocatorKeptBytes() / 1024));
    });
}
