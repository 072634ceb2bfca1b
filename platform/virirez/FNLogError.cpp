#include "virirez/FNLogError.h"

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <syslog.h>

namespace {

std::atomic<bool> gEnabled{true};

void openSystemLog()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // openlog keeps the pointer: the identity must outlive every later syslog call.
        static const QByteArray identity = QCoreApplication::applicationName().isEmpty()
            ? QByteArray("zizarid")
            : QCoreApplication::applicationName().toUtf8();
        openlog(identity.constData(), LOG_PID, LOG_USER);
    });
}

void writeLine(const QString &text)
{
    if (!gEnabled.load(std::memory_order_relaxed))
        return;
    const int saved = errno;
    const QByteArray line = text.toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    openSystemLog();
    syslog(LOG_ERR, "%s", line.constData());
    errno = saved;
}

} // namespace

void FNLogError(const Error &error)
{
    QString text = QStringLiteral("%1 %2").arg(error.domain()).arg(error.code());
    const QString title = error.title();
    const QString description = error.localizedDescription();
    if (!title.isEmpty())
        text += QStringLiteral(": ") + title + QStringLiteral(" - ") + description;
    else
        text += QStringLiteral(": ") + description;
    const QString reason = error.localizedFailureReason();
    if (!reason.isEmpty())
        text += QStringLiteral(" (") + reason + QLatin1Char(')');
    writeLine(text);
}

void FNLogError(const QString &message)
{
    writeLine(message);
}

void FNSetErrorLogEnabled(bool enabled)
{
    gEnabled.store(enabled, std::memory_order_relaxed);
}
