/*
 * Keeps logind's sleep and idle inhibitors in step with what a delegate answers. Each inhibitor is
 * a file descriptor: holding it open holds the lock, closing it lets go. want and release record
 * the wish, request turns a wish into an asynchronous Inhibit call, and the reply is checked
 * against the wish as it stands by then. Bus signals and two timers drive it all, and m_running
 * gates every path, so nothing is taken up after stopSleepNotifications.
 */
#include "virirez/FNSleepManager.h"

#include "virirez/FNLogError.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QPointer>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

QString inhibitorOwner()
{
    const QString name = QCoreApplication::applicationName();
    return name.isEmpty() ? QStringLiteral("Zizarid") : name;
}

} // namespace

FNSleepManager::FNSleepManager(FNSleepManagerDelegate *delegate)
    : m_delegate(delegate)
    , m_forceSleepTimer(new QTimer(this))
    , m_idleTimer(new QTimer(this))
{
    m_sleepDelay = {QStringLiteral("sleep"), QStringLiteral("Disconnecting from speakers before sleep"),
                    QStringLiteral("delay")};
    m_idleRefusal = {QStringLiteral("idle"), QStringLiteral("Sending audio to speakers"), QStringLiteral("block")};

    m_forceSleepTimer->setSingleShot(true);
    m_forceSleepTimer->setInterval(ForceSleepTimeout);
    connect(m_forceSleepTimer, &QTimer::timeout, this, &FNSleepManager::forceSleepTimedOut);
    m_idleTimer->setInterval(DefaultIdleCheckInterval);
    connect(m_idleTimer, &QTimer::timeout, this, &FNSleepManager::checkIdleSleep);

    QDBusConnection bus = QDBusConnection::systemBus();
    m_logindWatcher = new QDBusServiceWatcher(kLogindService, bus,
                                              QDBusServiceWatcher::WatchForRegistration
                                                  | QDBusServiceWatcher::WatchForUnregistration,
                                              this);
    connect(m_logindWatcher, &QDBusServiceWatcher::serviceRegistered, this, &FNSleepManager::logindAppeared);
    connect(m_logindWatcher, &QDBusServiceWatcher::serviceUnregistered, this, &FNSleepManager::logindVanished);
    if (!bus.connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                     SLOT(prepareForSleep(bool))))
        FNLogError(QStringLiteral("Sleep and wake will not be noticed: %1").arg(bus.lastError().message()));

    want(m_sleepDelay);
    m_idleTimer->start();
}

FNSleepManager::~FNSleepManager()
{
    // Closes the held descriptors, which plain int members would not do by themselves. After an
    // earlier explicit stop this does nothing.
    stopSleepNotifications();
}

