/*
 * Resolves, publishes and watches the TXT record of one DNS-SD service through the thread's shared
 * Avahi client, telling a delegate what happens. The flags `resolving`, `publishing` and
 * `monitoring` say what the user wants, while the Avahi objects exist only as long as a client
 * does; when the daemon goes the objects are freed, the flags stay, and avahiStateChanged()
 * rebuilds from them. The connection and the timers are taken by attach() at the first operation
 * and given up by detachIfIdle() once no flag is set. A delegate may stop or destroy the service
 * from inside a call, so flags are settled before it is told and `alive` is checked before members
 * are used again.
 */
#include "dnssd/NetService.h"

#include "dnssd/AvahiConnection.h"
#include "dnssd/AvahiSupport.h"
#include "foundation/Assert.h"

#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/defs.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>

#include <QRegularExpression>
#include <QThread>
#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <sys/socket.h>

using dnssd::detail::AvahiConnection;
using namespace dnssd::detail;

namespace {

// Once one lookup has answered, the others (the other address family) get this long to join in
// before the delegate hears of the first; later answers are reported as they come.
constexpr int kResolveGraceMs = 200;
// A resolve that found nothing asks again after this pause (until stopped or timed out).
constexpr int kResolveRetryMs = 1000;
// A TXT watch whose lookup failed is remade after this pause.
constexpr int kMonitorRetryMs = 1000;

constexpr int kMaxServiceNameBytes = 63;

} // namespace

// The connection holds this object as a plain pointer, so it must be taken off the participant
// list before it dies; shutDown() sees to that through detachIfIdle().
class NetService::Impl final : public AvahiConnection::Participant
{
public:
    // One interface and transport the service was seen on. The list holds no pair twice, and it
    // decides where startLookups() asks.
    struct Occurrence {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        bool operator==(const Occurrence &) const = default;
    };
    // One question of a resolve round. `resolver` is set while the question is out; `done` marks
    // it answered or failed. Neither set means it still has to be asked, which is the state a lost
    // daemon leaves behind.
    struct Lookup {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        AvahiProtocol addressProtocol;
        AvahiServiceResolver *resolver = nullptr;
        bool done = false;
        bool found = false;
        int error = 0;
    };

    explicit Impl(NetService *q) : q(q) {}
    ~Impl() { shutDown(); }

    NetService *q;
    QString domain;
    QString type;
    QString name;
    // Comes from the constructor or from a resolve answer; -1 until one of them has set it.
    int port = -1;
    bool publishable = false;
    QString hostName;
    QList<QByteArray> addresses;
    // Shared by all three operations: a resolve and the TXT watch write it, and a registration
    // sends it out.
    QByteArray txt;
    NetServiceDelegate *delegate = nullptr;
    std::vector<Occurrence> occurrences;

    std::shared_ptr<AvahiConnection> connection;
    QThread *thread = nullptr;
    // Lets a callback notice that a delegate call destroyed the service.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    // Resolving.
    bool resolving = false;
    // Set by the first answer of the current resolve and cleared when a new resolve starts. Once
    // it is set, empty rounds are no longer retried.
    bool foundSomething = false;
    // An answer has been taken in that the delegate has not heard of yet.
    bool reportPending = false;
    std::vector<Lookup> lookups;
    // This timer and the three others exist exactly as long as `connection` is held, so one null
    // check answers for all of them.
    QTimer *resolveTimer = nullptr;
    QTimer *graceTimer = nullptr;
    QTimer *retryTimer = nullptr;

    // Watching the TXT record.
    bool monitoring = false;
    AvahiRecordBrowser *txtBrowser = nullptr;
    /// The TXT records the watch currently sees, in the order it was told of them.
    struct SeenTXT
    {
        QByteArray data;
        bool ours; // one of this daemon's own current publications
    };
    std::vector<SeenTXT> txtRecordsSeen;
    // False while a new watch is still being told of cached records; until it turns true, records
    // are collected but none is chosen.
    bool txtCacheDumped = false;
    void adoptBestTXT(bool keepCurrentIfSeen);
    QTimer *monitorRetryTimer = nullptr;

    // Publishing.
    bool publishing = false;
    int options = 0;
    // The name being tried. It can run ahead of `name`, which takes it over only once the records
    // are established.
    QString publishName;
    AvahiEntryGroup *group = nullptr;
    bool established = false; // the group's records are out

    QByteArray avahiType() const { return avahiName(type); }
    QByteArray avahiDomain() const { return avahiName(domain); }

    void attach();
    void detachIfIdle();
    void shutDown();
    void avahiStateChanged() override;

