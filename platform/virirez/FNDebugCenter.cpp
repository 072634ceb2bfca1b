#include "virirez/FNDebugCenter.h"

#include <cstdio>

FNDebugCenter &FNDebugCenter::sharedCenter()
{
    static FNDebugCenter center;
    return center;
}

FNDebugCenter::FNDebugCenter()
{
    const QString spec = qEnvironmentVariable("ZIZARID_DEBUG");
    for (const QString &part : spec.split(',', Qt::SkipEmptyParts)) {
        const QString name = part.trimmed();
        if (name.compare("all", Qt::CaseInsensitive) == 0)
            m_all = true;
        else if (!name.isEmpty())
            m_fromEnvironment << name;
    }
    m_any = m_all || !m_fromEnvironment.isEmpty();
}

bool FNDebugCenter::isDebuggerActive(const QString &channel) const
{
    if (!m_any.load(std::memory_order_relaxed))
        return false;
    const int saved = errno;
    std::lock_guard lock(m_mutex);
    const bool active = m_all || m_fromEnvironment.contains(channel) || m_active.contains(channel);
    errno = saved;
    return active;
}

void FNDebugCenter::setDebuggerActive(const QString &channel, bool active)
{
    std::lock_guard lock(m_mutex);
    if (active && !m_active.contains(channel))
        m_active << channel;
    else if (!active)
        m_active.removeAll(channel);
    m_any = m_all || !m_fromEnvironment.isEmpty() || !m_active.isEmpty();
}

void FNDebugCenter::setActiveDebuggers(const QStringList &channels)
{
    std::lock_guard lock(m_mutex);
    m_active = channels;
    m_any = m_all || !m_fromEnvironment.isEmpty() || !m_active.isEmpty();
}

QStringList FNDebugCenter::activeDebuggers() const
{
    std::lock_guard lock(m_mutex);
    QStringList all = m_fromEnvironment;
    for (const QString &c : m_active)
        if (!all.contains(c))
            all << c;
    return all;
}

void FNLogDebuggerMessage(const QString &channel, const QString &text)
{
    const int saved = errno;
    const QByteArray line = QStringLiteral("[%1] %2\n").arg(channel, text).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    errno = saved;
}
