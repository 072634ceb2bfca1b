/*
 * Browses for DNS-SD services, or for service types, through Avahi, keeps the list of records seen
 * now and tells the delegate when one comes or goes. A search attaches to the current thread's
 * connection and creates its browser once there is a client; both Avahi callbacks feed one shared
 * event handler. Records are kept when the daemon goes away and matched against what it reports on
 * its return, so a restart alone does not remove and find them again. A delegate call may stop the
 * search or destroy the browser, so state is updated before it and checked again where work
 * follows.
 */
#include "dnssd/NetServiceBrowser.h"

#include "dnssd/AvahiConnection.h"
#include "dnssd/AvahiSupport.h"
#include "foundation/Assert.h"

#include <avahi-client/lookup.h>
#include <avahi-common/error.h>

#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <algorithm>

using namespace dnssd::detail;

// Searching for this type lists service types instead of services. The comparison comes after a
// trailing dot has been added to the caller's type, so the dot here has to stay.
const QString NetServiceBrowser::ServiceTypesQuery = QStringLiteral("_services._dns-sd._udp.");

namespace {
// After a daemon restart, a record counts as gone when it has not been seen again once the daemon
// has given its first answers and publishers have had time to register again (they reconnect and
// probe their names, about a second).
constexpr int kReconcileSettleMs = 3000;
// Bounds the wait should the daemon never say that its first answers are complete.
constexpr int kReconcileLimitMs = 10000;
} // namespace

class NetServiceBrowser::Impl final : public AvahiConnection::Participant
{
public:
    explicit Impl(NetServiceBrowser *q) : q(q) {}
    ~Impl() { shutDown(); }

    NetServiceBrowser *q;
    NetServiceBrowserDelegate *delegate = nullptr;
    QString type;
    QString domain;
    bool searching = false;
    bool typesOnly = false;
    // At most one of the two browsers exists, chosen by `typesOnly`. Both are null while a search
    // waits for the daemon.
    AvahiServiceBrowser *browser = nullptr;
    AvahiServiceTypeBrowser *typeBrowser = nullptr;
    // One entry per domain, type and name, however many interfaces and protocols report it; the
    // record itself counts those occurrences.
    std::vector<std::shared_ptr<NetService>> services;

    // Set when the daemon went away; the next browse is matched against what we knew.
    bool lostDaemon = false;
    bool reconciling = false;
    bool firstAnswersComplete = false;
    // Raw pointers into `services`, used for identity only. An entry leaves together with its
    // record, so a later record at the same address cannot pass for it.
    QSet<NetService *> seenAgain;
    QTimer *reconcileTimer = nullptr;
    QElapsedTimer reconcileClock;

    std::shared_ptr<AvahiConnection> connection;
    QThread *thread = nullptr;
    // Shared so that it outlives this object: code that goes on after a delegate call holds a copy
    // and reads there whether the browser was destroyed meanwhile.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    void attach();
    void detach();
    void shutDown();
    void freeBrowsers();
    void startBrowser();
    void avahiStateChanged() override;

    static void serviceCallback(AvahiServiceBrowser *b, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiBrowserEvent event, const char *name, const char *type, const char *domain,
                                AvahiLookupResultFlags flags, void *userdata);
    static void typeCallback(AvahiServiceTypeBrowser *b, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char *type, const char *domain,
                             AvahiLookupResultFlags flags, void *userdata);
    void browseEvent(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const QString &name,
                     const QString &type, const QString &domain, int error);
    void finishReconciling();
    void failed(int error);
};

