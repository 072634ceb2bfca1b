// The senders on the network and the client of the selected one.
#include "dezovurodarazar/remote/SVSZizaridManager.h"

#include "vadedeza/HWConnection.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"
#include "virirez/FNNetServiceBrowser.h"

#include <QStringDecoder>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace {

// Bounds of the back-off for a sender whose link failed or closed. Such a sender sits in the
// closed set until the one retry timer lets it out. tryAgainLater doubles the wait from the first
// value up to the second, giving 1, 2, 4, 8, 16 and then 30 seconds.
constexpr qint64 kFirstRetryDelayMs = 1000;
constexpr qint64 kLongestRetryDelayMs = 30000;

// Steady clock, so a change of the system time neither hastens nor holds up a retry. The values
// mean something only when compared with other readings from this function.
qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// A link up this long, when it closes, starts the back-off afresh.
constexpr qint64 kSettledLinkMs = 10000;

const QString kInstanceIdentifierKey = QStringLiteral("instance-identifier");

/// The TXT record of a service as a dictionary; none (on the debug channel) when there is none.
std::optional<TXTRecordDictionary> txtDictionary(const NetService &service)
{
    const QByteArray data = service.TXTRecordData();
    if (data.isEmpty()) {
        FN_DEBUG_LOG(FNApplicationChannel, "No TXT record from service %s", qUtf8Printable(service.name()));
        return std::nullopt;
    }
    // An empty dictionary is turned into none as well, so callers that get a value can rely on it
    // having at least one entry.
    TXTRecordDictionary dictionary = NetService::dictionaryFromTXTRecordData(data);
    if (dictionary.isEmpty()) {
        FN_DEBUG_LOG(FNApplicationChannel, "No dictionary from TXT record %s %s", qUtf8Printable(service.name()),
                     data.toHex().constData());
        return std::nullopt;
    }
    return dictionary;
}

} // namespace

SVSZizaridManager &SVSZizaridManager::sharedManager()
{
    // Never destroyed: its browser and records would otherwise be torn down after the event loop
    // and the DNS-SD client they run on are gone.
    static SVSZizaridManager *const manager = new SVSZizaridManager;
    return *manager;
}

SVSZizaridManager::SVSZizaridManager()
    : m_browser(std::make_unique<FNNetServiceBrowser>(SVSZizaridServiceType)), m_retryTimer(std::make_unique<QTimer>())
{
    m_retryTimer->setSingleShot(true);
    // The lambda holds a bare `this`. That holds up because the timer belongs to the manager and
    // goes with it.
    QObject::connect(m_retryTimer.get(), &QTimer::timeout, [this] { tryAgainDueZizarids(); });
}

SVSZizaridManager::~SVSZizaridManager()
{
    stop();
}

void SVSZizaridManager::start()
{
    if (m_isStarted)
        return;
    m_isStarted = true;
    // Observers go on before the browser starts, so a service reported during the start itself is
    // not missed.
    m_browserObservations.observe(FNNetServiceBrowserDidFindServiceNotificationName, m_browser.get(),
                                  [this](const Notification &n) { browserDidFindService(n); });
    m_browserObservations.observe(FNNetServiceBrowserDidRemoveServiceNotificationName, m_browser.get(),
                                  [this](const Notification &n) { browserDidRemoveService(n); });
    m_browser->startBrowser();
}

void SVSZizaridManager::stop()
{
    if (!m_isStarted)
        return;
    // Cleared first, so the lookups that test it already answer with nothing while the rest is
    // being torn down.
    m_isStarted = false;
    m_browserObservations.removeAll();
    // Callers may still share these records, so each is detached from the manager and not merely
    // dropped from the list.
    for (const std::shared_ptr<NetService> &service : std::as_const(m_services)) {
        service->setDelegate(nullptr);
        service->stopMonitoring();
    }
    // The browser forgets what it found without telling; a later start finds it all again.
    m_services.clear();
    m_instanceIdentifiers.clear();
    m_browser->stopBrowser();
    // Quiet: no close notification is posted and no retry is scheduled, so the retry state cleared
    // next stays empty.
    disconnectCurrentZizarid();
    m_closedZizarids.clear();
    m_retries.clear();
    m_retryTimer->stop();
}

// MARK: - Browsing

void SVSZizaridManager::browserDidFindService(const Notification &notification)
{
    const std::shared_ptr<NetService> service = FNNetServiceBrowser::serviceFromNotification(notification);
    if (!service)
        return;
    FN_DEBUG_LOG(FNApplicationChannel, "Sender found: %s", qUtf8Printable(service->name()));
    // The delegate is set before monitoring starts, so the first TXT update has somewhere to go.
    service->setDelegate(this);
    service->startMonitoring();
    m_services.append(service);
    // A sender found anew starts with no failures on its count, so its next failure waits one
    // second again.
    m_retries.remove(service->name());
    recordInstanceIdentifier(service.get());
    // The link can outlive its record. When a record of the same name turns up, the client is
    // given the new object, so that later isEqual checks compare against the record now listed.
    if (m_currentZizarid && m_currentZizarid->name() == service->name())
        m_currentZizarid->setNetService(service);
    postZizaridsDidChange();
}

