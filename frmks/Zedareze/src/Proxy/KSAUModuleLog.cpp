// The hosting module's logging switches.

#include "Proxy/KSAUModuleLog.h"

#include "Logging/KSAUDebugLogger.h"

#include <QCoreApplication>
#include <QFileInfo>

// Filters the module's log lines by one atomic switch; those that pass still meet the debug
// logger's own switch.
std::atomic<bool> debugActive{true};

const QString &logName()
{
    static const QString name = [] {
        if (QCoreApplication::instance())
            return QCoreApplication::applicationName();
        // Without an application object, the executable's resolved path is cut to its last part.
        return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), -1);
    }();
    return name;
}

void KSAUModuleLog(const QString &message)
{
    if (debugActive.load(std::memory_order_relaxed))
        KSAUDebugLog(message);
}
