/*
 * Turns the DNS-SD records of Cast devices into services and reports their coming and going. The
 * network browser calls the listener, which passes each record to didFind or didRemove; these
 * update the table and queue the delegate's call on the main queue. The public methods reach the
 * shared state through dispatchSync on the shared work loop, so the members need no lock of their
 * own. Set the resolve flag and the delegate before start, since neither is applied to records
 * already found.
 */
#include "Cast/CXCastvaleBrowser.h"

#include "Cast/CXWorkLoop.h"
#include "dnssd/NetServiceBrowser.h"
#include "foundation/DispatchQueue.h"

namespace {
const QString kCastServiceType = QStringLiteral("_googlecast._tcp.");
} // namespace

// Holds its owner as a raw pointer, which stays good because stop, also run by the destructor,
// detaches and destroys the listener first.
class CXCastvaleBrowser::Listener : public NetServiceBrowserDelegate
{
public:
    explicit Listener(CXCastvaleBrowser *owner) : m_owner(owner) {}
    void netServiceBrowserDidFindService(NetServiceBrowser *, const std::shared_ptr<NetService> &service, bool) override
    {
        m_owner->didFind(service);
    }
    void netServiceBrowserDidRemoveService(NetServiceBrowser *, const std::shared_ptr<NetService> &service, bool) override
    {
        m_owner->didRemove(service);
    }

private:
    CXCastvaleBrowser *m_owner;
};

std::shared_ptr<CXCastvaleBrowser> CXCastvaleBrowser::init()
{
    return std::shared_ptr<CXCastvaleBrowser>(new CXCastvaleBrowser);
}

std::shared_ptr<CXCastvaleBrowser> CXCastvaleBrowser::sharedCastvaleBrowser()
{
    // Never destroyed: stopping needs the shared work loop, which may be gone at exit.
    static const std::shared_ptr<CXCastvaleBrowser> *shared = [] {
        auto *browser = new std::shared_ptr<CXCastvaleBrowser>(init());
        (*browser)->setResolve(true);
        (*browser)->start();
        return browser;
    }();
    return *shared;
}

CXCastvaleBrowser::~CXCastvaleBrowser()
{
    stop();
}

std::shared_ptr<CXCastvaleBrowserDelegate> CXCastvaleBrowser::delegate() const
{
    std::shared_ptr<CXCastvaleBrowserDelegate> delegate;
    // The weak pointer is locked on the loop, where setDelegate replaces it; the caller gets a
    // strong reference.
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] { delegate = _delegate.lock(); });
    return delegate;
}

void CXCastvaleBrowser::setDelegate(const std::weak_ptr<CXCastvaleBrowserDelegate> &delegate)
{
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] { _delegate = delegate; });
}

bool CXCastvaleBrowser::resolve() const
{
    bool resolve = false;
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] { resolve = _resolve; });
    return resolve;
}

void CXCastvaleBrowser::setResolve(bool resolve)
{
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] { _resolve = resolve; });
}

void CXCastvaleBrowser::start()
{
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] {
        // A second start keeps the running search and its services.
        if (_browser)
            return;
        // The listener is in place before the search begins, so that no record is reported to
        // nobody.
        m_listener = std::make_unique<Listener>(this);
        _browser = std::make_unique<NetServiceBrowser>();
        _browser->setDelegate(m_listener.get());
        _browser->searchForServicesOfType(kCastServiceType, QStringLiteral("local."));
    });
}

void CXCastvaleBrowser::stop()
{
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] {
        if (!_browser)
            return;
        // The search ends and lets go of the listener before either is destroyed. The delegate is
        // not told of the services dropped here.
        _browser->stop();
        _browser->setDelegate(nullptr);
        _browser.reset();
        m_listener.reset();
        _services.clear();
    });
}

QList<std::shared_ptr<CXCastvaleService>> CXCastvaleBrowser::services() const
{
    QList<std::shared_ptr<CXCastvaleService>> services;
    CXWorkLoop::sharedWorkLoop().dispatchSync([&] { services = _services.values(); });
    return services;
}

void CXCastvaleBrowser::didFind(const std::shared_ptr<NetService> &record)
{
    // The table is keyed by the record's address, so a record reported twice keeps its first
    // service.
    if (_services.contains(record.get()))
        return;
    const std::shared_ptr<CXCastvaleService> service =
        CXCastvaleService::initWithNetService(record->domain(), record->type(), record->name(), record->TXTRecordData());
    _services.insert(record.get(), service);
    if (_resolve)
        service->resolveWithTimeout(0, nullptr);
    // Nobody to tell (the shared browser, as a rule): a block on the main queue would only keep the
    // service, and one still queued when the application ends would release it where the work
    // loop can no longer take its record back.
    if (_delegate.expired())
        return;
    // The queued block owns neither browser nor delegate: if either is gone when the main queue
    // reaches it, the call is dropped. The delegate is the one set when the record was found.
    std::weak_ptr<CXCastvaleBrowser> weak = weak_from_this();
    std::weak_ptr<CXCastvaleBrowserDelegate> delegate = _delegate;
    DispatchQueue::main().async([weak, delegate, service] {
        const auto self = weak.lock();
        if (const auto strong = delegate.lock(); self && strong)
            strong->castvaleBrowserDidFindService(self.get(), service);
    });
}

void CXCastvaleBrowser::didRemove(const std::shared_ptr<NetService> &record)
{
    // take gives null for a record that was never entered, and then there is nothing to report.
    const std::shared_ptr<CXCastvaleService> service = _services.take(record.get());
    if (!service || _delegate.expired())
        return;
    std::weak_ptr<CXCastvaleBrowser> weak = weak_from_this();
    std::weak_ptr<CXCastvaleBrowserDelegate> delegate = _delegate;
    DispatchQueue::main().async([weak, delegate, service] {
        const auto self = weak.lock();
        if (const auto strong = delegate.lock(); self && strong)
            strong->castvaleBrowserDidRemoveService(self.get(), service);
    });
}