    void startLookups();
    void freeLookups();
    static void resolverCallback(AvahiServiceResolver *r, AvahiIfIndex interface, AvahiProtocol protocol,
                                 AvahiResolverEvent event, const char *name, const char *type,
                                 const char *domain, const char *host, const AvahiAddress *address,
                                 uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags flags,
                                 void *userdata);
    void resolverAnswered(AvahiServiceResolver *r, AvahiIfIndex interface, AvahiResolverEvent event,
                          const char *host, const AvahiAddress *address, uint16_t port, AvahiStringList *txt);
    bool absorb(AvahiIfIndex interface, const char *host, const AvahiAddress *address, uint16_t port,
                AvahiStringList *list);
    void evaluateResolve();
    void reportResolved();
    void resolveTimedOut();
    void endResolve();

    void startTXTBrowser();
    static void recordCallback(AvahiRecordBrowser *b, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char *name, uint16_t clazz, uint16_t type,
                               const void *rdata, size_t size, AvahiLookupResultFlags flags, void *userdata);

    void reconcilePublication();
    void registerService();
    bool addAndCommit();
    bool renameAfterCollision();
    static void groupCallback(AvahiEntryGroup *g, AvahiEntryGroupState state, void *userdata);
    void groupStateChanged(AvahiEntryGroup *g, AvahiEntryGroupState state);
    void freeGroup();
    void losePublication();
    void failPublication(const Error &error);

    void tellDidNotResolve(const Error &error);
};

// ---- lifetime and the connection ----

void NetService::Impl::attach()
{
    // Later operations join the connection that is already held. The thread is fixed until
    // detachIfIdle() lets go; after that the next operation may start on another one.
    if (connection) {
        FN_ASSERT(thread == QThread::currentThread(),
                  "a DNS-SD service runs its operations on the thread that started them");
        return;
    }
    thread = QThread::currentThread();
    connection = AvahiConnection::forCurrentThread();
    connection->addParticipant(this);
    resolveTimer = new QTimer;
    resolveTimer->setSingleShot(true);
    QObject::connect(resolveTimer, &QTimer::timeout, resolveTimer, [this] { resolveTimedOut(); });
    graceTimer = new QTimer;
    graceTimer->setSingleShot(true);
    QObject::connect(graceTimer, &QTimer::timeout, graceTimer, [this] {
        if (reportPending)
            reportResolved();
    });
    retryTimer = new QTimer;
    retryTimer->setSingleShot(true);
    QObject::connect(retryTimer, &QTimer::timeout, retryTimer, [this] { startLookups(); });
    monitorRetryTimer = new QTimer;
    monitorRetryTimer->setSingleShot(true);
    QObject::connect(monitorRetryTimer, &QTimer::timeout, monitorRetryTimer, [this] { startTXTBrowser(); });
}

void NetService::Impl::detachIfIdle()
{
    // Callers need not know what else is running: this does nothing while any of the three
    // operations is wanted, or when nothing is attached.
    if (!connection || resolving || monitoring || publishing)
        return;
    freeLookups();
    connection->removeParticipant(this);
    // We may be inside one of these timers' own timeout, so they go later; but not while the
    // application tears down its queued events (the last hold on a service may be one of them):
    // Qt holds the queue's lock then, and posting would hang the program.
    const bool closing = !QCoreApplication::instance() || QCoreApplication::closingDown();
    for (QTimer *t : {resolveTimer, graceTimer, retryTimer, monitorRetryTimer}) {
        t->stop();
        t->disconnect();
        if (closing)
            delete t;
        else
            t->deleteLater();
    }
    resolveTimer = graceTimer = retryTimer = monitorRetryTimer = nullptr;
    // Leaves `connection` null, so the next attach() takes a new hold and makes new timers.
    AvahiConnection::releaseLater(std::move(connection));
    thread = nullptr;
}

void NetService::Impl::shutDown()
{
    *alive = false;
    // Nobody is told anything while the service is being destroyed.
    delegate = nullptr;
    // With any flag left set, detachIfIdle() below would return early and leave a dangling pointer
    // in the connection's participant list.
    resolving = monitoring = publishing = false;
    // The lookups, the browser and the group are freed before the hold on the connection goes,
    // because freeing the client would free them too.
    freeLookups();
    if (txtBrowser) {
        avahi_record_browser_free(txtBrowser);
        txtBrowser = nullptr;
    }
    freeGroup();
    detachIfIdle();
}

void NetService::Impl::avahiStateChanged()
{
    // Runs on every change of the client's state, so each branch has to cope with being called
    // again when its work is already done.
    if (!connection->client()) {
        // Everything made on the old client goes with it; lookups still owed are remade later.
        for (Lookup &l : lookups) {
            if (l.resolver) {
                avahi_service_resolver_free(l.resolver);
                l.resolver = nullptr;
            }
        }
        if (txtBrowser) {
            avahi_record_browser_free(txtBrowser);
            txtBrowser = nullptr;
        }
        losePublication();
        return;
    }
    // A running retry timer already stands for the next round; starting here as well would cut its
    // pause short.
    if (resolving && !retryTimer->isActive())
        startLookups();
    if (monitoring && !txtBrowser)
        startTXTBrowser();
    reconcilePublication();
}