// Does nothing but check the thread when already attached. The timer is created here, so it
// belongs to the thread that runs the search.
void NetServiceBrowser::Impl::attach()
{
    if (connection) {
        FN_ASSERT(thread == QThread::currentThread(), "a DNS-SD browser runs on the thread that started it");
        return;
    }
    thread = QThread::currentThread();
    connection = AvahiConnection::forCurrentThread();
    connection->addParticipant(this);
    reconcileTimer = new QTimer;
    reconcileTimer->setSingleShot(true);
    // The first firing comes about 3000 ms after the browse began. If the first answers are not
    // complete by then, the timer is set for what is left of the limit, 10000 - 3000 = 7000 ms.
    // The clock decides, so a firing that comes early merely waits out the rest.
    QObject::connect(reconcileTimer, &QTimer::timeout, reconcileTimer, [this] {
        if (firstAnswersComplete || reconcileClock.elapsed() >= kReconcileLimitMs)
            finishReconciling();
        else
            reconcileTimer->start(kReconcileLimitMs - int(reconcileClock.elapsed()));
    });
}

// The browsers are freed first, while the connection they were created on is still held. Calling
// this again is harmless, as it returns when there is no connection.
void NetServiceBrowser::Impl::detach()
{
    if (!connection)
        return;
    freeBrowsers();
    connection->removeParticipant(this);
    reconcileTimer->stop();
    reconcileTimer->disconnect();
    // This can run inside the timer's own slot, when the delegate stops the search on hearing of a
    // removed record, so the timer must not be deleted on the spot.
    reconcileTimer->deleteLater();
    reconcileTimer = nullptr;
    AvahiConnection::releaseLater(std::move(connection));
    thread = nullptr;
}

// Clears the flag first, so that a caller further up the stack that holds a copy sees the end. No
// delegate call is made from here.
void NetServiceBrowser::Impl::shutDown()
{
    *alive = false;
    delegate = nullptr;
    searching = false;
    detach();
    services.clear();
}

void NetServiceBrowser::Impl::freeBrowsers()
{
    if (browser) {
        avahi_service_browser_free(browser);
        browser = nullptr;
    }
    if (typeBrowser) {
        avahi_service_type_browser_free(typeBrowser);
        typeBrowser = nullptr;
    }
}

void NetServiceBrowser::Impl::avahiStateChanged()
{
    // Without a client the search stays on and `services` stays filled; only the browsers go. The
    // loss is noted only if a browser existed, since otherwise this search has nothing to match. A
    // loss in the middle of reconciling drops that round, and the next browse starts a fresh one.
    if (!connection->client()) {
        if (browser || typeBrowser)
            lostDaemon = true;
        freeBrowsers();
        reconcileTimer->stop();
        reconciling = false;
        return;
    }
    if (searching && !browser && !typeBrowser)
        startBrowser();
}

void NetServiceBrowser::Impl::startBrowser()
{
    AvahiClient *client = connection->client();
    if (!client)
        return; // started when the daemon answers
    const QByteArray dom = avahiName(domain);
    if (typesOnly) {
        typeBrowser = avahi_service_type_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, orNull(dom),
                                                     AvahiLookupFlags(0), typeCallback, this);
    } else {
        const QByteArray t = avahiName(type);
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, t.constData(), orNull(dom),
                                            AvahiLookupFlags(0), serviceCallback, this);
    }
    // Both pointers were null on entry, so both being null now means that Avahi refused the
    // browser.
    if (!browser && !typeBrowser) {
        failed(avahi_client_errno(client));
        return;
    }
    if (lostDaemon) {
        // Everything known is in doubt until the daemon has told what it sees now.
        lostDaemon = false;
        reconciling = true;
        firstAnswersComplete = false;
        seenAgain.clear();
        // Occurrences from before the restart would otherwise keep a record alive: an interface
        // that is gone sends no remove event to the new browser. The records stay listed, without
        // occurrences, until they are seen again or reconciling ends.
        for (const auto &s : services)
            s->clearOccurrences();
        reconcileClock.start();
        reconcileTimer->start(kReconcileSettleMs);
    }
}