void SVSZizaridManager::browserDidRemoveService(const Notification &notification)
{
    const std::shared_ptr<NetService> service = FNNetServiceBrowser::serviceFromNotification(notification);
    if (!service)
        return;
    FN_DEBUG_LOG(FNApplicationChannel, "Sender gone: %s", qUtf8Printable(service->name()));
    service->setDelegate(nullptr);
    service->stopMonitoring();
    // This compares pointers, unlike the isEqual lookups elsewhere, so it relies on the
    // notification carrying the same object that was added when the service was found.
    m_services.removeAll(service);
    removeFromClosed(*service);
    m_retries.remove(service->name());
    // A link still being made to a record that has gone cannot be made (its address is being
    // looked up, until that times out): given up now. One that is up stays while its record is away.
    if (m_currentZizarid && m_currentZizarid->netService()->isEqual(*service) && !m_currentZizarid->isCWRReady()) {
        FN_DEBUG_LOG(FNApplicationChannel, "Sender %s gone before its link was made", qUtf8Printable(service->name()));
        // Unobserved first: the close may tell of itself at once, as in disconnectCurrentZizarid.
        m_clientObservations.removeAll();
        m_currentZizarid->closeConnectionWithError(std::nullopt);
        // The invalid QVariant means the close notification goes out without an error entry. The
        // record has already left the list, so no retry is set up for it.
        dropCurrentZizarid(QVariant());
    }
    postZizaridsDidChange();
}

void SVSZizaridManager::netServiceDidUpdateTXTRecordData(NetService *service, const QByteArray &)
{
    recordInstanceIdentifier(service);
    // Posted even when no identifier could be recorded, since other entries of the record may have
    // changed and metadataForZizarid reads them afresh on each call.
    postZizaridsDidChange();
}