// ---- resolving ----

void NetService::Impl::startLookups()
{
    // Does nothing without a client. `resolving` stays set, and avahiStateChanged() calls again
    // when the daemon answers.
    AvahiClient *client = connection ? connection->client() : nullptr;
    if (!resolving || !client)
        return;

    // Only a finished round is replaced. If the daemon went away in mid-round, the lookups that
    // were done keep their result and just the open ones are asked again below.
    if (lookups.empty() || std::all_of(lookups.begin(), lookups.end(), [](const Lookup &l) { return l.done; })) {
        // A fresh round: ask over each transport the record was seen on, for both address
        // families (IPv6 answers also come over IPv4; IPv4 ones never over IPv6).
        lookups.clear();
        std::vector<Occurrence> where = occurrences;
        // With no known occurrence this leads to three lookups on any interface: IPv4 and IPv6
        // addresses over the IPv4 transport, and IPv6 addresses over the IPv6 transport.
        if (where.empty())
            where = {{AVAHI_IF_UNSPEC, AVAHI_PROTO_INET}, {AVAHI_IF_UNSPEC, AVAHI_PROTO_INET6}};
        for (const Occurrence &o : where) {
            std::vector<AvahiProtocol> families = {AVAHI_PROTO_INET6};
            if (o.protocol == AVAHI_PROTO_INET)
                families.insert(families.begin(), AVAHI_PROTO_INET);
            for (AvahiProtocol family : families) {
                Lookup l{o.interface, o.protocol, family};
                const bool known = std::any_of(lookups.begin(), lookups.end(), [&](const Lookup &k) {
                    return k.interface == l.interface && k.protocol == l.protocol
                        && k.addressProtocol == l.addressProtocol;
                });
                if (!known)
                    lookups.push_back(l);
            }
        }
    }

    const QByteArray n = name.toUtf8(), t = avahiType(), dom = avahiDomain();
    for (Lookup &l : lookups) {
        if (l.done || l.resolver)
            continue;
        l.resolver = avahi_service_resolver_new(client, l.interface, l.protocol, n.constData(), t.constData(),
                                                orNull(dom), l.addressProtocol, AvahiLookupFlags(0),
                                                resolverCallback, this);
        // A lookup that could not be made counts as answered with an error, so that the round can
        // still come to an end.
        if (!l.resolver) {
            l.done = true;
            l.error = avahi_client_errno(client);
        }
    }
    evaluateResolve();
}

void NetService::Impl::freeLookups()
{
    for (Lookup &l : lookups) {
        if (l.resolver)
            avahi_service_resolver_free(l.resolver);
    }
    lookups.clear();
}

void NetService::Impl::resolverCallback(AvahiServiceResolver *r, AvahiIfIndex interface, AvahiProtocol,
                                        AvahiResolverEvent event, const char *, const char *, const char *,
                                        const char *host, const AvahiAddress *address, uint16_t port,
                                        AvahiStringList *txt, AvahiLookupResultFlags, void *userdata)
{
    static_cast<Impl *>(userdata)->resolverAnswered(r, interface, event, host, address, port, txt);
}

void NetService::Impl::resolverAnswered(AvahiServiceResolver *r, AvahiIfIndex interface, AvahiResolverEvent event,
                                        const char *host, const AvahiAddress *address, uint16_t port,
                                        AvahiStringList *txt)
{
    // An answer is matched by its resolver pointer; one that belongs to no current lookup is
    // dropped.
    auto it = std::find_if(lookups.begin(), lookups.end(), [r](const Lookup &l) { return l.resolver == r; });
    if (it == lookups.end())
        return;
    // Read at once, since the error is kept per client and a later call on it may overwrite the
    // value.
    const int error = event == AVAHI_RESOLVER_FOUND ? 0 : avahi_client_errno(avahi_service_resolver_get_client(r));
    if (error == AVAHI_ERR_DISCONNECTED)
        return; // remade when the daemon is back
    // Each lookup takes one answer only. The pointer is cleared before the resolver is freed
    // below, so freeLookups() cannot free it a second time.
    it->resolver = nullptr;
    it->done = true;
    if (event == AVAHI_RESOLVER_FOUND) {
        it->found = true;
        if (absorb(interface, host, address, port, txt))
            reportPending = true;
    } else {
        it->error = error;
    }
    // Freed only after absorb() has copied the host, address and TXT, and before
    // evaluateResolve(), whose delegate call may destroy this object.
    avahi_service_resolver_free(r);
    evaluateResolve();
}

