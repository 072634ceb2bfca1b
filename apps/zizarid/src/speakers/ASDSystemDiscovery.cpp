/// The speaker collection's records and browsers on the system's DNS-SD daemon (platform/dnssd).
#include "speakers/ASDNetService.h"

#include "dnssd/NetService.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNNetServiceBrowser.h"

#include <QHash>

namespace {

// An empty text comes out as a lone ".", so domain() deals with an empty domain before calling
// this. "_http._tcp" becomes "_http._tcp.", and a text already ending in a dot is unchanged.
QString withTrailingDot(const QString &text)
{
    return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

// Adapts a NetService to ASDNetService: reads and commands go straight to the shared service, and
// its callbacks return through the private delegate base, passed on with this record as the
// sender.
class SystemNetService final : public ASDNetService, private NetServiceDelegate
{
public:
    explicit SystemNetService(std::shared_ptr<NetService> service) : m_service(std::move(service)) {}
    ~SystemNetService() override
    {
        // The service is shared and can outlive this record, so its pointer back is cleared here;
        // the test leaves alone a delegate installed by someone else since.
        if (m_service->delegate() == this)
            m_service->setDelegate(nullptr);
    }

    QString type() const override { return withTrailingDot(m_service->type()); }
    QString name() const override { return m_service->name(); }
    QString domain() const override
    {
        return m_service->domain().isEmpty() ? QStringLiteral("local.") : withTrailingDot(m_service->domain());
    }
    int port() const override { return m_service->port(); }
    QList<QByteArray> addresses() const override { return m_service->addresses(); }
    QByteArray TXTRecordData() const override { return m_service->TXTRecordData(); }

    void setDelegate(ASDNetServiceDelegate *delegate) override
    {
        m_delegate = delegate;
        // Listens to the service just while there is a delegate to tell. The delegate is not
        // owned, so it must be unset before it goes away.
        m_service->setDelegate(delegate ? this : nullptr);
    }
    ASDNetServiceDelegate *delegate() const override { return m_delegate; }
    void resolveWithTimeout(double seconds) override { m_service->resolveWithTimeout(seconds); }
    void stop() override { m_service->stop(); }
    void startMonitoring() override { m_service->startMonitoring(); }
    void stopMonitoring() override { m_service->stopMonitoring(); }

private:
    void netServiceDidResolveAddress(NetService *) override
    {
        if (m_delegate)
            m_delegate->netServiceDidResolveAddress(*this);
    }
    void netServiceDidNotResolve(NetService *, const Error &) override
    {
        if (m_delegate)
            m_delegate->netServiceDidNotResolve(*this);
    }
    // A stop reaches the delegate as the same call as a failed resolve, so the delegate cannot
    // tell the two apart.
    void netServiceDidStop(NetService *) override
    {
        if (m_delegate)
            m_delegate->netServiceDidNotResolve(*this);
    }
    void netServiceDidUpdateTXTRecordData(NetService *, const QByteArray &data) override
    {
        if (m_delegate)
            m_delegate->netServiceDidUpdateTXTRecordData(*this, data);
    }

    std::shared_ptr<NetService> m_service;
    ASDNetServiceDelegate *m_delegate = nullptr;
};

class SystemBrowser final : public ASDNetServiceBrowser
{
public:
    explicit SystemBrowser(const QString &type) : m_browser(type) {}
    ~SystemBrowser() override { stopBrowser(); }

    QString serviceType() const override { return m_browser.serviceType(); }

    void startBrowser(Handler found, Handler removed) override
    {
        // A second start replaces the handlers instead of doubling them. Both observers are in
        // place before the browser starts, so a service found during the start is reported too.
        m_observer.removeAll();
        m_observer.observe(FNNetServiceBrowserDidFindServiceNotificationName, &m_browser,
                           [this, found = std::move(found)](const Notification &notification) {
                               const auto service = FNNetServiceBrowser::serviceFromNotification(notification);
                               if (!service)
                                   return;
                               // A service found twice gets its first record again. The record
                               // holds the service, so the address used as key cannot be reused
                               // while the entry exists.
                               auto &record = m_records[service.get()];
                               if (!record)
                                   record = std::make_shared<SystemNetService>(service);
                               // The handler may call stopBrowser(), which clears the table and
                               // leaves the reference dangling; this copy keeps the record alive
                               // through the call.
                               const ASDNetServiceRef keep = record;
                               found(keep);
                           });
        m_observer.observe(FNNetServiceBrowserDidRemoveServiceNotificationName, &m_browser,
                           [this, removed = std::move(removed)](const Notification &notification) {
                               const auto service = FNNetServiceBrowser::serviceFromNotification(notification);
                               if (!service)
                                   return;
                               // A service without a record gives null here and no removal is
                               // reported. The entry is already gone when the handler runs.
                               const ASDNetServiceRef record = m_records.take(service.get());
                               if (record)
                                   removed(record);
                           });
        m_browser.startBrowser();
    }

    void stopBrowser() override
    {
        // Observers go first so that nothing posted by the stop reaches the handlers; the records
        // are then dropped without removal calls.
        m_observer.removeAll();
        m_browser.stopBrowser();
        m_records.clear();
    }

private:
    FNNetServiceBrowser m_browser;
    NotificationObserver m_observer;
    // The same record object for a find and its removal.
    QHash<const NetService *, ASDNetServiceRef> m_records;
};

class SystemDiscovery final : public ASDServiceDiscovery
{
public:
    std::unique_ptr<ASDNetServiceBrowser> browserForServiceType(const QString &type) override
    {
        return std::make_unique<SystemBrowser>(type);
    }
};

} // namespace

std::shared_ptr<ASDServiceDiscovery> ASDServiceDiscovery::systemDiscovery()
{
    return std::make_shared<SystemDiscovery>();
}
