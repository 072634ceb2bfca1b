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

FNMemoryWatcher::FNMemoryWatcher(QString name) : FNDebugLogger(std::move(name)) {}

FNMemoryWatcher::~FNMemoryWatcher()
{
    delete m_timer;
}

std::shared_ptr<FNMemoryWatcher> FNMemoryWatcher::sharedWatcher()
{
    return loggerWithName<FNMemoryWatcher>(FNMemoryChannel);
}

void FNMemoryWatcher::setActive(bool active)
{
    FNDebugLogger::setActive(active);
    QCoreApplication *application = QCoreApplication::instance();
    if (!application)
        return;
    if (QThread::currentThread() == application->thread())
        active ? start() : stop();
    else
        QMetaObject::invokeMethod(application, [this, active] { active ? start() : stop(); }, Qt::QueuedConnection);
}

void FNMemoryWatcher::start()
{
    if (m_timer)
        return;
    m_timer = new QTimer;
    m_timer->setInterval(kIntervalMilliseconds);
    QObject::connect(m_timer, &QTimer::timeout, [] {
        FNReturnFreeMemoryToSystem();
        FN_DEBUG_LOG(FNMemoryChannel, "Memory: %lld kB allocated, %lld kB resident", static_cast<long long>(FNAllocatedMemoryBytes() / 1024),
                     static_cast<long long>(FNResidentMemoryBytes() / 1024));
    });
    m_timer->start();
}

void FNMemoryWatcher::stop()
{
    delete m_timer;
    m_timer = nullptr;
}