bool NetService::Impl::absorb(AvahiIfIndex interface, const char *host, const AvahiAddress *address, uint16_t p,
                              AvahiStringList *list)
{
    // Addresses of an earlier resolve are still in the list, so the first answer counts as news
    // even when its address is known. After that only a new address does; a changed host, port or
    // TXT alone is stored without a report.
    bool changed = !foundSomething;
    foundSomething = true;
    if (host)
        hostName = dotted(host);
    port = p;
    txt = txtFromStringList(list);
    if (address) {
        const QByteArray sa = socketAddress(*address, p, interface);
        if (!sa.isEmpty() && !addresses.contains(sa)) {
            // IPv4 addresses first, each family in the order found.
            if (address->proto == AVAHI_PROTO_INET) {
                // Finds the end of the leading IPv4 run. With the list [4a, 6a], a new 4b goes in
                // at index 1 and gives [4a, 4b, 6a].
                qsizetype i = 0;
                while (i < addresses.size()
                       && reinterpret_cast<const sockaddr *>(addresses[i].constData())->sa_family == AF_INET)
                    ++i;
                addresses.insert(i, sa);
            } else {
                addresses.append(sa);
            }
            changed = true;
        }
    }
    return changed;
}

// Decides after each answer whether to report, wait, ask again or give up. Two lookups answering
// at 0 and 120 ms give one report at 120 ms, as the round is then complete. If the second comes at
// 900 ms with a new address, there is a report at 200 ms and another at 900 ms.
void NetService::Impl::evaluateResolve()
{
    if (!resolving)
        return;
    const bool allDone = std::all_of(lookups.begin(), lookups.end(), [](const Lookup &l) { return l.done; });
    if (reportPending) {
        // The delegate call inside may destroy this object, so nothing here touches a member
        // afterwards.
        if (allDone)
            reportResolved();
        else if (!graceTimer->isActive())
            graceTimer->start(kResolveGraceMs);
        return;
    }
    // After a first find the resolve stays open without further rounds from here, until it is
    // stopped or times out.
    if (!allDone || foundSomething || lookups.empty())
        return;

    // Nothing found this round. Not being there (yet) is worth asking again; a refusal is not.
    int refusal = 0;
    // One refusal is enough to end the resolve, even if the other lookups merely timed out. With
    // several, the last one's code is reported.
    for (const Lookup &l : lookups) {
        if (l.error != AVAHI_ERR_TIMEOUT && l.error != AVAHI_ERR_NOT_FOUND && l.error != AVAHI_ERR_NO_NETWORK
            && l.error != AVAHI_ERR_INVALID_PROTOCOL && l.error != AVAHI_ERR_FAILURE)
            refusal = l.error;
    }
    if (refusal) {
        // Ended before the delegate hears of it, so that it can start a new resolve from inside
        // the call.
        endResolve();
        tellDidNotResolve(netServiceError(refusal));
        return;
    }
    retryTimer->start(kResolveRetryMs);
}

void NetService::Impl::reportResolved()
{
    reportPending = false;
    graceTimer->stop();
    if (delegate)
        delegate->netServiceDidResolveAddress(q);
}

// Running out of time is an error only if nothing answered; otherwise the resolve simply ends, and
// the delegate is told that it stopped.
void NetService::Impl::resolveTimedOut()
{
    if (!resolving)
        return;
    const bool found = foundSomething;
    endResolve();
    const auto guard = alive;
    if (found) {
        if (delegate)
            delegate->netServiceDidStop(q);
    } else {
        tellDidNotResolve(Error(NSNetServicesErrorDomain, NSNetServicesTimeoutError,
                                {{NSLocalizedDescriptionKey, QStringLiteral("The service did not resolve in time.")}}));
        // tellDidNotResolve() has already detached, and the service may be gone.
        return;
    }
    if (*guard)
        detachIfIdle();
}

void NetService::Impl::endResolve()
{
    resolving = false;
    reportPending = false;
    freeLookups();
    // stop() comes here on a service that was never attached too, where there are no timers.
    if (resolveTimer) {
        resolveTimer->stop();
        graceTimer->stop();
        retryTimer->stop();
    }
}

void NetService::Impl::tellDidNotResolve(const Error &error)
{
    // A copy of the shared pointer, so the flag can still be read after the delegate has destroyed
    // the service and this object with it.
    const auto guard = alive;
    if (delegate)
        delegate->netServiceDidNotResolve(q, error);
    // If the delegate started another operation, its flag is set by now and the connection stays.
    if (*guard)
        detachIfIdle();
}

// ---- watching the TXT record ----

