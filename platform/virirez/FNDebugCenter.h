#pragma once
/// Named debug channels ("Network Activity", "Vadedeza", "Chromecast", ...). A channel writes only
/// while it is active; callers check `isDebuggerActive` before building a line, so a line costs
/// nothing while its channel is off. Channels are switched on by the environment variable
/// ZIZARID_DEBUG (a comma-separated list of names, or "all") and by `setDebuggerActive`.

#include <QString>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <unordered_map>

class FNDebugCenter
{
public:
    static FNDebugCenter &sharedCenter();

    /// Whether the channel writes. Keeps errno unchanged.
    bool isDebuggerActive(const QString &channel) const;
    void setDebuggerActive(const QString &channel, bool active);
    /// Replaces the set of active channels (the environment's channels stay active).
    void setActiveDebuggers(const QStringList &channels);
    QStringList activeDebuggers() const;

private:
    FNDebugCenter();
    mutable std::mutex m_mutex;
    QStringList m_fromEnvironment;
    QStringList m_active;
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
