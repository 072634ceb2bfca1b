#pragma once
/// Named debug channels ("Network Activity", "Vadedeza", "Chromecast", ...). A channel writes only
/// while it is active; callers check `isDebuggerActive` before building a line, so a line costs
/// nothing while its channel is off. Channels are switched on by the environment variable
/// ZIZARID_DEBUG (a comma-separated list of names, or "all"), by `setDebuggerActive`, and by
/// `setActiveDebuggers` (the application hands it the channels stored in its preferences).
/// Lines go to standard error; errors (`FNLogError`) also go to the system log.

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

class FNDebugger;
class UserDefaults;

/// Channels that several parts of the program write to.
inline const QString FNNetworkActivityChannel = QStringLiteral("Network Activity");
inline const QString FNApplicationChannel = QStringLiteral("Application");

/// The preference that holds the names of the active channels (an array of strings).
inline const QString FNDebuggersDefaultsKey = QStringLiteral("FNDebuggers");

class FNDebugCenter
{
public:
    static FNDebugCenter &sharedCenter();

    /// Whether the channel writes. Keeps errno unchanged.
    bool isDebuggerActive(const QString &channel) const;
    /// Switches one channel. Low level: a debugger's own switch is `FNDebugger::setActive`.
    void setDebuggerActive(const QString &channel, bool active);
    /// Replaces the set of active channels (the environment's channels stay active). Each
    /// registered debugger whose state changes is told through its `setActive`.
    void setActiveDebuggers(const QStringList &channels);
    QStringList activeDebuggers() const;

    /// Makes a debugger known (for a list of channels, and so that `setActiveDebuggers` reaches
    /// its `setActive`). A debugger whose channel is already on is told so at once. Registering
    /// the same debugger twice does nothing.
    void registerDebugger(const std::shared_ptr<FNDebugger> &debugger);
    QList<std::shared_ptr<FNDebugger>> debuggers() const;

    /// Takes the active channels from the preference `FNDebuggersDefaultsKey` of `defaults` now and
    /// whenever that preference changes (a wrong-typed value reads as no channel). The defaults
    /// must outlive the following; a later call follows other defaults instead.
    void followDefaults(UserDefaults &defaults);
    void stopFollowingDefaults();

private:
    FNDebugCenter();
    bool isActiveLocked(const QString &channel) const;
    void updateAnyLocked();

    mutable std::mutex m_mutex;
    QStringList m_fromEnvironment;
    QStringList m_active;
    QList<std::shared_ptr<FNDebugger>> m_debuggers;
    quint64 m_defaultsObservation = 0;
    bool m_all = false;
    // Fast path: no channel is on, so no lock is taken.
    std::atomic<bool> m_any{false};
};

/// Writes one line on a channel (to standard error with the channel's name); keeps errno.
void FNLogDebuggerMessage(const QString &channel, const QString &text);

/// Builds and writes a line only while the channel is active; errno is kept across the check and
/// the write, so a caller may log between a failing call and reading errno.
#define FN_DEBUG_LOG(channel, ...)                                                             \
    do {                                                                                       \
        const int fnSavedErrno_ = errno;                                                       \
        if (FNDebugCenter::sharedCenter().isDebuggerActive(channel)) {                         \
            FNLogDebuggerMessage((channel), QString::asprintf(__VA_ARGS__));                   \
        }                                                                                      \
        errno = fnSavedErrno_;                                                                 \
    } while (0)