void FNSleepManager::stopSleepNotifications()
{
    if (!m_running)
        return;
    // Cleared first, so that a reply still on its way finds it false and closes its descriptor
    // instead of storing it.
    m_running = false;
    QDBusConnection::systemBus().disconnect(kLogindService, kLogindPath, kLogindManager,
                                            QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    m_forceSleepTimer->stop();
    m_idleTimer->stop();
    m_pendingForceSleepID.reset();
    release(m_sleepDelay);
    release(m_idleRefusal);
}

void FNSleepManager::allowForceSleepWithNotificationID(long notificationID)
{
    // A late or repeated answer ends here. Idle checks draw from the same counter, so with forced
    // sleep 5 pending and an idle check numbered 6, allowing 6 does not release the delay.
    if (!m_pendingForceSleepID || *m_pendingForceSleepID != notificationID)
        return;
    m_pendingForceSleepID.reset();
    m_forceSleepTimer->stop();
    release(m_sleepDelay);
}

std::chrono::milliseconds FNSleepManager::idleCheckInterval() const
{
    return m_idleTimer->intervalAsDuration();
}

void FNSleepManager::setIdleCheckInterval(std::chrono::milliseconds interval)
{
    // On a running timer the new interval starts counting from now; after a stop it is only
    // stored.
    m_idleTimer->setInterval(interval);
}

void FNSleepManager::prepareForSleep(bool start)
{
    if (!m_running)
        return;
    if (start) {
        const long id = ++m_lastNotificationID;
        // Set before the delegate is asked, so that it may call allowForceSleepWithNotificationID
        // from inside its answer; a YES after that finds no pending id and changes nothing.
        m_pendingForceSleepID = id;
        m_forceSleepTimer->start();
        // The delegate may delete the manager or stop it during the call, so both are checked
        // before any member is used again.
        QPointer<FNSleepManager> guard(this);
        const bool allowed = m_delegate->sleepManager(this, id);
        if (!guard || !m_running)
            return;
        if (allowed)
            allowForceSleepWithNotificationID(id);
        return;
    }
    // Awake again: whatever sleep was pending is over, and the next one must wait for us again.
    m_pendingForceSleepID.reset();
    m_forceSleepTimer->stop();
    // If the delay was never released, its descriptor is still open and request returns without a
    // second call.
    want(m_sleepDelay);
    m_delegate->sleepManagerDidWake(this);
}

void FNSleepManager::forceSleepTimedOut()
{
    if (!m_pendingForceSleepID)
        return;
    FNLogError(QStringLiteral("Sleep goes ahead: no answer for sleep notification %1 within %2 ms")
                   .arg(*m_pendingForceSleepID)
                   .arg(ForceSleepTimeout.count()));
    // With the id cleared, an allowance that arrives after the timeout is ignored.
    m_pendingForceSleepID.reset();
    release(m_sleepDelay);
}

void FNSleepManager::checkIdleSleep()
{
    if (!m_running)
        return;
    bool shouldCancel = false;
    QPointer<FNSleepManager> guard(this);
    const bool allowed = m_delegate->sleepManager(this, ++m_lastNotificationID, &shouldCancel);
    if (!guard || !m_running)
        return;
    // Either form of refusal is enough. Repeating the same answer at each check costs nothing:
    // request returns while a descriptor is held, and release skips a closed one.
    if (!allowed || shouldCancel)
        want(m_idleRefusal);
    else
        release(m_idleRefusal);
}

void FNSleepManager::want(Inhibitor &inhibitor)
{
    inhibitor.wanted = true;
    request(inhibitor);
}

void FNSleepManager::release(Inhibitor &inhibitor)
{
    // Cleared even when no descriptor is held yet, because a call may be in flight; its reply then
    // sees the wish withdrawn.
    inhibitor.wanted = false;
    if (inhibitor.fd >= 0) {
        ::close(inhibitor.fd);
        inhibitor.fd = -1;
    }
}

void FNSleepManager::request(Inhibitor &inhibitor)
{
    // At most one call per inhibitor is under way. A release followed by a want before the reply
    // makes no second call; the first reply serves the renewed wish.
    if (!m_running || !inhibitor.wanted || inhibitor.fd >= 0 || inhibitor.pending)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager,
                                                      QStringLiteral("Inhibit"));
    call << inhibitor.what << inhibitorOwner() << inhibitor.why << inhibitor.mode;
    inhibitor.pending = true;
    // Being a child of the manager, the watcher goes with it, so the captured inhibitor reference
    // cannot be used after the manager is gone.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::systemBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, &inhibitor](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        inhibitor.pending = false;
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError()) {
            // Without logind (yet) there is nothing to hold; it is asked again when it appears.
            if (reply.error().type() != QDBusError::ServiceUnknown && !m_reportedInhibitFailure) {
                FNLogError(QStringLiteral("Cannot take the %1 inhibitor: %2").arg(inhibitor.what, reply.error().message()));
                // One flag serves both inhibitors, so a refusal that recurs at every idle check is
                // logged once in the manager's life.
                m_reportedInhibitFailure = true;
            }
            return;
        }
        // Our own descriptor: the reply's copy closes whenever Qt drops the message.
        const int fd = reply.value().isValid() ? ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
        // The wish may have changed while the call was out; a descriptor kept now would hold an
        // inhibitor that no one releases.
        if (!m_running || !inhibitor.wanted || inhibitor.fd >= 0) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        // This is -1 if the descriptor could not be duplicated, which leaves the inhibitor open to
        // another request.
        inhibitor.fd = fd;
    });
}

void FNSleepManager::logindAppeared()
{
    // request rather than want: only what is still wished for is taken again, so an idle refusal
    // withdrawn meanwhile stays withdrawn.
    request(m_sleepDelay);
    request(m_idleRefusal);
}

void FNSleepManager::logindVanished()
{
    // What we held went with it; keep wanting it for when logind is back.
    for (Inhibitor *inhibitor : {&m_sleepDelay, &m_idleRefusal}) {
        if (inhibitor->fd >= 0) {
            ::close(inhibitor->fd);
            // Without this reset request would take the dead descriptor for a held inhibitor and
            // never ask the new logind.
            inhibitor->fd = -1;
        }
    }
}
