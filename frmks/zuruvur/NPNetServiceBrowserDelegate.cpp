/*
 * Keeps a two-level picture of local Bonjour browsing: a meta-browser reports service types, and
 * each type reported gets a browser and a list of services of its own, held in two maps under the
 * same type string. The browsers share this one delegate, so a find, a removal or a failure first
 * asks whether its sender is the meta-browser and otherwise looks up the type by the browser's
 * address. Maps and lists are changed before the notification goes out, so an observer calling
 * `servicesForType` sees the new state. Failed searches come back through a queued call guarded by
 * `m_alive`.
 */
#include "zuruvur/NPNetServiceBrowserDelegate.h"

#include "zuruvur/NPAlert.h"
#include "zuruvur/NPServiceText.h"
#include "zuruvur/Zuruvur.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>

namespace {

const QString kDomain = QStringLiteral("local.");

QString describeBrowser(const NetServiceBrowser *browser)
{
    return QStringLiteral("<NetServiceBrowser %1>").arg(quintptr(browser), 0, 16);
}

// A null `type` leaves the user info empty, as for a change of services; the two posts about types
// carry the type string under its key.
void post(const QString &name, void *object, const QString &type = {})
{
    QVariantMap userInfo;
    if (!type.isNull())
        userInfo.insert(NPNetServiceBrowserDelegateServiceTypeUserInfoKey, type);
    NotificationCenter::defaultCenter().postNotification(name, object, userInfo);
}

} // namespace

NPNetServiceBrowserDelegate::NPNetServiceBrowserDelegate() : m_servicesBrowser(std::make_unique<NetServiceBrowser>())
{
}

// The flag is cleared first, so an alert that is queued or still up can tell that this object has
// gone and leaves its members alone.
NPNetServiceBrowserDelegate::~NPNetServiceBrowserDelegate()
{
    *m_alive = false;
    stop();
}

void NPNetServiceBrowserDelegate::start()
{
    m_servicesBrowser->setDelegate(this);
    m_servicesBrowser->searchForServicesOfType(NetServiceBrowser::ServiceTypesQuery, kDomain);
}

// Delegates are dropped before each stop, so nothing a browser reports while stopping can come
// back here and change the maps under the loops. The meta-browser object is kept, which lets
// `start` be called again.
void NPNetServiceBrowserDelegate::stop()
{
    m_servicesBrowser->setDelegate(nullptr);
    m_servicesBrowser->stop();
    for (auto &[type, browser] : m_serviceBrowsersByType) {
        browser->setDelegate(nullptr);
        browser->stop();
    }
    for (auto &[type, services] : m_servicesByType) {
        for (const auto &service : services)
            service->stop();
        services.clear();
    }
    m_serviceBrowsersByType.clear();
    m_servicesByType.clear();
}

// The pointer leads straight into the map: it holds until the type is removed or `stop` runs, and
// later finds change the list behind it. A type found without services so far gives an empty list,
// not nullptr.
const QList<std::shared_ptr<NPNetService>> *NPNetServiceBrowserDelegate::servicesForType(const QString &type) const
{
    const auto it = m_servicesByType.find(type);
    return it == m_servicesByType.end() ? nullptr : &it->second;
}

QString NPNetServiceBrowserDelegate::serviceTypeFromNetService(const NetService &service)
{
    return NPServiceTypeFromNameAndType(service.name(), service.type());
}

NetServiceBrowser *NPNetServiceBrowserDelegate::serviceBrowserForType(const QString &type) const
{
    const auto it = m_serviceBrowsersByType.find(type);
    return it == m_serviceBrowsersByType.end() ? nullptr : it->second.get();
}

// The null string for no match can't be mistaken for a real type, since
// `NPServiceTypeFromNameAndType` puts at least a dot into each of those.
QString NPNetServiceBrowserDelegate::typeOfBrowser(const NetServiceBrowser *browser) const
{
    for (const auto &[type, b] : m_serviceBrowsersByType)
        if (b.get() == browser)
            return type;
    return {};
}

void NPNetServiceBrowserDelegate::netServiceBrowserWillSearch(NetServiceBrowser *browser)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s", __func__, qPrintable(describeBrowser(browser)));
}

void NPNetServiceBrowserDelegate::netServiceBrowserDidFindService(NetServiceBrowser *browser,
                                                                  const std::shared_ptr<NetService> &service,
                                                                  bool moreComing)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s %s %i", __func__, qPrintable(describeBrowser(browser)),
                 qPrintable(NPServiceDescription(*service)), int(moreComing));
    if (browser == m_servicesBrowser.get()) {
        didFindServiceType(service);
        return;
    }
    const QString type = typeOfBrowser(browser);
    const auto it = m_servicesByType.find(type);
    // A browser that is no longer in the map has no type, so a late find from it is dropped.
    if (type.isEmpty() || it == m_servicesByType.end())
        return;
    QList<std::shared_ptr<NPNetService>> &services = it->second;
    // Wrappers are made here, so a known service is recognised by the `NetService` inside, using
    // `isEqual`. A second wrapper would give the service a second row.
    if (std::any_of(services.begin(), services.end(),
                    [&](const auto &known) { return known->netService()->isEqual(*service); })) {
        FNLogError(QStringLiteral("Trying to add service that already exists: %1").arg(NPServiceDescription(*service)));
        return;
    }
    auto wrapper = std::make_shared<NPNetService>(service);
    services.append(wrapper);
    // Case is ignored, so "den" comes before "Office"; names differing only in case stay in the
    // order they were found.
    std::stable_sort(services.begin(), services.end(), [](const auto &a, const auto &b) {
        return a->serviceName().compare(b->serviceName(), Qt::CaseInsensitive) < 0;
    });
    post(NPNetServiceBrowserDelegateServicesDidChangeNotification, this);
    // Started after the post, so observers have the service in their lists before it can report a
    // resolve or a TXT record.
    wrapper->start();
}

