/*
 * Turns errors and plain messages into single lines and writes them to standard error, then to
 * syslog. Both FNLogError forms and the rate limiter end in writeLine, which the global switch can
 * silence and which opens the system log on first use. The limiter decides under its mutex whether
 * a line passes, then makes and writes it with the mutex released.
 */
#include "virirez/FNLogError.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <syslog.h>
#include <utility>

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
    // Both writes may change errno; it is put back so that a caller can log in the middle of its
    // own error handling.
    const int saved = errno;
    const QByteArray line = text.toUtf8();
    std::fprintf(stderr, "%s\n", line.constData());
    openSystemLog();
    // The text goes in as an argument, not as the format: a percent sign in a message would
    // otherwise be read as a conversion.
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

FNLogRateLimiter::FNLogRateLimiter(double burst, double perSecond, Clock clock)
    : m_burst(burst), m_perSecond(perSecond), m_clock(std::move(clock)), m_tokens(burst)
{
    if (!m_clock)
        m_clock = [] { return std::chrono::steady_clock::now(); };
    m_refilled = m_clock();
}

void FNLogRateLimiter::log(const QString &message)
{
    log([&message] { return message; });
}

void FNLogRateLimiter::log(const std::function<QString()> &message)
{
    quint64 heldBack = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto now = m_clock();
        const double seconds = std::chrono::duration<double>(now - m_refilled).count();
        if (seconds > 0) {
            // The share refills with elapsed time and stops at the burst. With a burst of 5 and
            // 0.5 a second, a drained share has one token again after 2 seconds, and after a
            // minute it holds 5, not 30.
            m_tokens = std::min(m_burst, m_tokens + seconds * m_perSecond);
            m_refilled = now;
        }
        if (m_tokens < 1.0) {
            ++m_heldBackSinceLast;
            ++m_heldBack;
            return;
        }
        m_tokens -= 1.0;
        // Taking the count and zeroing it under the lock lets just one passing line report it.
        heldBack = std::exchange(m_heldBackSinceLast, 0);
    }
    if (heldBack > 0)
        writeLine(QStringLiteral("(%1 lines like the next were not written: too many at once)").arg(heldBack));
    writeLine(message());
}

quint64 FNLogRateLimiter::heldBackCount() const
{
    std::lock_guard lock(m_mutex);
    return m_heldBack;
}