void NetService::Impl::startTXTBrowser()
{
    AvahiClient *client = connection ? connection->client() : nullptr;
    if (!monitoring || txtBrowser || !client)
        return;
    char full[AVAHI_DOMAIN_NAME_MAX];
    const QByteArray n = name.toUtf8(), t = avahiType();
    QByteArray dom = avahiDomain();
    // The browser wants one complete name, such as "Office._raop._tcp.local", so the default
    // domain has to be spelled out here; a resolver accepts nullptr for it.
    if (dom.isEmpty())
        dom = "local";
    if (avahi_service_name_join(full, sizeof full, n.constData(), t.constData(), dom.constData()) < 0)
        return;
    txtRecordsSeen.clear(); // a new watch is told of every record again
    txtCacheDumped = false;
    txtBrowser = avahi_record_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, full, AVAHI_DNS_CLASS_IN,
                                          AVAHI_DNS_TYPE_TXT, AvahiLookupFlags(0), recordCallback, this);
    if (!txtBrowser)
        monitorRetryTimer->start(kMonitorRetryMs);
}

void NetService::Impl::recordCallback(AvahiRecordBrowser *b, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                                      const char *, uint16_t, uint16_t, const void *rdata, size_t size,
                                      AvahiLookupResultFlags flags, void *userdata)
{
    auto *self = static_cast<Impl *>(userdata);
    if (b != self->txtBrowser)
        return;
    if (event == AVAHI_BROWSER_FAILURE) {
        // The dead browser is left in place: avahiStateChanged() frees it and makes another once
        // there is a client again.
        if (avahi_client_errno(avahi_record_browser_get_client(b)) == AVAHI_ERR_DISCONNECTED)
            return;
        avahi_record_browser_free(b);
        self->txtBrowser = nullptr;
        self->monitorRetryTimer->start(kMonitorRetryMs);
        return;
    }
    // A changed record arrives as the new one and, separately, the old one's removal: the newest
    // one left is the record. Two things muddle "newest". A new watch is first told of every
    // record in the daemon's cache, in no particular order, so the choice waits for the end of
    // that list. And a record this daemon publishes itself is the truth about that service: a
    // stale copy heard over multicast after it (an old announcement still in flight) does not
    // replace it.
    const QByteArray data(static_cast<const char *>(rdata), qsizetype(size));
    std::vector<SeenTXT> &seen = self->txtRecordsSeen;
    switch (event) {
    case AVAHI_BROWSER_NEW:
        // Appended even if the same bytes are there already, since a record seen on two interfaces
        // is announced twice and also removed twice.
        seen.push_back({data, (flags & AVAHI_LOOKUP_RESULT_LOCAL) != 0});
        if (self->txtCacheDumped)
            self->adoptBestTXT(false);
        return;
    case AVAHI_BROWSER_REMOVE: {
        // Takes out one sighting, the oldest with these bytes. The record counts as gone only when
        // its last sighting is removed.
        const auto it = std::find_if(seen.begin(), seen.end(), [&](const SeenTXT &s) { return s.data == data; });
        if (it == seen.end())
            return;
        seen.erase(it);
        if (self->txtCacheDumped)
            self->adoptBestTXT(false);
        return;
    }
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_ALL_FOR_NOW:
        // Both events can arrive for one watch; the first makes the initial choice and the second
        // changes nothing.
        if (!self->txtCacheDumped) {
            self->txtCacheDumped = true;
            self->adoptBestTXT(true);
        }
        return;
    default:
        return;
    }
}

void NetService::Impl::adoptBestTXT(bool keepCurrentIfSeen)
{
    if (txtRecordsSeen.empty())
        return; // all gone: the last one stands until the service itself is lost
    // Searched from the newest back. With A from the network, then B of our own, then C from the
    // network, B is chosen; once B is removed, C is.
    auto best = std::find_if(txtRecordsSeen.rbegin(), txtRecordsSeen.rend(), [](const SeenTXT &s) { return s.ours; });
    if (best == txtRecordsSeen.rend()) {
        // Over multicast alone, the cache's order says nothing: the record we already had is as
        // good as any other it holds.
        if (keepCurrentIfSeen && std::any_of(txtRecordsSeen.begin(), txtRecordsSeen.end(),
                                             [&](const SeenTXT &s) { return s.data == txt; }))
            return;
        best = txtRecordsSeen.rbegin();
    }
    // The same record coming again, for instance on another interface, is not reported as an
    // update.
    if (best->data == txt)
        return;
    txt = best->data;
    // Comes last, and the callers return straight after it, since the delegate may destroy the
    // service here.
    if (delegate)
        delegate->netServiceDidUpdateTXTRecordData(q, txt);
}

// ---- publishing ----