void NetServiceBrowser::Impl::serviceCallback(AvahiServiceBrowser *b, AvahiIfIndex interface, AvahiProtocol protocol,
                                              AvahiBrowserEvent event, const char *name, const char *type,
                                              const char *domain, AvahiLookupResultFlags, void *userdata)
{
    auto *self = static_cast<Impl *>(userdata);
    if (b != self->browser)
        return;
    // The error is read from the client only for a failure event, as it holds the client's last
    // error and says nothing about other events.
    const int error = event == AVAHI_BROWSER_FAILURE ? avahi_client_errno(avahi_service_browser_get_client(b)) : 0;
    self->browseEvent(interface, protocol, event, QString::fromUtf8(name ? name : ""), dotted(type), dotted(domain),
                      error);
}

void NetServiceBrowser::Impl::typeCallback(AvahiServiceTypeBrowser *b, AvahiIfIndex interface, AvahiProtocol protocol,
                                           AvahiBrowserEvent event, const char *type, const char *domain,
                                           AvahiLookupResultFlags, void *userdata)
{
    auto *self = static_cast<Impl *>(userdata);
    if (b != self->typeBrowser)
        return;
    const int error = event == AVAHI_BROWSER_FAILURE ? avahi_client_errno(avahi_service_type_browser_get_client(b)) : 0;
    // "_raop._tcp" in "local" stands as the record "_raop" of type "_tcp.local.".
    QString name, rest;
    // Events that carry no record, such as the end of the first answers, come without a type and
    // leave both strings empty.
    if (type) {
        const QString full = QString::fromUtf8(type);
        const qsizetype dot = full.indexOf('.');
        name = dot < 0 ? full : full.left(dot);
        rest = dot < 0 ? QString() : full.mid(dot + 1);
        if (domain && *domain)
            rest += '.' + QString::fromUtf8(domain);
        rest = dotted(rest.toUtf8().constData());
    }
    // The real domain has already been joined to the type, so the root stands in its place.
    self->browseEvent(interface, protocol, event, name, rest, QStringLiteral("."), error);
}

