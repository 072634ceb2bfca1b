#pragma once
/// The browser model: browses the service types of "local." ("_services._dns-sd._udp.") and,
/// for each type found, the services of that type, kept per type sorted by name and each wrapped
/// in a started `NPNetService`. Every change is posted at once (see Zuruvur.h). A search that
/// fails asks the user whether to search again. Main thread only.

#include "zuruvur/NPNetService.h"
#include "dnssd/NetServiceBrowser.h"

#include <QList>
#include <QString>

#include <map>
#include <memory>

class NPNetServiceBrowserDelegate : public NetServiceBrowserDelegate
{
public:
    NPNetServiceBrowserDelegate();
    ~NPNetServiceBrowserDelegate() override;
    NPNetServiceBrowserDelegate(const NPNetServiceBrowserDelegate &) = delete;
    NPNetServiceBrowserDelegate &operator=(const NPNetServiceBrowserDelegate &) = delete;

    void start();
    /// Stops every browser and service and forgets them.
    void stop();

    /// The services of a type in display order; nullptr for a type not found.
    const QList<std::shared_ptr<NPNetService>> *servicesForType(const QString &type) const;
    /// The type a meta-browse result stands for ("_raop" of type "_tcp.local." → "_raop._tcp.").
    static QString serviceTypeFromNetService(const NetService &service);
    /// The meta-browser, and the browser of a type found (nullptr for another type).
    NetServiceBrowser *servicesBrowser() const { return m_servicesBrowser.get(); }
    NetServiceBrowser *serviceBrowserForType(const QString &type) const;

    void netServiceBrowserWillSearch(NetServiceBrowser *browser) override;
    void netServiceBrowserDidFindService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                         bool moreComing) override;
    void netServiceBrowserDidRemoveService(NetServiceBrowser *browser, const std::shared_ptr<NetService> &service,
                                           bool moreComing) override;
    void netServiceBrowserDidNotSearch(NetServiceBrowser *browser, const Error &error) override;
    void netServiceBrowserDidStopSearch(NetServiceBrowser *browser) override;

private:
    /// The type a type browser was made for; empty for the meta-browser and strangers.
    QString typeOfBrowser(const NetServiceBrowser *browser) const;
    void didFindServiceType(const std::shared_ptr<NetService> &service);
    void didRemoveServiceType(const std::shared_ptr<NetService> &service);
    void askToSearchAgain(NetServiceBrowser *browser, const QString &type, const Error &error);

    std::unique_ptr<NetServiceBrowser> m_servicesBrowser;
    std::map<QString, std::unique_ptr<NetServiceBrowser>> m_serviceBrowsersByType;
    std::map<QString, QList<std::shared_ptr<NPNetService>>> m_servicesByType;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