void NetService::Impl::reconcilePublication()
{
    // Brings the entry group in line with what is wanted and possible. It can be called at any
    // time: an existing group is left alone, and `publishing` stays set while the daemon is not
    // ready, so a later state change registers the service.
    if (!publishing)
        return;
    if (!connection->canPublish()) {
        // Withdrawn until the daemon's own records are back (host-name change or collision).
        losePublication();
        return;
    }
    if (!group)
        registerService();
}

void NetService::Impl::registerService()
{
    AvahiClient *client = connection->client();
    // A service without a name takes the host's. That is settled here because the host name is
    // known only with a client. On a later registration the name is set already, so one changed by
    // a collision is kept across a daemon restart.
    if (publishName.isEmpty())
        publishName = connection->hostName();
    group = avahi_entry_group_new(client, groupCallback, this);
    if (!group) {
        failPublication(netServiceError(avahi_client_errno(client)));
        return;
    }
    addAndCommit();
}

// Fills the group and commits it, trying new names until one is free on this host. False means
// failPublication() has run and the service may no longer exist, so callers must not touch it
// afterwards.
bool NetService::Impl::addAndCommit()
{
    const QByteArray t = avahiType(), dom = avahiDomain();
    for (;;) {
        StringList list;
        stringListFromTXT(txt, list);
        const QByteArray n = publishName.toUtf8();
        // NO_COOKIE: the record carries exactly the TXT we were given.
        const int r = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                           AVAHI_PUBLISH_NO_COOKIE, n.constData(), t.constData(),
                                                           orNull(dom), nullptr, uint16_t(port), list.get());
        if (r == AVAHI_ERR_COLLISION) {
            // Taken by another publisher on this host.
            if (!renameAfterCollision())
                return false;
            // Emptied before the service is added again under the new name.
            avahi_entry_group_reset(group);
            continue;
        }
        if (r < 0) {
            failPublication(netServiceError(r));
            return false;
        }
        break;
    }
    // Success means only that the daemon took the request. Whether the name holds on the network
    // comes later, through groupStateChanged().
    const int r = avahi_entry_group_commit(group);
    if (r < 0) {
        failPublication(netServiceError(r));
        return false;
    }
    return true;
}

// Picks the next name to try, or ends the publication if renaming is not allowed. After false, the
// group has been freed and the service may be gone too.
bool NetService::Impl::renameAfterCollision()
{
    if (options & NetService::NoAutoRename) {
        failPublication(netServiceError(AVAHI_ERR_COLLISION));
        return false;
    }
    publishName = NetService::nameAfterCollision(publishName);
    return true;
}

void NetService::Impl::groupCallback(AvahiEntryGroup *g, AvahiEntryGroupState state, void *userdata)
{
    static_cast<Impl *>(userdata)->groupStateChanged(g, state);
}

void NetService::Impl::groupStateChanged(AvahiEntryGroup *g, AvahiEntryGroupState state)
{
    // The first state arrives from inside avahi_entry_group_new(), before `group` is set.
    if (group && g != group)
        return;
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // From now on name() gives the name really in use: "Printer" may have become "Printer
        // (2)".
        name = publishName;
        established = true;
        if (delegate)
            delegate->netServiceDidPublish(q);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host answers to the name.
        if (!renameAfterCollision())
            return;
        // The same group is used again under the new name, and its next states arrive here.
        avahi_entry_group_reset(g);
        addAndCommit();
        break;
    case AVAHI_ENTRY_GROUP_FAILURE: {
        const int error = avahi_client_errno(avahi_entry_group_get_client(g));
        if (error == AVAHI_ERR_DISCONNECTED)
            return; // published again when the daemon is back
        failPublication(netServiceError(error));
        break;
    }
    default:
        break;
    }
}

void NetService::Impl::losePublication()
{
    // Read before freeGroup() clears it. The delegate hears of a loss only if the records had been
    // out; a registration still under way is dropped silently.
    const bool wasOut = established;
    freeGroup();
    if (wasOut && publishing && delegate)
        delegate->netServiceDidLosePublication(q);
}

void NetService::Impl::freeGroup()
{
    established = false;
    if (group) {
        AvahiEntryGroup *g = group;
        group = nullptr;
        avahi_entry_group_free(g);
    }
}

void NetService::Impl::failPublication(const Error &error)
{
    // Cleared before the delegate is told, so that it may publish again from inside the call and
    // detachIfIdle() then keeps the connection.
    publishing = false;
    freeGroup();
    const auto guard = alive;
    if (delegate)
        delegate->netServiceDidNotPublish(q, error);
    if (*guard)
        detachIfIdle();
}

// ---- NetService ----

NetService::NetService(const QString &domain, const QString &type, const QString &name)
    : d(std::make_unique<Impl>(this))
{
    // Type and domain are kept with a final dot. An empty domain stays empty and later reaches
    // Avahi as nullptr, its default domain.
    d->domain = domain.isEmpty() || domain.endsWith('.') ? domain : domain + '.';
    d->type = type.endsWith('.') ? type : type + '.';
    d->name = name;
}

