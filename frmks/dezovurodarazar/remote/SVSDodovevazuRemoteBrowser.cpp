/*
 * Turns Bonjour finds into connection clients: each found service is held in _resolvingServices
 * while it resolves, then moves to _connections together with the client made for it. Calls from
 * the NetServiceBrowser add and remove services, and calls from the NetService itself end the
 * resolving, by success or failure. Both lists hold shared pointers, so a service stays alive
 * between the asynchronous steps. The lists are changed before the delegate is told, so it may
 * call back into the browser.
 */
#include "dezovurodarazar/remote/SVSDodovevazuRemoteBrowser.h"

#include "virirez/FNDebugCenter.h"
#include "virirez/FNNetwork.h"

#include <QStringList>

#include <algorithm>

namespace {

// Log text only: two addresses give "(a, b)", none gives "()".
QString addressesText(const NetService &service)
{
    QStringList texts;
    for (const QByteArray &address : service.addresses())
        texts << FNStringForIPAddress(address);
    return QLatin1Char('(') + texts.join(QStringLiteral(", ")) + QLatin1Char(')');
}

} // namespace

const QString SVSDodovevazuRemoteBrowser::kServiceType = QStringLiteral("_dodovevazurem._tcp.");

SVSDodovevazuRemoteBrowser::SVSDodovevazuRemoteBrowser(SVSDodovevazuRemoteBrowserDelegate *delegate)
    : _delegate(delegate), _browser(std::make_unique<NetServiceBrowser>())
{
    // The delegate goes in before the search starts, so the first callbacks are not missed.
    _browser->setDelegate(this);
    resumeSearch();
}

SVSDodovevazuRemoteBrowser::~SVSDodovevazuRemoteBrowser()
{
    // Delegates are cleared before stopping, so that nothing calls back into an object being
    // destroyed.
    _browser->setDelegate(nullptr);
    _browser->stop();
    for (const auto &service : _resolvingServices) {
        service->setDelegate(nullptr);
        service->stop();
    }
}

QList<std::shared_ptr<SVSDodovevazuRemoteConnectionClient>> SVSDodovevazuRemoteBrowser::connections() const
{
    QList<std::shared_ptr<SVSDodovevazuRemoteConnectionClient>> list;
    for (const Entry &entry : _connections)
        list.append(entry.connection);
    // Names compare by code unit, so case counts: "Zoe" comes before "anna". Clients with equal
    // names keep the order they were found in.
    std::stable_sort(list.begin(), list.end(), [](const auto &a, const auto &b) { return a->name() < b->name(); });
    return list;
}

void SVSDodovevazuRemoteBrowser::stopSearch()
{
    // Ends only the search: services already resolving may still finish and become clients.
    _browser->stop();
}

void SVSDodovevazuRemoteBrowser::resumeSearch()
{
    _browser->searchForServicesOfType(kServiceType, QStringLiteral("local."));
}

void SVSDodovevazuRemoteBrowser::clearConnectionCache()
{
    // The delegate is not told. A service found again after this gets a new client.
    _connections.clear();
}

void SVSDodovevazuRemoteBrowser::forgetConnection(const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> &connection)
{
    // A later removal of this client's service finds no entry, so the delegate hears nothing of
    // it.
    std::erase_if(_connections, [&](const Entry &entry) { return entry.connection == connection; });
}

std::vector<SVSDodovevazuRemoteBrowser::Entry>::iterator SVSDodovevazuRemoteBrowser::findConnection(const NetService &service)
{
    // Compares by isEqual, not by pointer, because the same service can come as another NetService
    // object.
    return std::find_if(_connections.begin(), _connections.end(),
                        [&](const Entry &entry) { return entry.service->isEqual(service); });
}

void SVSDodovevazuRemoteBrowser::netServiceBrowserWillSearch(NetServiceBrowser *)
{
    FN_DEBUG_LOG(FNApplicationChannel, "remote browser: started searching for %s", qUtf8Printable(kServiceType));
}

