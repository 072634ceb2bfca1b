#pragma once
/// Finds the senders' remote-control services ("_dodovevazurem._tcp.") and makes one connection
/// client for each service once it has resolved; tells its delegate of each new client and of
/// each client whose service went away. Services that compare equal share one client.
///
/// Main thread only.

#include "dezovurodarazar/remote/SVSDodovevazuRemoteConnectionClient.h"
#include "dnssd/NetServiceBrowser.h"

#include <QList>

#include <memory>
#include <vector>

class SVSDodovevazuRemoteBrowser;

class SVSDodovevazuRemoteBrowserDelegate
{
public:
    virtual ~SVSDodovevazuRemoteBrowserDelegate() = default;
    virtual void remoteBrowserDidFindNewConnection(SVSDodovevazuRemoteBrowser *browser,
                                                   const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection) = 0;
    virtual void remoteBrowserConnectionDidDisappear(SVSDodovevazuRemoteBrowser *browser,
                                                     const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection) = 0;
};

class SVSDodovevazuRemoteBrowser : public NetServiceBrowserDelegate, public NetServiceDelegate
{
public:
    static const QString kServiceType;
    /// How long a found service may take to resolve.
    static constexpr double kResolveTimeout = 5.0;

    /// Not retained. Searches at once.
    explicit SVSDodovevazuRemoteBrowser(SVSDodovevazuRemoteBrowserDelegate *delegate);
    ~SVSDodovevazuRemoteBrowser() override;
    SVSDodovevazuRemoteBrowser(const SVSDodovevazuRemoteBrowser &) = delete;
    SVSDodovevazuRemoteBrowser &operator=(const SVSDodovevazuRemoteBrowser &) = delete;

    /// The clients made so far, sorted by name.
    QList<std::shared_ptr<SVSDodovevazuRemoteConnectionClient>> connections() const;
    void stopSearch();
    void resumeSearch();
    void clearConnectionCache();
    void forgetConnection(const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection);

    // NetServiceBrowserDelegate
    void netServiceBrowserWillSearch(NetServiceBrowser *browser) override;
    void netServiceBrowserDidStopSearch(NetServiceBrowser *browser) override;
    void netServiceBrowserDidFindService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                         bool moreComing) override;
    void netServiceBrowserDidRemoveService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                           bool moreComing) override;
    // NetServiceDelegate
    void netServiceDidResolveAddress(NetService *service) override;
    void netServiceDidNotResolve(NetService *service, const Error &error) override;

private:
    struct Entry
    {
        std::shared_ptr<NetService> service;
        std::shared_ptr<SVSDodovevazuRemoteConnectionClient> connection;
    };
    std::vector<Entry>::iterator findConnection(const NetService &service);
    void stopResolving(NetService *service);

    SVSDodovevazuRemoteBrowserDelegate *_delegate;
    std::unique_ptr<NetServiceBrowser> _browser;
    std::vector<std::shared_ptr<NetService>> _resolvingServices;
    std::vector<Entry> _connections;
};