NetService::NetService(const QString &domain, const QString &type, const QString &name, int port)
    : NetService(domain, type, name)
{
    d->port = port;
    // Port 0 passes. A port outside 0 to 65535 is kept as given, but publishing is then refused
    // with NSNetServicesBadArgumentError. Services made without a port cannot be published either.
    d->publishable = port >= 0 && port <= 0xFFFF;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
NetService::~NetService() = default;

QString NetService::domain() const { return d->domain; }
QString NetService::type() const { return d->type; }
QString NetService::name() const { return d->name; }
NetServiceDelegate *NetService::delegate() const { return d->delegate; }
void NetService::setDelegate(NetServiceDelegate *delegate) { d->delegate = delegate; }
QString NetService::hostName() const { return d->hostName; }
int NetService::port() const { return d->port; }
QList<QByteArray> NetService::addresses() const { return d->addresses; }
QByteArray NetService::TXTRecordData() const { return d->txt; }

bool NetService::setTXTRecordData(const QByteArray &data)
{
    // Checked before anything is stored, so malformed bytes leave the current record as it was.
    StringList list;
    if (!stringListFromTXT(data, list))
        return false;
    // Stored even with no group yet; the next registration sends it.
    d->txt = data;
    if (!d->group)
        return true;
    // The group's records go by publishName, which `name` may not match until the group is
    // established.
    const QByteArray n = d->publishName.toUtf8(), t = d->avahiType(), dom = d->avahiDomain();
    return avahi_entry_group_update_service_txt_strlst(d->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                       AVAHI_PUBLISH_NO_COOKIE, n.constData(), t.constData(),
                                                       orNull(dom), list.get())
        >= 0;
}

void NetService::resolveWithTimeout(double seconds)
{
    // Resolving and publishing exclude each other on one service. The running operation goes on
    // undisturbed and only the new request is turned down.
    if (d->resolving || d->publishing) {
        if (d->delegate)
            d->delegate->netServiceDidNotResolve(this, Error(NSNetServicesErrorDomain, NSNetServicesActivityInProgress));
        return;
    }
    d->attach();
    d->resolving = true;
    d->foundSomething = false;
    d->reportPending = false;
    d->lookups.clear();
    const auto guard = d->alive;
    if (d->delegate)
        d->delegate->netServiceWillResolve(this);
    // The delegate may have destroyed the service or called stop() while being told.
    if (!*guard || !d->resolving)
        return;
    // Zero or less means no time limit. The clock starts even without a daemon, so waiting for one
    // counts too. 2.5 seconds becomes 2500 ms, and huge values are held at the largest int.
    if (seconds > 0)
        d->resolveTimer->start(int(std::min(seconds * 1000.0, double(std::numeric_limits<int>::max()))));
    d->startLookups();
}

void NetService::publish()
{
    publishWithOptions(0);
}

void NetService::publishWithOptions(int options)
{
    if (d->resolving || d->publishing || !d->publishable) {
        if (d->delegate)
            d->delegate->netServiceDidNotPublish(
                this, Error(NSNetServicesErrorDomain,
                            d->publishable ? NSNetServicesActivityInProgress : NSNetServicesBadArgumentError));
        return;
    }
    d->attach();
    d->publishing = true;
    d->options = options;
    d->publishName = d->name;
    const auto guard = d->alive;
    if (d->delegate)
        d->delegate->netServiceWillPublish(this);
    if (!*guard || !d->publishing)
        return;
    // Not registerService() directly, since the daemon may be away or still busy with its own host
    // records.
    d->reconcilePublication();
}

void NetService::stop()
{
    // Read before the flags are cleared. The TXT watch is not part of this: it goes on until
    // stopMonitoring().
    const bool wasRunning = d->resolving || d->publishing;
    d->endResolve();
    d->publishing = false;
    d->freeGroup();
    const auto guard = d->alive;
    if (wasRunning && d->delegate)
        d->delegate->netServiceDidStop(this);
    if (*guard)
        d->detachIfIdle();
}

void NetService::startMonitoring()
{
    if (d->monitoring)
        return;
    // A watch may run beside a resolve or a publication, so no other flag is checked.
    d->attach();
    d->monitoring = true;
    d->startTXTBrowser();
}

void NetService::stopMonitoring()
{
    if (!d->monitoring)
        return;
    d->monitoring = false;
    if (d->txtBrowser) {
        avahi_record_browser_free(d->txtBrowser);
        d->txtBrowser = nullptr;
    }
    // Monitoring has kept the service attached until here, so the timer exists. Left running, it
    // would fire for a watch nobody wants.
    d->monitorRetryTimer->stop();
    d->detachIfIdle();
}

bool NetService::isEqual(const NetService &other) const
{
    // Type and domain ignore case, as DNS names do; the service name must match exactly.
    return d->name == other.d->name && d->type.compare(other.d->type, Qt::CaseInsensitive) == 0
        && d->domain.compare(other.d->domain, Qt::CaseInsensitive) == 0;
}

void NetService::addOccurrence(int interfaceIndex, int protocol)
{
    const Impl::Occurrence o{AvahiIfIndex(interfaceIndex), AvahiProtocol(protocol)};
    if (std::find(d->occurrences.begin(), d->occurrences.end(), o) == d->occurrences.end())
        d->occurrences.push_back(o);
}

bool NetService::removeOccurrence(int interfaceIndex, int protocol)
{
    std::erase(d->occurrences, Impl::Occurrence{AvahiIfIndex(interfaceIndex), AvahiProtocol(protocol)});
    // True while the service is still seen somewhere: seen on interfaces 2 and 3, it loses 2 and
    // gives true, then loses 3 and gives false.
    return !d->occurrences.empty();
}

bool NetService::hasOccurrences() const
{
    return !d->occurrences.empty();
}

void NetService::clearOccurrences()
{
    d->occurrences.clear();
}

// ---- TXT records and names ----

TXTRecordDictionary NetService::dictionaryFromTXTRecordData(const QByteArray &data)
{
    // Walks the length-prefixed entries: 03 "a=1" 01 "b" gives "a" with the value "1" and "b" with
    // a null value.
    TXTRecordDictionary dictionary;
    qsizetype i = 0;
    while (i < data.size()) {
        // Through quint8 because char may be signed: a length of 200 would otherwise come out
        // negative.
        const qsizetype length = quint8(data[i]);
        ++i;
        if (i + length > data.size())
            break; // truncated: keep what was whole
        const QByteArray entry = data.mid(i, length);
        i += length;
        const qsizetype eq = entry.indexOf('=');
        const QByteArray key = eq < 0 ? entry : entry.left(eq);
        // Skips zero-length entries, such as the single one of an empty record, and entries that
        // begin with '='.
        if (key.isEmpty())
            continue;
        const QString k = QString::fromUtf8(key);
        // Only a key's first occurrence counts.
        if (dictionary.contains(k))
            continue;
        dictionary.insert(k, eq < 0 ? QByteArray() : entry.mid(eq + 1));
        // A null value means the key stood alone, an empty one that it was written as "key=". This
        // keeps the two apart, and dataFromTXTRecordDictionary() writes them differently again.
        if (eq >= 0 && dictionary[k].isNull())
            dictionary[k] = QByteArray("");
    }
    return dictionary;
}

QByteArray NetService::dataFromTXTRecordDictionary(const TXTRecordDictionary &dictionary)
{
    QByteArray data;
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) {
        const QByteArray key = it.key().toUtf8();
        // An '=' inside the key would be read back as the start of the value. One bad entry
        // rejects the whole dictionary, so no partial record is returned; an empty dictionary
        // gives empty bytes as well.
        if (key.isEmpty() || key.contains('='))
            return {};
        QByteArray entry = key;
        if (!it.value().isNull())
            entry += '=' + it.value();
        // The length has to fit in one byte. "path=/" is six bytes and is written as 06 followed
        // by the text.
        if (entry.size() > 255)
            return {};
        data += char(entry.size());
        data += entry;
    }
    return data;
}

