#pragma once
/// Sleep and wake through logind on the system bus.
///
/// While the manager runs it holds a delay inhibitor on "sleep", so that a forced sleep waits for
/// its delegate: on PrepareForSleep(true) the delegate is asked
/// `sleepManager(manager, shouldAllowForceSleepWithNotificationID)`; YES lets the system sleep
/// at once, NO holds it until `allowForceSleepWithNotificationID` with that id, or until
/// `ForceSleepTimeout` has passed (logind itself gives up after 5 s; a hung owner must not keep
/// the computer awake). On PrepareForSleep(false) the delegate hears `sleepManagerDidWake` and
/// the delay is taken again for the next sleep.
///
/// Idle sleep: every `idleCheckInterval` the delegate is asked
/// `sleepManager(manager, shouldAllowIdleSleepWithNotificationID, shouldCancel)`; while it
/// refuses (NO, or the cancel flag set) a "block" inhibitor on "idle" is held.
///
/// A logind that is not there yet, or restarts, is followed: the inhibitors are taken when it
/// appears. Main thread (the manager's thread) only.

#include <QObject>
#include <QString>

#include <chrono>
#include <optional>

class FNSleepManager;
class QDBusServiceWatcher;
class QTimer;

class FNSleepManagerDelegate
{
public:
    virtual ~FNSleepManagerDelegate() = default;
    /// Whether idle sleep may happen now; set `*shouldCancel` to refuse it.
    virtual bool sleepManager(FNSleepManager *manager, long shouldAllowIdleSleepWithNotificationID,
                              bool *shouldCancel) = 0;
    /// Whether a forced sleep may go ahead now; NO promises a later
    /// `allowForceSleepWithNotificationID` with the same id.
    virtual bool sleepManager(FNSleepManager *manager, long shouldAllowForceSleepWithNotificationID) = 0;
    virtual void sleepManagerDidWake(FNSleepManager *manager) = 0;
};

class FNSleepManager : public QObject
{
    Q_OBJECT

public:
    /// How long a forced sleep waits for the delegate's allowance, below logind's own 5 s.
    static constexpr std::chrono::milliseconds ForceSleepTimeout{3000};
    static constexpr std::chrono::milliseconds DefaultIdleCheckInterval{30000};

    /// The delegate is not owned and must outlive the manager (or its stopSleepNotifications).
    explicit FNSleepManager(FNSleepManagerDelegate *delegate);
    ~FNSleepManager() override;

    /// Stops listening and lets go of every inhibitor; the delegate hears nothing more.
    void stopSleepNotifications();
    /// Lets the pending forced sleep go ahead; an id that is not the pending one is ignored.
    void allowForceSleepWithNotificationID(long notificationID);

    std::chrono::milliseconds idleCheckInterval() const;
    void setIdleCheckInterval(std::chrono::milliseconds interval);

private Q_SLOTS:
    void prepareForSleep(bool start);

private:
    struct Inhibitor {
        QString what;
        QString why;
        QString mode;
        int fd = -1;
        bool wanted = false;
        bool pending = false;
    };

    void want(Inhibitor &inhibitor);
    void release(Inhibitor &inhibitor);
    void request(Inhibitor &inhibitor);
    void logindAppeared();
    void logindVanished();
    void checkIdleSleep();
    void forceSleepTimedOut();

    FNSleepManagerDelegate *m_delegate;
    bool m_running = true;
    long m_lastNotificationID = 0;
    std::optional<long> m_pendingForceSleepID;
    Inhibitor m_sleepDelay;
    Inhibitor m_idleRefusal;
    QTimer *m_forceSleepTimer;
    QTimer *m_idleTimer;
    QDBusServiceWatcher *m_logindWatcher;
    bool m_reportedInhibitFailure = false;
};
