#pragma once
/// Browses one DNS-SD service type in a domain and reports each service as it comes and goes.
/// The meta-type "_services._dns-sd._udp." lists the service types instead: each one arrives as a
/// record named by the type's first label whose type is the rest with the domain ("_raop" of type
/// "_tcp.local.", domain ".").
///
/// A record found on several interfaces is reported once, and removed when it is gone from all of
/// them; the same record object is passed to the find and to the removal. Runs on the thread that
/// starts the search. When the daemon restarts, browsing resumes by itself: records seen again are
/// not reported a second time, and records that did not come back are reported removed a few seconds later.

#include "dnssd/NetService.h"

#include <QList>
#include <QString>

#include <memory>

class NetServiceBrowser;

class NetServiceBrowserDelegate
{
public:
    virtual ~NetServiceBrowserDelegate() = default;
    virtual void netServiceBrowserWillSearch(NetServiceBrowser *browser) {}
    /// Avahi cannot tell when a burst ends, so `moreComing` is always false.
    virtual void netServiceBrowserDidFindService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                                 bool moreComing) {}
    virtual void netServiceBrowserDidRemoveService(NetServiceBrowser *browser,
                                                   const std::shared_ptr<NetService> &service, bool moreComing) {}
    virtual void netServiceBrowserDidNotSearch(NetServiceBrowser *browser, const Error &error) {}
    virtual void netServiceBrowserDidStopSearch(NetServiceBrowser *browser) {}
};

class NetServiceBrowser
{
public:
    /// The meta-query that lists the service types in a domain.
    static const QString ServiceTypesQuery;

    NetServiceBrowser();
    ~NetServiceBrowser();
    NetServiceBrowser(const NetServiceBrowser &) = delete;
    NetServiceBrowser &operator=(const NetServiceBrowser &) = delete;

    NetServiceBrowserDelegate *delegate() const;
    /// Not owned; may be cleared at any time, also from inside a delegate call.
    void setDelegate(NetServiceBrowserDelegate *delegate);

    /// Type such as "_raop._tcp."; domain "local." or empty for the default.
    void searchForServicesOfType(const QString &type, const QString &domain);
    /// Ends the search; the records found are forgotten without being reported removed.
    void stop();
    bool isSearching() const;

    /// The records found and not removed, in the order found.
    QList<std::shared_ptr<NetService>> services() const;

private:
    class Impl;
    std::unique_ptr<Impl> d;
};
