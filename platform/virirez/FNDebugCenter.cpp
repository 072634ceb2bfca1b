/*
 * Keeps track of which debug channels are on, answers the check made before each log line, and
 * writes the lines. A channel is on when the "all" flag, the list read from the environment or the
 * switchable list m_active covers it; the first two are set in the constructor. One mutex guards
 * the lists, and the helpers ending in Locked expect the caller to hold it. Changed preferences
 * arrive through setActiveDebuggers, which compares states under the lock and notifies debuggers
 * after releasing it.
 */
#include "virirez/FNDebugCenter.h"

#include "foundation/NotificationCenter.h"
#include "foundation/UserDefaults.h"

#include "virirez/FNDebugger.h"

#include <cstdio>

FNDebugCenter &FNDebugCenter::sharedCenter()
{
    // Never destroyed: threads still running at exit may log.
    static FNDebugCenter *const center = new FNDebugCenter;
    return *center;
}

FNDebugCenter::FNDebugCenter()
{
    const QString setting = qEnvironmentVariable("ZIZARID_DEBUG");
    for (const QString &part : setting.split(',', Qt::SkipEmptyParts)) {
        // Names are trimmed but keep their case, so "Chromecast , ALL" sets m_all and stores
        // "Chromecast"; only the word "all" matches in either case.
        const QString name = part.trimmed();
        if (name.compare("all", Qt::CaseInsensitive) == 0)
            m_all = true;
        else if (!name.isEmpty())
            m_fromEnvironment << name;
    }
    m_any = m_all || !m_fromEnvironment.isEmpty();
}

bool FNDebugCenter::isActiveLocked(const QString &channel) const
{
    return m_all || m_fromEnvironment.contains(channel) || m_active.contains(channel);
}

void FNDebugCenter::updateAnyLocked()
{
    // Must run under the same lock after each change to m_active: a stale false would make
    // isDebuggerActive answer no without looking at the lists.
    m_any = m_all || !m_fromEnvironment.isEmpty() || !m_active.isEmpty();
}

bool FNDebugCenter::isDebuggerActive(const QString &channel) const
{
    // A relaxed read is enough, because the lists themselves are read under the mutex; a thread
    // may just notice a switch slightly late.
    if (!m_any.load(std::memory_order_relaxed))
        return false;
    const int saved = errno;
    std::lock_guard lock(m_mutex);
    const bool active = isActiveLocked(channel);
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
    updateAnyLocked();
}

void FNDebugCenter::setActiveDebuggers(const QStringList &channels)
{
    // The debuggers are told outside the lock: their setActive comes back here.
    QList<std::pair<std::shared_ptr<FNDebugger>, bool>> changed;
    {
        std::lock_guard lock(m_mutex);
        // The states are matched to m_debuggers by index, so the lock is held across both loops.
        // Going from {A, B} to {B, C} tells A false and C true, and B hears nothing.
        QList<bool> before;
        for (const auto &debugger : m_debuggers)
            before << isActiveLocked(debugger->debuggerName());
        m_active.clear();
        for (const QString &c : channels)
            if (!c.isEmpty() && !m_active.contains(c))
                m_active << c;
        updateAnyLocked();
        for (qsizetype i = 0; i < m_debuggers.size(); ++i) {
            const bool now = isActiveLocked(m_debuggers[i]->debuggerName());
            if (now != before[i])
                changed.append({m_debuggers[i], now});
        }
    }
    // The base setActive repeats a change that m_active already holds, and setDebuggerActive adds
    // no duplicate.
    for (const auto &[debugger, active] : changed)
        debugger->setActive(active);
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

void FNDebugCenter::registerDebugger(const std::shared_ptr<FNDebugger> &debugger)
{
    if (!debugger)
        return;
    bool activeNow = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_debuggers.contains(debugger))
            return;
        m_debuggers << debugger;
        activeNow = isActiveLocked(debugger->debuggerName());
    }
    // Called after the lock is released, since setActive locks the same non-recursive mutex again.
    if (activeNow)
        debugger->setActive(true);
}

QList<std::shared_ptr<FNDebugger>> FNDebugCenter::debuggers() const
{
    std::lock_guard lock(m_mutex);
    return m_debuggers;
}

void FNLogDebuggerMessage(const QString &channel, const QString &text)
{
    const int saved = errno;
    // The two-argument arg() replaces both places in one pass, so a "%1" inside the channel name
    // or text stays as it is.
    const QByteArray line = QStringLiteral("[%1] %2\n").arg(channel, text).toUtf8();
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    errno = saved;
}

void FNDebugCenter::followDefaults(UserDefaults &defaults)
{
    auto apply = [this, &defaults] {
        setActiveDebuggers(defaults.stringArrayForKey(FNDebuggersDefaultsKey).value_or(QStringList()));
    };
    // Ends the earlier observation first, so that its callback no longer applies the old defaults.
    stopFollowingDefaults();
    m_defaultsObservation = NotificationCenter::defaultCenter().addObserver(NSUserDefaultsDidChangeNotification, &defaults,
                                               [apply](const Notification &) { apply(); });
    // Reads once after subscribing, so a change made between the two steps is not missed.
    apply();
}

void FNDebugCenter::stopFollowingDefaults()
{
    if (m_defaultsObservation)
        NotificationCenter::defaultCenter().removeObserver(m_defaultsObservation);
    m_defaultsObservation = 0;
}
