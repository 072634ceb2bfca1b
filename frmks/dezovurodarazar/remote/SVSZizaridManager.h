#pragma once
/// The senders on the network: browses their "_dodovevazurem._tcp." services, watches each one's
/// TXT record (now-playing summary, instance identifier), remembers which ones failed or closed,
/// and owns the remote-control client of the one the user selected.
///
/// A sender whose link closed (or could not be made) is left out of the list until the network
/// says something new about it, or, while its record stays, until a back-off of 1 s, doubling to
/// at most 30 s, has passed: a sender that started again a moment after it was tried, under a
/// record the network never said it had replaced, is then still found.
///
/// Main thread only.

#include "dezovurodarazar/remote/CWRClient.h"
#include "dezovurodarazar/remote/SVSMetadata.h"
#include "dnssd/NetService.h"
#include "foundation/NotificationCenter.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class FNNetServiceBrowser;
class QTimer;

inline const QString SVSZizaridManagerZizaridsDidChangeNotification =
    QStringLiteral("SVSZizaridManagerZizaridsDidChangeNotification");
inline const QString SVSZizaridManagerCurrentZizaridDidCloseNotification =
    QStringLiteral("SVSZizaridManagerCurrentZizaridDidCloseNotification");
inline const QString SVSZizaridManagerErrorUserInfoKey = QStringLiteral("SVSZizaridManagerErrorUserInfoKey");

/// The service type senders publish their remote-control service under.
inline const QString SVSZizaridServiceType = QStringLiteral("_dodovevazurem._tcp.");

class SVSZizaridManager : private NetServiceDelegate
{
public:
    /// The application's one manager, made on first use.
    static SVSZizaridManager &sharedManager();

    SVSZizaridManager();
    ~SVSZizaridManager() override;
    SVSZizaridManager(const SVSZizaridManager &) = delete;
    SVSZizaridManager &operator=(const SVSZizaridManager &) = delete;

    /// Starts browsing (once).
    void start();
    /// Stops browsing and watching, closes and drops the current client, forgets the closed ones.
    void stop();
    bool isStarted() const { return m_isStarted; }

    /// The senders found, and the current one's when the browser lost it; closed ones only when
    /// asked. Sorted by name, ignoring case.
    QList<std::shared_ptr<NetService>> zizaridsIncludingClosed(bool includingClosed) const;
    std::shared_ptr<NetService> zizaridWithName(const QString &name) const;
    std::shared_ptr<NetService> zizaridWithClientInstanceID(const QString &instanceIdentifier) const;
    /// What the sender's TXT record says is playing; none without a readable record.
    std::optional<SVSMetadata> metadataForZizarid(const std::shared_ptr<NetService> &service) const;

    CWRClient *currentZizarid() const { return m_currentZizarid.get(); }
    /// Selects a found sender (connecting a client to it) or, with none, disconnects. False for a
    /// sender that is not found, for the current one, and when connecting fails at once.
    bool selectZizarid(const std::shared_ptr<NetService> &service);

    /// The time-out scheduler the clients it makes get (tests put a clock of their own here).
    void setClientTimerScheduler(CWRClient::TimerScheduler scheduler) { m_clientTimerScheduler = std::move(scheduler); }

private:
    void browserDidFindService(const Notification &notification);
    void browserDidRemoveService(const Notification &notification);
    void netServiceDidUpdateTXTRecordData(NetService *service, const QByteArray &data) override;
    void recordInstanceIdentifier(NetService *service);
    void disconnectCurrentZizarid();
    void currentZizaridDidClose(const Notification &notification);
    /// Lets the current client go and tells of its close (with the error, when there is one).
    void dropCurrentZizarid(const QVariant &error);
    bool isListed(const NetService &service) const;
    bool isClosed(const NetService &service) const;
    void removeFromClosed(const NetService &service);
    void postZizaridsDidChange();
    void tryAgainLater(const std::shared_ptr<NetService> &service);
    void tryAgainDueZizarids();
    void startRetryTimer();

    std::unique_ptr<FNNetServiceBrowser> m_browser;
    /// The services found, in the order found.
    QList<std::shared_ptr<NetService>> m_services;
    QList<std::shared_ptr<NetService>> m_closedZizarids;
    std::unique_ptr<CWRClient> m_currentZizarid;
    QHash<QString, QString> m_instanceIdentifiers;
    bool m_isStarted = false;
    NotificationObserver m_browserObservations;
    NotificationObserver m_clientObservations;
    CWRClient::TimerScheduler m_clientTimerScheduler;
    /// Senders that could not be reached, by name: how often in a row, and when they are tried again.
    struct Retry
    {
        int failures = 0;
        qint64 dueMs = 0;
    };
    QHash<QString, Retry> m_retries;
    qint64 m_linkedAtMs = 0;
    std::unique_ptr<QTimer> m_retryTimer;
};