// The result is not a service to list: its name and type are joined into the type to browse for
// next.
void NPNetServiceBrowserDelegate::didFindServiceType(const std::shared_ptr<NetService> &service)
{
    const QString type = serviceTypeFromNetService(*service);
    if (m_serviceBrowsersByType.count(type)) {
        FNLogError(QStringLiteral("Trying to add type that already exists: %1").arg(type));
        return;
    }
    NetServiceBrowser *browser =
        m_serviceBrowsersByType.emplace(type, std::make_unique<NetServiceBrowser>()).first->second.get();
    // Creates the empty list. It has to exist before the post, as an observer may ask for it at
    // once, and before the search, as finds for a type without a list are dropped.
    m_servicesByType[type];
    post(NPNetServiceBrowserDelegateDidAddServiceTypeNotification, this, type);
    browser->setDelegate(this);
    browser->searchForServicesOfType(type, kDomain);
}

void NPNetServiceBrowserDelegate::netServiceBrowserDidRemoveService(NetServiceBrowser *browser,
                                                                    const std::shared_ptr<NetService> &service,
                                                                    bool moreComing)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s %s %i", __func__, qPrintable(describeBrowser(browser)),
                 qPrintable(NPServiceDescription(*service)), int(moreComing));
    if (browser == m_servicesBrowser.get()) {
        didRemoveServiceType(service);
        return;
    }
    const auto it = m_servicesByType.find(typeOfBrowser(browser));
    if (it == m_servicesByType.end())
        return;
    QList<std::shared_ptr<NPNetService>> &services = it->second;
    const auto found = std::find_if(services.begin(), services.end(),
                                    [&](const auto &known) { return known->netService()->isEqual(*service); });
    if (found == services.end())
        return;
    // A copy, not a reference: it keeps the wrapper alive past the erase, until the observers have
    // been told.
    const std::shared_ptr<NPNetService> gone = *found;
    gone->stop();
    services.erase(found);
    post(NPNetServiceBrowserDelegateServicesDidChangeNotification, this);
}

void NPNetServiceBrowserDelegate::didRemoveServiceType(const std::shared_ptr<NetService> &service)
{
    const QString type = serviceTypeFromNetService(*service);
    // A type that was never added, or has already gone, is ignored without a post.
    const auto browser = m_serviceBrowsersByType.find(type);
    if (browser == m_serviceBrowsersByType.end())
        return;
    browser->second->setDelegate(nullptr);
    browser->second->stop();
    m_serviceBrowsersByType.erase(browser);
    // The type's services go with it, without a post about the services. Both map entries are gone
    // before the removal is posted, so an observer then gets nullptr for the type.
    if (const auto services = m_servicesByType.find(type); services != m_servicesByType.end()) {
        for (const auto &wrapper : services->second)
            wrapper->stop();
        m_servicesByType.erase(services);
    }
    post(NPNetServiceBrowserDelegateDidRemoveServiceTypeNotification, this, type);
}

void NPNetServiceBrowserDelegate::netServiceBrowserDidNotSearch(NetServiceBrowser *browser, const Error &error)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s %s", __func__, qPrintable(describeBrowser(browser)),
                 qPrintable(error.debugDescription()));
    // Worked out now, because the type may have been removed by the time the queued call runs. The
    // meta-browser is not in the map, so its query string is supplied here.
    const QString type =
        browser == m_servicesBrowser.get() ? NetServiceBrowser::ServiceTypesQuery : typeOfBrowser(browser);
    // Asked once the platform's callback has returned: the alert runs an event loop of its own.
    const std::weak_ptr<bool> alive = m_alive;
    // `this` is captured as a plain pointer, so the flag is tested before it is used: the weak
    // pointer has expired, or the flag is false, once destruction has begun.
    QTimer::singleShot(0, QCoreApplication::instance(), [this, alive, browser, type, error] {
        if (const auto a = alive.lock(); a && *a)
            askToSearchAgain(browser, type, error);
    });
}

void NPNetServiceBrowserDelegate::askToSearchAgain(NetServiceBrowser *browser, const QString &type,
                                                   const Error &error)
{
    const NPAlert alert{QStringLiteral("Net Service Browser Did Not Search"),
                        QStringLiteral("The browser could not search for net services of type '%1'.\n\nClick the "
                                       "Search button to try again.\n\nError: %2")
                            .arg(type, NPErrorDictionaryDescription(error.code())),
                        {QStringLiteral("Search"), QStringLiteral("Cancel")}};
    // Held locally, since `m_alive` itself can't be read if the object is destroyed from within
    // the alert's event loop.
    const std::weak_ptr<bool> alive = m_alive;
    const int answer = NPRunAlert(alert);
    const auto a = alive.lock();
    if (!a || !*a)
        return;
    // The browser may have gone while the alert was up (its type removed, the model stopped).
    const bool stillOurs = browser == m_servicesBrowser.get() || !typeOfBrowser(browser).isEmpty();
    if (!stillOurs)
        return;
    // Answer 0 is the first button, "Search", and repeats the search with the same type and
    // domain. Any other answer leaves the browser in place without a delegate, so it reports
    // nothing more here.
    if (answer == 0)
        browser->searchForServicesOfType(type, kDomain);
    else
        browser->setDelegate(nullptr);
}

void NPNetServiceBrowserDelegate::netServiceBrowserDidStopSearch(NetServiceBrowser *browser)
{
    FN_DEBUG_LOG(NPBonjourChannel, "%s %s", __func__, qPrintable(describeBrowser(browser)));
}