// "Printer" becomes "Printer (2)", and "Printer (2)" becomes "Printer (3)".
QString NetService::nameAfterCollision(const QString &name)
{
    static const QRegularExpression numbered(QStringLiteral("^(.*) \\((\\d+)\\)$"));
    QString base = name;
    qint64 number = 2;
    const QRegularExpressionMatch m = numbered.match(name);
    if (m.hasMatch()) {
        bool ok = false;
        const qint64 n = m.captured(2).toLongLong(&ok);
        // A number too large to count up is treated as part of the name, which then gets " (2)"
        // added.
        if (ok && n < std::numeric_limits<qint64>::max()) {
            base = m.captured(1);
            number = n + 1;
        }
    }
    const QString suffix = QStringLiteral(" (%1)").arg(number);
    // Service names are at most 63 bytes: shorten the base, never the number.
    while (!base.isEmpty() && (base + suffix).toUtf8().size() > kMaxServiceNameBytes) {
        // The limit counts UTF-8 bytes, but the base is cut by UTF-16 units, so half of a
        // surrogate pair may be left and goes as well. A 63-letter ASCII name loses four letters
        // to make room for " (2)".
        base.chop(1);
        if (!base.isEmpty() && base.back().isHighSurrogate())
            base.chop(1);
    }
    return base + suffix;
}
