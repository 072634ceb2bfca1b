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

qint64 FNAnonymousResidentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("RssAnon:"))
            return line.mid(8).trimmed().split(' ').value(0).toLongLong() * 1024;
    return -1;
}

qint64 FNResidentMemoryBytes()
{
    QFile status(QStringLiteral("/proc/self/statm"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = status.readAll().split(' ');
    if (fields.size() < 2)
        return -1;
    return fields[1].toLongLong() * qint64(sysconf(_SC_PAGESIZE));
}

std::shared_ptr<FNMemoryWatcher> FNMemoryWatcher::sharedWatcher()
{
    return loggerWithName<FNMemoryWatcher>(FNMemoryChannel);
}

void FNMemoryWatcher::setUpTimer(QTimer &timer)
{
    timer.setInterval(kIntervalMilliseconds);
    QObject::connect(&timer, &QTimer::timeout, [] {
        FNReturnFreeMemoryToSystem();
        FN_DEBUG_LOG(FNMemoryChannel, "Memory: %lld kB allocated, %lld kB resident (%lld kB of it anonymous), %lld kB free in the allocator",
                     static_cast<long long>(FNAllocatedMemoryBytes() / 1024), static_cast<long long>(FNResidentMemoryBytes() / 1024),
                     static_cast<long long>(FNAnonymousResidentBytes() / 1024), static_cast<long long>(FNAllocatorKeptBytes() / 1024));
    });
}
