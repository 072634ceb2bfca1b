#pragma once
/// Browses one DNS-SD service type in "local." and posts each record as it is found and as it
/// goes, on the default notification centre with the browser as the object and the record (a
/// `std::shared_ptr<NetService>`) under `FNNetServiceBrowserUserInfoKey`. The removal carries the
/// same record object as the find. Runs on the thread that starts it; survives a restart of the
/// DNS-SD daemon (see NetServiceBrowser).

#include "dnssd/NetServiceBrowser.h"
#include "foundation/NotificationCenter.h"

#include <QString>

inline const QString FNNetServiceBrowserDidFindServiceNotificationName =
    QStringLiteral("FNNetServiceBrowserDidFindServiceNotificationName");
inline const QString FNNetServiceBrowserDidRemoveServiceNotificationName =
    QStringLiteral("FNNetServiceBrowserDidRemoveServiceNotificationName");
inline const QString FNNetServiceBrowserUserInfoKey = QStringLiteral("FNNetServiceBrowserUserInfoKey");

class FNNetServiceBrowser : private NetServiceBrowserDelegate
{
public:
    /// A type such as "_raop._tcp.".
    explicit FNNetServiceBrowser(const QString &serviceType);
    ~FNNetServiceBrowser() override;
    FNNetServiceBrowser(const FNNetServiceBrowser &) = delete;
    FNNetServiceBrowser &operator=(const FNNetServiceBrowser &) = delete;

    QString serviceType() const { return m_serviceType; }

    /// Starts browsing; nothing when it already runs.
    void startBrowser();
    /// Stops browsing. The records found are forgotten without removal notifications; a later
    /// start finds them again.
    void stopBrowser();
    bool isBrowsing() const { return m_browser.isSearching(); }

    /// The record a find or removal notification carries.
    static std::shared_ptr<NetService> serviceFromNotification(const Notification &notification);

private:
    void netServiceBrowserDidFindService(NetServiceBrowser *, const std::shared_ptr<NetService> &service,
                                         bool moreComing) override;
    void netServiceBrowserDidRemoveService(NetServiceBrowser *, const std::shared_ptr<NetService> &service,
                                           bool moreComing) override;
    void netServiceBrowserDidNotSearch(NetServiceBrowser *, const Error &error) override;

    QString m_serviceType;
    NetServiceBrowser m_browser;
};