void SVSZizaridManager::recordInstanceIdentifier(NetService *service)
{
    // No error is logged here for a missing record: a TXT record that arrives later comes through
    // netServiceDidUpdateTXTRecordData and is recorded then.
    const std::optional<TXTRecordDictionary> dictionary = txtDictionary(*service);
    if (!dictionary)
        return;
    const QByteArray value = dictionary->value(kInstanceIdentifierKey);
    // Null means the key is absent, which is different from a present but empty value. An empty
    // identifier can be stored, but zizaridWithClientInstanceID refuses to look one up.
    if (value.isNull()) {
        FNLogError(QStringLiteral("No instance-identifier %1 %2").arg(service->name(), QString::fromLatin1(service->TXTRecordData().toHex())));
        return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder does its work while converting to QString, so hasError has an answer only after
    // this line. Being stateless, it counts a sequence cut off at the end as an error and does not
    // wait for more bytes.
    const QString identifier = decoder(value);
    if (decoder.hasError()) {
        FNLogError(QStringLiteral("instance-identifier not UTF8 %1 %2").arg(service->name(), QString::fromLatin1(value.toHex())));
        return;
    }
    FN_DEBUG_LOG(FNApplicationChannel, "Sender %s is instance %s", qUtf8Printable(service->name()), qUtf8Printable(identifier));
    // Maps to the name and not to the record, so a lookup finds whichever record is listed under
    // that name at the time. If two senders give the same identifier, the last one recorded wins.
    m_instanceIdentifiers.insert(identifier, service->name());
}

void SVSZizaridManager::postZizaridsDidChange()
{
    NotificationCenter::defaultCenter().postNotification(SVSZizaridManagerZizaridsDidChangeNotification, this);
}

// MARK: - Lookups

bool SVSZizaridManager::isListed(const NetService &service) const
{
    return std::any_of(m_services.begin(), m_services.end(), [&](const auto &s) { return s->isEqual(service); });
}

bool SVSZizaridManager::isClosed(const NetService &service) const
{
    return std::any_of(m_closedZizarids.begin(), m_closedZizarids.end(),
                       [&](const std::shared_ptr<NetService> &closed) { return closed->isEqual(service); });
}

void SVSZizaridManager::removeFromClosed(const NetService &service)
{
    m_closedZizarids.removeIf([&](const std::shared_ptr<NetService> &closed) { return closed->isEqual(service); });
}

QList<std::shared_ptr<NetService>> SVSZizaridManager::zizaridsIncludingClosed(bool includingClosed) const
{
    if (!m_isStarted)
        return {};
    QList<std::shared_ptr<NetService>> services = m_services;
    if (m_currentZizarid) {
        const std::shared_ptr<NetService> &current = m_currentZizarid->netService();
        // A sender whose link is up stays in the answer even after its record has gone from the
        // network. It is added only if no equal record is listed, so it never shows twice.
        if (std::none_of(services.begin(), services.end(), [&](const auto &s) { return s->isEqual(*current); }))
            services.append(current);
    }
    if (!includingClosed)
        services.removeIf([this](const std::shared_ptr<NetService> &s) { return isClosed(*s); });
    // Names differing only in case compare as equal and keep the order in which they were found,
    // thanks to the stable sort.
    std::stable_sort(services.begin(), services.end(), [](const auto &a, const auto &b) {
        return a->name().compare(b->name(), Qt::CaseInsensitive) < 0;
    });
    return services;
}

std::shared_ptr<NetService> SVSZizaridManager::zizaridWithName(const QString &name) const
{
    if (!m_isStarted || name.isEmpty())
        return nullptr;
    for (const std::shared_ptr<NetService> &service : m_services) {
        // The first record with this name decides: if it is closed the answer is null and the
        // search stops. The current sender is not added here, so one whose record is away is not
        // found, unlike in zizaridsIncludingClosed.
        if (service->name() == name)
            return isClosed(*service) ? nullptr : service;
    }
    return nullptr;
}

std::shared_ptr<NetService> SVSZizaridManager::zizaridWithClientInstanceID(const QString &instanceIdentifier) const
{
    if (instanceIdentifier.isEmpty())
        return nullptr;
    // An unknown identifier gives an empty name, which zizaridWithName answers with null. An entry
    // left behind by a sender that has gone ends the same way, as its name is no longer listed.
    return zizaridWithName(m_instanceIdentifiers.value(instanceIdentifier));
}

std::optional<SVSMetadata> SVSZizaridManager::metadataForZizarid(const std::shared_ptr<NetService> &service) const
{
    if (!service)
        return std::nullopt;
    const std::optional<TXTRecordDictionary> dictionary = txtDictionary(*service);
    if (!dictionary)
        return std::nullopt;
    return SVSMetadata::initWithTXTRecord(*dictionary);
}

// MARK: - Selection

bool SVSZizaridManager::selectZizarid(const std::shared_ptr<NetService> &service)
{
    // Null means deselect. True means that this was done or that the new link was opened; false
    // means the sender is not listed, is already the current one, or could not be opened.
    if (!service) {
        disconnectCurrentZizarid();
        return true;
    }
    if (!isListed(*service))
        return false;
    if (m_currentZizarid && m_currentZizarid->netService()->isEqual(*service))
        return false;

    // The old link goes before the new one is tried, so when opening fails there is no current
    // sender at all. A closed sender is not refused here: choosing it by hand tries it at once.
    disconnectCurrentZizarid();
    FN_DEBUG_LOG(FNApplicationChannel, "Linking sender %s", qUtf8Printable(service->name()));
    auto client = std::make_unique<CWRClient>(service, m_clientTimerScheduler);
    if (ErrorOr error = client->openConnection()) {
        FNLogError(QStringLiteral("%1: %2").arg(QLatin1String(Q_FUNC_INFO), error->debugDescription()));
        // A sender that was already closed can end up in the set twice. Both removals from the set
        // take out every match, so one pass is enough to free it.
        m_closedZizarids.append(service);
        tryAgainLater(service);
        return false;
    }
    removeFromClosed(*service);
    // The time counts from the successful open, not from when the link became ready.
    // currentZizaridDidClose therefore checks readiness as well as age.
    m_linkedAtMs = nowMs();
    m_currentZizarid = std::move(client);
    CWRClient *current = m_currentZizarid.get();
    // Both notifications lead to the same handler. Whichever comes first drops the client and its
    // observations, so one lost link is not counted as two failures.
    m_clientObservations.observe(HWConnectionDelegateDidCloseNotification, current,
                                 [this](const Notification &n) { currentZizaridDidClose(n); });
    m_clientObservations.observe(HWConnectionDelegateErrorNotification, current,
                                 [this](const Notification &n) { currentZizaridDidClose(n); });
    return true;
}

void SVSZizaridManager::disconnectCurrentZizarid()
{
    if (!m_currentZizarid)
        return;
    // Unobserved before closing, because the close may post at once, and currentZizaridDidClose
    // would then treat a deliberate disconnect as a failure and schedule a retry.
    m_clientObservations.removeAll();
    m_currentZizarid->closeConnectionWithError(std::nullopt);
    m_currentZizarid->invalidate();
    m_currentZizarid.reset();
}

void SVSZizaridManager::currentZizaridDidClose(const Notification &notification)
{
    // Ignores a notification from any client but the current one, such as one already replaced.
    if (!m_currentZizarid || notification.object != m_currentZizarid.get())
        return;
    const std::shared_ptr<NetService> service = m_currentZizarid->netService();
    FN_DEBUG_LOG(FNApplicationChannel, "Link to sender %s closed", qUtf8Printable(service->name()));
    // A record that went while the link was closing is forgotten, not kept as closed: a sender
    // that comes back under that name is a new one (and would otherwise never be taken).
    if (isListed(*service)) {
        if (!isClosed(*service))
            m_closedZizarids.append(service);
        // A link that was up a good while starts the back-off afresh.
        if (m_currentZizarid->isCWRReady() && nowMs() - m_linkedAtMs >= kSettledLinkMs)
            m_retries.remove(service->name());
        // With two failures on the count, a link that closes after 3 seconds waits 4 seconds. Had
        // it been ready and up for 12, the count would have been dropped and the wait would be 1
        // second.
        tryAgainLater(service);
    }
    // Comes last, so that whoever hears of the close already finds the sender in the closed set
    // with its retry scheduled.
    dropCurrentZizarid(notification.userInfo.value(HWConnectionDelegateErrorUserInfoKey));
}

void SVSZizaridManager::dropCurrentZizarid(const QVariant &error)
{
    if (!m_currentZizarid)
        return;
    m_clientObservations.removeAll();
    // Moved out before the notification is posted, so a listener finds no current sender and can
    // select another one from inside its handler.
    std::unique_ptr<CWRClient> client = std::move(m_currentZizarid);
    client->invalidate();
    QVariantMap userInfo;
    if (error.isValid())
        userInfo.insert(SVSZizaridManagerErrorUserInfoKey, error);
    // The client may be inside its own call that posted this: let it finish before it goes.
    QTimer::singleShot(0, [doomed = std::shared_ptr<CWRClient>(std::move(client))] {});
    NotificationCenter::defaultCenter().postNotification(SVSZizaridManagerCurrentZizaridDidCloseNotification, this, userInfo);
}

// MARK: - Trying again

void SVSZizaridManager::tryAgainLater(const std::shared_ptr<NetService> &service)
{
    // A sender no longer listed gets no retry entry; if it comes back, browserDidFindService
    // starts it afresh.
    if (!isListed(*service))
        return;
    Retry &retry = m_retries[service->name()];
    // Counts 0 to 4 give 1000, 2000, 4000, 8000 and 16000 ms; from 5 on, 32000 is cut to 30000.
    // Capping the shift at 5 keeps it from overflowing however long the failures go on.
    const qint64 delay = std::min(kFirstRetryDelayMs << std::min(retry.failures, 5), kLongestRetryDelayMs);
    ++retry.failures;
    retry.dueMs = nowMs() + delay;
    FN_DEBUG_LOG(FNApplicationChannel, "Link to sender %s lost %d times in a row: tried again in %lld ms",
                 qUtf8Printable(service->name()), retry.failures, static_cast<long long>(delay));
    // Only the timer lets senders out of the closed set, never a caller in the middle of a close.
    startRetryTimer();
}

void SVSZizaridManager::startRetryTimer()
{
    // One single-shot timer serves all senders and is set for the earliest due time. Here -1 means
    // none found yet, while a dueMs of 0 marks an entry that keeps its count but waits for
    // nothing. A time already past becomes a zero delay.
    qint64 nextDue = -1;
    for (const Retry &retry : std::as_const(m_retries)) {
        if (retry.dueMs != 0)
            nextDue = nextDue < 0 ? retry.dueMs : std::min(nextDue, retry.dueMs);
    }
    if (nextDue >= 0)
        m_retryTimer->start(static_cast<int>(std::max<qint64>(nextDue - nowMs(), 0)));
    else
        m_retryTimer->stop();
}

void SVSZizaridManager::tryAgainDueZizarids()
{
    // Read once, so every entry in this pass is judged against the same moment.
    const qint64 now = nowMs();
    bool changed = false;
    for (auto it = m_retries.begin(); it != m_retries.end(); ++it) {
        if (it->dueMs == 0 || it->dueMs > now)
            continue;
        it->dueMs = 0; // the count stays, so the next failure waits longer
        const QString &name = it.key();
        const qsizetype before = m_closedZizarids.size();
        // Matched by name because the retry entries are keyed by name.
        m_closedZizarids.removeIf([&](const std::shared_ptr<NetService> &closed) { return closed->name() == name; });
        changed = changed || m_closedZizarids.size() != before;
    }
    // Set up again for the remaining entries before anyone is told. The notification waits until
    // the loop is over, since a listener may select a sender and so change m_retries. Nothing is
    // linked here: the sender merely shows up as available again.
    startRetryTimer();
    if (changed)
        postZizaridsDidChange();
}