void NetServiceBrowser::Impl::browseEvent(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                                          const QString &name, const QString &type, const QString &domain, int error)
{
    switch (event) {
    // Avahi reports a service once per interface and protocol. One seen on interface 2 over both
    // IPv4 and IPv6 gives two events but one record and one delegate call; the second event only
    // adds an occurrence.
    case AVAHI_BROWSER_NEW: {
        const NetService probe(domain, type, name);
        auto it = std::find_if(services.begin(), services.end(), [&](const auto &s) { return s->isEqual(probe); });
        if (it != services.end()) {
            (*it)->addOccurrence(interface, protocol);
            if (reconciling)
                seenAgain.insert(it->get());
            return;
        }
        auto service = std::make_shared<NetService>(domain, type, name);
        service->addOccurrence(interface, protocol);
        services.push_back(service);
        // A record first found while reconciling has to count as seen too, or the end of the round
        // would remove it.
        if (reconciling)
            seenAgain.insert(service.get());
        if (delegate)
            delegate->netServiceBrowserDidFindService(q, service, false);
        return;
    }
    case AVAHI_BROWSER_REMOVE: {
        const NetService probe(domain, type, name);
        auto it = std::find_if(services.begin(), services.end(), [&](const auto &s) { return s->isEqual(probe); });
        // Unknown records are ignored, and a known one stays while another interface or protocol
        // still sees it.
        if (it == services.end() || (*it)->removeOccurrence(interface, protocol))
            return;
        // This copy keeps the record alive for the delegate once it has left the list; the
        // iterator is not valid after the erase.
        const std::shared_ptr<NetService> service = *it;
        services.erase(it);
        seenAgain.remove(service.get());
        if (delegate)
            delegate->netServiceBrowserDidRemoveService(q, service, false);
        return;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
        firstAnswersComplete = true;
        // Answers that are complete after 500 ms only set the flag, and the timer finishes at 3000
        // ms. Answers that are complete after 5000 ms finish the round here, without waiting for
        // the limit.
        if (reconciling && reconcileClock.elapsed() >= kReconcileSettleMs)
            finishReconciling();
        return;
    case AVAHI_BROWSER_FAILURE:
        // A lost connection does not end the search; `avahiStateChanged` deals with it and browses
        // again later.
        if (error != AVAHI_ERR_DISCONNECTED)
            failed(error);
        return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
        return;
    }
}

void NetServiceBrowser::Impl::finishReconciling()
{
    if (!reconciling)
        return;
    reconciling = false;
    reconcileTimer->stop();
    // Collected before any delegate call, because the delegate may change `services` while the
    // removals are reported.
    std::vector<std::shared_ptr<NetService>> gone;
    for (const auto &s : services) {
        if (!seenAgain.contains(s.get()))
            gone.push_back(s);
    }
    seenAgain.clear();
    const auto guard = alive;
    for (const auto &s : gone) {
        // Looked up afresh each time. If the delegate stopped and started a new search,
        // `searching` is true again, but the old records are no longer listed and are skipped.
        auto it = std::find(services.begin(), services.end(), s);
        if (it == services.end())
            continue;
        services.erase(it);
        if (delegate)
            delegate->netServiceBrowserDidRemoveService(q, s, false);
        if (!*guard || !searching)
            return;
    }
}

// Ends the search completely before the delegate hears of it, so the delegate may start a new one
// or destroy the browser from that call. Callers must not touch members afterwards.
void NetServiceBrowser::Impl::failed(int error)
{
    searching = false;
    detach();
    services.clear();
    if (delegate)
        delegate->netServiceBrowserDidNotSearch(q, netServiceError(error));
}

NetServiceBrowser::NetServiceBrowser()
    : d(std::make_unique<Impl>(this))
{
}

NetServiceBrowser::~NetServiceBrowser() = default;

NetServiceBrowserDelegate *NetServiceBrowser::delegate() const { return d->delegate; }
void NetServiceBrowser::setDelegate(NetServiceBrowserDelegate *delegate) { d->delegate = delegate; }
bool NetServiceBrowser::isSearching() const { return d->searching; }

// A search that is already running goes on undisturbed; the second request is refused with an
// error.
void NetServiceBrowser::searchForServicesOfType(const QString &type, const QString &domain)
{
    if (d->searching) {
        if (d->delegate)
            d->delegate->netServiceBrowserDidNotSearch(this, Error(NSNetServicesErrorDomain, NSNetServicesActivityInProgress));
        return;
    }
    d->type = type.endsWith('.') ? type : type + '.';
    d->domain = domain;
    d->typesOnly = d->type.compare(ServiceTypesQuery, Qt::CaseInsensitive) == 0;
    d->searching = true;
    // A loss noted during an earlier search must not make this one reconcile against an empty
    // list.
    d->lostDaemon = false;
    d->reconciling = false;
    d->services.clear();
    d->attach();
    const auto guard = d->alive;
    if (d->delegate)
        d->delegate->netServiceBrowserWillSearch(this);
    // The delegate may have stopped the search or destroyed the browser in the call above, so the
    // flag is tested before `d` is touched.
    if (!*guard || !d->searching)
        return;
    d->startBrowser();
}

// The list is emptied without reporting the records as removed; the delegate gets the stop call
// alone, and none if no search was running.
void NetServiceBrowser::stop()
{
    if (!d->searching)
        return;
    d->searching = false;
    d->detach();
    d->services.clear();
    if (d->delegate)
        d->delegate->netServiceBrowserDidStopSearch(this);
}

// A copy that shares the records, so a caller can walk it while events change the list. It is
// empty after a stop or a failure.
QList<std::shared_ptr<NetService>> NetServiceBrowser::services() const
{
    return QList<std::shared_ptr<NetService>>(d->services.begin(), d->services.end());
}