void SVSDodovevazuRemoteBrowser::netServiceBrowserDidStopSearch(NetServiceBrowser *)
{
    FN_DEBUG_LOG(FNApplicationChannel, "remote browser: stopped searching for %s", qUtf8Printable(kServiceType));
}

void SVSDodovevazuRemoteBrowser::netServiceBrowserDidFindService(NetServiceBrowser *,
                                                                 const std::shared_ptr<NetService> &service, bool)
{
    FN_DEBUG_LOG(FNApplicationChannel, "found: %s domain: %s delegate: %s %p", qUtf8Printable(service->name()),
                 qUtf8Printable(service->domain()), "SVSDodovevazuRemoteBrowser", static_cast<void *>(this));
    // The same object is not resolved twice. Equal services in different objects do both resolve;
    // the second is dropped in netServiceDidResolveAddress.
    if (std::any_of(_resolvingServices.begin(), _resolvingServices.end(),
                    [&](const auto &resolving) { return resolving.get() == service.get(); }))
        return;
    service->setDelegate(this);
    _resolvingServices.push_back(service);
    service->resolveWithTimeout(kResolveTimeout);
}

void SVSDodovevazuRemoteBrowser::netServiceDidResolveAddress(NetService *service)
{
    FN_DEBUG_LOG(FNApplicationChannel, "resolved: %s domain: %s delegate: %s hostName: %s addresses: %s port: %li %p",
                 qUtf8Printable(service->name()), qUtf8Printable(service->domain()), "SVSDodovevazuRemoteBrowser",
                 qUtf8Printable(service->hostName()), qUtf8Printable(addressesText(*service)), long(service->port()),
                 static_cast<void *>(this));
    const auto it = std::find_if(_resolvingServices.begin(), _resolvingServices.end(),
                                 [&](const auto &resolving) { return resolving.get() == service; });
    if (it == _resolvingServices.end())
        return;
    // A copy of the pointer, since stopResolving erases the element `it` points to.
    const std::shared_ptr<NetService> resolved = *it;
    // Done resolving before the client takes the service over (it watches its TXT record).
    stopResolving(service);
    if (findConnection(*resolved) != _connections.end())
        return;
    auto connection = std::make_shared<SVSDodovevazuRemoteConnectionClient>(resolved);
    _connections.push_back({resolved, connection});
    if (_delegate)
        _delegate->remoteBrowserDidFindNewConnection(this, connection);
}

void SVSDodovevazuRemoteBrowser::netServiceDidNotResolve(NetService *service, const Error &error)
{
    FN_DEBUG_LOG(FNApplicationChannel, "did not resolve: %s code: %lld domain: %s", qUtf8Printable(service->name()),
                 static_cast<long long>(error.code()), qUtf8Printable(error.domain()));
    stopResolving(service);
}

void SVSDodovevazuRemoteBrowser::stopResolving(NetService *service)
{
    // Does nothing for a service that is not resolving, so callers need not check first.
    const auto it = std::find_if(_resolvingServices.begin(), _resolvingServices.end(),
                                 [&](const auto &resolving) { return resolving.get() == service; });
    if (it == _resolvingServices.end())
        return;
    // The list may hold the last reference, and the service is still needed after the erase.
    const std::shared_ptr<NetService> keep = *it;
    _resolvingServices.erase(it);
    keep->setDelegate(nullptr);
    keep->stop();
}

void SVSDodovevazuRemoteBrowser::netServiceBrowserDidRemoveService(NetServiceBrowser *,
                                                                   const std::shared_ptr<NetService> &service, bool)
{
    FN_DEBUG_LOG(FNApplicationChannel, "removed: %s", qUtf8Printable(service->name()));
    // The service may go away while it still resolves; then it has no entry yet and the delegate
    // never heard of it.
    stopResolving(service.get());
    const auto it = findConnection(*service);
    if (it == _connections.end())
        return;
    // Keeps the client alive past the erase, for the delegate call.
    const std::shared_ptr<SVSDodovevazuRemoteConnectionClient> connection = it->connection;
    _connections.erase(it);
    if (_delegate)
        _delegate->remoteBrowserConnectionDidDisappear(this, connection);
}
