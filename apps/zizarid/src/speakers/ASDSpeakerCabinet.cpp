/// The discovery half of the speaker collection: browsing, merging, adding, removing, re-connecting.
#include "speakers/ASDSpeakerCabinet.h"

#include "engine/CWServiceRecord.h"
#include "dnssd/NetService.h"
#include "foundation/DispatchQueue.h"
#include "foundation/RunLoop.h"
#include "shell/CWPreferences.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNStackTrace.h"

#include <QStringDecoder>
#include <QStringList>

namespace {

const char kPendingQueueLabel[] = "com.rizudoza.zizarid.pendingNetServices";

// Bounds on what the network hands us. A DNS label holds 63 bytes; a TXT record that a device
// could use sensibly fits in a few hundred, so 8 KiB leaves room for any real one.
constexpr int kMaxServiceNameBytes = 63;
constexpr int kMaxTXTRecordBytes = 8192;
// The merge key ("pk") is a 32-byte key written in hexadecimal; anything far longer is not one.
constexpr int kMaxUniqueIDBytes = 128;

const QStringList kMacOrHomePodModels = {
    QStringLiteral("AudioAccessory1"), QStringLiteral("AudioAccessory5"), QStringLiteral("AudioAccessory6"),
    QStringLiteral("MacBook"),         QStringLiteral("PowerBook"),       QStringLiteral("iMac"),
    QStringLiteral("Macmini"),         QStringLiteral("MacPro"),          QStringLiteral("PowerMac"),
};

bool isAirPlayFamilyType(const QString &type)
{
    return type == CWRAOPServiceType || type == CWAirPlayServiceType || type == CWZizaridSpeakerServiceType;
}

/// The value as UTF-8 text; null when absent or not valid UTF-8 (a value is never read half).
QString utf8Value(const ASDTXTRecord &txt, const QString &key)
{
    const auto it = txt.constFind(key);
    if (it == txt.cend() || it.value().isNull())
        return {};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(it.value());
    if (decoder.hasError())
        return {};
    return text;
}

ASDTXTRecord txtOf(const ASDNetService &service)
{
    return ASDSpeakerCabinet::checkedTXTRecord(service.name(), 0, service.TXTRecordData()).value_or(ASDTXTRecord{});
}

/// The record as a speaker keeps it: name, type, addresses and the checked TXT dictionary.
CWServiceRecordRef recordFromNetService(const ASDNetService &service)
{
    auto record = std::make_shared<CWServiceRecord>();
    record->name = service.name();
    record->type = service.type();
    record->domain = service.domain();
    record->addresses = service.addresses();
    record->txtRecord = txtOf(service);
    return record;
}

/// Records are main-thread objects: the queue hands the references it drops back to the main
/// thread, so that none is released elsewhere.
void releaseOnMain(QList<ASDNetServiceRef> services)
{
    if (!services.isEmpty())
        DispatchQueue::main().async([services = std::move(services)] {});
}

QString describe(const QList<ASDNetServiceRef> &services)
{
    QStringList names;
    for (const auto &service : services)
        names << service->name();
    return names.join(QStringLiteral(", "));
}

} // namespace

// The pending-services queue: one serial queue for the process, never ended, so that no one ever
// waits for it to drain (a block on it may be waiting for the main thread).
static DispatchQueue &pendingNetServicesQueue()
{
    static DispatchQueue *const queue = new DispatchQueue(QString::fromLatin1(kPendingQueueLabel));
    return *queue;
}

// The merge table. The blocks on the queue hold it, not the cabinet: the cabinet may go while one
// waits, and the table goes with the last block.
struct ASDSpeakerCabinet::PendingState
{
    struct Entry
    {
        QMap<QString, ASDNetServiceRef> byType;
        // What the decision reads, taken on the main thread when each record was filed.
        QMap<QString, ASDTXTRecord> txtByType;
    };
    QHash<QString, Entry> partialNetServices; // only on the queue
    DispatchQueue *queue = &pendingNetServicesQueue();
};

// ---- The system's records and clock ----

namespace {

class SystemClock final : public ASDCabinetClock
{
public:
    double now() const override
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void performAfterDelay(double seconds, std::function<void()> block) override
    {
        RunLoop::main().performAfterDelay(seconds, std::move(block));
    }
};

} // namespace

std::shared_ptr<ASDCabinetClock> ASDCabinetClock::systemClock()
{
    static const auto clock = std::make_shared<SystemClock>();
    return clock;
}

// ---- Creation ----

ASDSpeakerCabinet::ASDSpeakerCabinet(std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider,
                                     Environment environment)
    : _metadataProvider(std::move(metadataProvider))
    , m_pending(std::make_shared<PendingState>())
    , m_pendingBlocks(std::make_shared<std::atomic<int>>(0))
    , m_discovery(environment.discovery ? environment.discovery : ASDServiceDiscovery::systemDiscovery())
    , m_clock(environment.clock ? environment.clock : ASDCabinetClock::systemClock())
{
    _raopBrowser = m_discovery->browserForServiceType(CWRAOPServiceType);
    _airplayBrowser = m_discovery->browserForServiceType(CWAirPlayServiceType);
    _svsBrowser = m_discovery->browserForServiceType(CWZizaridSpeakerServiceType);
    _chromecastBrowser = m_discovery->browserForServiceType(CWChromecastServiceType);
    m_desertObserver.observe(CWSpeakerDidDesertNotification, nullptr,
                             [this](const Notification &notification) { speakerDidDesert(notification); });
    // On the next pass, so that a subclass is whole when its speakers are added.
    performAfterDelay(0.00001, [this] { addInitialSpeakers(); });
}

ASDSpeakerCabinet::~ASDSpeakerCabinet()
{
    m_alive.reset();
    stopNetBrowsers();
    NotificationCenter::defaultCenter().removeObserver(this);
    // The table is emptied on its queue, behind what is queued there; the main thread does not wait.
    auto pending = std::move(m_pending);
    DispatchQueue *queue = pending->queue;
    queue->async([pending = std::move(pending)]() mutable {
        QList<ASDNetServiceRef> left;
        for (const auto &entry : std::as_const(pending->partialNetServices))
            left += entry.byType.values();
        pending->partialNetServices.clear();
        releaseOnMain(std::move(left));
    });
}

void ASDSpeakerCabinet::performAfterDelay(double seconds, std::function<void()> block)
{
    m_clock->performAfterDelay(seconds, [alive = std::weak_ptr<int>(m_alive), block = std::move(block)] {
        if (!alive.expired())
            block();
    });
}

void ASDSpeakerCabinet::addInitialSpeakers()
{
    startNetBrowsers();
}

void ASDSpeakerCabinet::startNetBrowsers()
{
    if (m_browsing)
        return;
    m_browsing = true;
    const auto found = [this](const ASDNetServiceRef &service) { airplayServiceFound(service); };
    const auto removed = [this](const ASDNetServiceRef &service) { airplayServiceRemoved(service); };
    _raopBrowser->startBrowser(found, removed);
    _airplayBrowser->startBrowser(found, removed);
    _svsBrowser->startBrowser(found, removed);
    _chromecastBrowser->startBrowser([this](const ASDNetServiceRef &service) { chromecastServiceFound(service); },
                                     [this](const ASDNetServiceRef &service) { chromecastServiceRemoved(service); });
}

void ASDSpeakerCabinet::stopNetBrowsers()
{
    m_browsing = false;
    for (const auto &browser : {&_raopBrowser, &_airplayBrowser, &_svsBrowser, &_chromecastBrowser}) {
        if (*browser)
            (*browser)->stopBrowser();
    }
    for (const auto &service : std::exchange(_servicesPendingResolution, {})) {
        service->setDelegate(nullptr);
        service->stop();
    }
    for (const auto &service : std::exchange(_servicesPendingTXTRecord, {})) {
        service->setDelegate(nullptr);
        service->stopMonitoring();
    }
    // The records of this browse: a new one finds them again, as new records, and its records
    // are the ones followed from then on.
    for (const auto &service : std::exchange(m_monitoredServices, {})) {
        service->setDelegate(nullptr);
        service->stopMonitoring();
    }
}

// ---- The rules ----

std::optional<ASDTXTRecord> ASDSpeakerCabinet::checkedTXTRecord(const QString &name, int port, const QByteArray &data)
{
    const QByteArray nameBytes = name.toUtf8();
    if (nameBytes.isEmpty() || nameBytes.size() > kMaxServiceNameBytes || nameBytes.contains('\0'))
        return std::nullopt;
    if (port < 0 || port > 65535)
        return std::nullopt;
    if (data.size() > kMaxTXTRecordBytes)
        return std::nullopt;
    return NetService::dictionaryFromTXTRecordData(data);
}

QString ASDSpeakerCabinet::uniqueIDForServiceWithName(const QString &name, int port, const ASDTXTRecord &txtRecord)
{
    const QString pk = utf8Value(txtRecord, QStringLiteral("pk"));
    if (!pk.isEmpty() && pk.toUtf8().size() <= kMaxUniqueIDBytes)
        return pk;
    return QStringLiteral("%1-%2").arg(name).arg(port);
}

bool ASDSpeakerCabinet::isProbablyMacOrHomePod(const ASDTXTRecord &txtRecord)
{
    const QString model = utf8Value(txtRecord, QStringLiteral("am"));
    if (model.isNull())
        return false;
    for (const QString &prefix : kMacOrHomePodModels) {
        if (model.startsWith(prefix))
            return true;
    }
    return false;
}

bool ASDSpeakerCabinet::isChromecastGroupData(const ASDTXTRecord &txtRecord)
{
    return utf8Value(txtRecord, QStringLiteral("md")) == QStringLiteral("Google Cast Group");
}

// ---- Lookups ----

QList<std::shared_ptr<CWSpeaker>> ASDSpeakerCabinet::activeSpeakers() const
{
    QList<std::shared_ptr<CWSpeaker>> active;
    for (const auto &speaker : _speakers) {
        if (speaker->state() == CWSpeakerStateConnecting || speaker->state() == CWSpeakerStateConnected)
            active << speaker;
    }
    return active;
}

QList<std::shared_ptr<CWRemoteSpeaker>> ASDSpeakerCabinet::airplaySpeakers() const
{
    QList<std::shared_ptr<CWRemoteSpeaker>> airplay;
    for (const auto &speaker : _speakers) {
        if (speaker->speakerType() == CWSpeakerTypeRemote)
            if (auto remote = std::dynamic_pointer_cast<CWRemoteSpeaker>(speaker))
                airplay << remote;
    }
    return airplay;
}

void ASDSpeakerCabinet::disconnectAllSpeakers()
{
    for (const auto &speaker : _speakers)
        speaker->disconnect();
}

void ASDSpeakerCabinet::willTerminate()
{
    for (const auto &speaker : _speakers)
        speaker->willTerminate();
}

std::shared_ptr<CWRemoteSpeaker> ASDSpeakerCabinet::airplaySpeakerNamed(const QString &name) const
{
    for (const auto &speaker : airplaySpeakers()) {
        for (const auto &record : speaker->netServices()) {
            if (record && record->name == name)
                return speaker;
        }
    }
    return nullptr;
}

std::shared_ptr<CWRemoteSpeaker>
ASDSpeakerCabinet::airplaySpeakerForNetServices(const QList<ASDNetServiceRef> &services) const
{
    for (const auto &speaker : airplaySpeakers()) {
        for (const auto &record : speaker->netServices()) {
            for (const auto &service : services) {
                if (record && service && !service->name().isNull() && record->name == service->name())
                    return speaker;
            }
        }
    }
    return nullptr;
}

std::shared_ptr<CWSpeaker> ASDSpeakerCabinet::chromecastSpeakerForNetService(const ASDNetServiceRef &service) const
{
    if (!service)
        return nullptr;
    for (const auto &speaker : _speakers) {
        if (speaker->speakerType() != CWSpeakerTypeChromecast)
            continue;
        const auto *cast = dynamic_cast<const ASDChromecastSpeakerRecord *>(speaker.get());
        if (cast && cast->netService() && cast->netService()->name() == service->name())
            return speaker;
    }
    return nullptr;
}

std::shared_ptr<CWRemoteSpeaker> ASDSpeakerCabinet::pairedSpeakerForSyncID(const QString &syncID) const
{
    if (syncID.isNull())
        return nullptr;
    for (const auto &speaker : airplaySpeakers()) {
        if (speaker->tightSyncID().compare(syncID, Qt::CaseInsensitive) == 0 && !speaker->tightSyncID().isNull())
            return speaker;
    }
    return nullptr;
}

QList<ASDNetServiceRef> ASDSpeakerCabinet::netServicesForSpeaker(const CWRemoteSpeaker &speaker) const
{
    return m_speakerServices.value(&speaker);
}

// ---- AirPlay-family records ----

ASDNetServiceRef ASDSpeakerCabinet::refFor(const QList<ASDNetServiceRef> &list, const ASDNetService &service) const
{
    for (const auto &ref : list) {
        if (ref.get() == &service)
            return ref;
    }
    return nullptr;
}

void ASDSpeakerCabinet::airplayServiceFound(const ASDNetServiceRef &service)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Found %s (%s)", qUtf8Printable(service->name()), qUtf8Printable(service->type()));
    if (!refFor(_servicesPendingResolution, *service))
        _servicesPendingResolution << service;
    service->setDelegate(this);
    service->resolveWithTimeout(0.0);
}

void ASDSpeakerCabinet::netServiceDidResolveAddress(ASDNetService &service)
{
    const ASDNetServiceRef ref = refFor(_servicesPendingResolution, service);
    if (!ref)
        return;
    if (!isAirPlayFamilyType(service.type())) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s %s: Ignoring service type we don't care about: %s", "ASDSpeakerCabinet",
                     __func__, qUtf8Printable(service.type()));
        return;
    }
    service.setDelegate(nullptr);
    if (service.addresses().isEmpty())
        FN_DEBUG_LOG(FNNetworkActivityChannel, "%s %s: %s No addresses found", "ASDSpeakerCabinet", __func__,
                     qUtf8Printable(service.name()));
    else
        processNetService(ref);
    service.stop();
    _servicesPendingResolution.removeAll(ref);
}

void ASDSpeakerCabinet::netServiceDidNotResolve(ASDNetService &service)
{
    if (const ASDNetServiceRef ref = refFor(_servicesPendingResolution, service)) {
        service.setDelegate(nullptr);
        _servicesPendingResolution.removeAll(ref);
    }
}

void ASDSpeakerCabinet::processNetService(const ASDNetServiceRef &service)
{
    const std::optional<ASDTXTRecord> txt = checkedTXTRecord(service->name(), service->port(), service->TXTRecordData());
    if (!txt || service->port() <= 0) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "\tIgnoring %s (%s): its name, port or TXT record is out of bounds",
                     qUtf8Printable(service->name().left(kMaxServiceNameBytes)), qUtf8Printable(service->type()));
        return;
    }
    const QString type = service->type();
    const QString uniqueID = uniqueIDForServiceWithName(service->name(), service->port(), *txt);
    const double mergeTimeout = CWPreferences::sharedPrefs().bonjourMergeTimeoutInterval();

    ++*m_pendingBlocks;
    m_pending->queue->async([pending = m_pending, blocks = m_pendingBlocks, alive = std::weak_ptr<int>(m_alive),
                             this, service, type, uniqueID, txt = *txt, mergeTimeout]() mutable {
        auto &table = pending->partialNetServices;
        if (!table.contains(uniqueID))
            FN_DEBUG_LOG(FNNetworkActivityChannel, "\tNo services exist for %s...", qUtf8Printable(uniqueID));
        PendingState::Entry &entry = table[uniqueID];
        if (ASDNetServiceRef earlier = entry.byType.take(type))
            releaseOnMain({std::move(earlier)});
        entry.byType.insert(type, std::move(service));
        entry.txtByType.insert(type, txt);

        enum { Finish, Wait } decision = Wait;
        if (entry.byType.contains(CWZizaridSpeakerServiceType)) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "\t%s Is SVS, adding immediately...", qUtf8Printable(uniqueID));
            decision = Finish;
        } else if (entry.byType.contains(CWRAOPServiceType)
                   && !isProbablyMacOrHomePod(entry.txtByType.value(CWRAOPServiceType))) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "\t%s doesn't need _airplay, adding immediately...", qUtf8Printable(uniqueID));
            decision = Finish;
        } else if (entry.byType.contains(CWRAOPServiceType) && entry.byType.contains(CWAirPlayServiceType)) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "\t%s needs and has AP2, adding immediately...", qUtf8Printable(uniqueID));
            decision = Finish;
        } else {
            FN_DEBUG_LOG(FNNetworkActivityChannel,
                         entry.byType.contains(CWRAOPServiceType) ? "\t%s needs but doesn't have AP2, waiting..."
                                                                  : "\t%s has no _raop service yet, waiting...",
                         qUtf8Printable(uniqueID));
        }

        if (decision == Finish) {
            finishEntryOnQueue(*pending, alive, uniqueID);
        } else {
            DispatchQueue::main().sync([&] {
                if (alive.expired())
                    return;
                FN_DEBUG_LOG(FNNetworkActivityChannel, "\tDelaying add for %s", qUtf8Printable(uniqueID));
                performAfterDelay(mergeTimeout, [this, uniqueID] { finishAddingSpeaker(uniqueID); });
            });
        }
        --*blocks;
    });
}

void ASDSpeakerCabinet::finishAddingSpeaker(const QString &uniqueID)
{
    ++*m_pendingBlocks;
    m_pending->queue->async([pending = m_pending, blocks = m_pendingBlocks, alive = std::weak_ptr<int>(m_alive),
                             this, uniqueID] {
        if (!pending->partialNetServices.contains(uniqueID))
            FN_DEBUG_LOG(FNNetworkActivityChannel, "\tSpeaker already added, ignoring.");
        else
            finishEntryOnQueue(*pending, alive, uniqueID);
        --*blocks;
    });
}

void ASDSpeakerCabinet::finishEntryOnQueue(PendingState &pending, const std::weak_ptr<int> &alive,
                                           const QString &uniqueID)
{
    QList<ASDNetServiceRef> services = pending.partialNetServices.value(uniqueID).byType.values();
    DispatchQueue::main().sync([&] {
        if (!alive.expired())
            addAirPlaySpeakerWithServices(services);
    });
    pending.partialNetServices.remove(uniqueID);
    releaseOnMain(std::move(services));
    FN_DEBUG_LOG(FNNetworkActivityChannel, "\tRemoved service list for %s", qUtf8Printable(uniqueID));
}

bool ASDSpeakerCabinet::shouldAddAirPlaySpeaker(const QList<ASDNetServiceRef> &services)
{
    if (const auto present = airplaySpeakerForNetServices(services)) {
        if (present->state() == CWSpeakerStateConnected) {
            setZombie(present, false);
            QList<CWServiceRecordRef> records;
            for (const auto &service : services) {
                records << recordFromNetService(*service);
                monitorTXTRecord(service);
            }
            present->setNetServices(records);
            m_speakerServices.insert(present.get(), services);
            return false;
        }
        removeSpeaker(present);
    }

    if (giveLateAirPlayRecord(services))
        return false;

    bool hasRAOP = false;
    bool restricted = false;
    for (const auto &service : services) {
        if (service->type() == CWRAOPServiceType || service->type() == CWZizaridSpeakerServiceType)
            hasRAOP = true;
        if (service->type() == CWAirPlayServiceType && utf8Value(txtOf(*service), QStringLiteral("act")) == u"2")
            restricted = true;
    }
    if (!hasRAOP || restricted) {
        if (!hasRAOP)
            FN_DEBUG_LOG(FNNetworkActivityChannel, "%s has no RAOP record, skipping...", qUtf8Printable(describe(services)));
        else
            FN_DEBUG_LOG(FNNetworkActivityChannel, "%s set to restrive receiver mode, skipping...",
                         qUtf8Printable(describe(services)));
        if (FNDebugCenter::sharedCenter().isDebuggerActive(FNNetworkActivityChannel)) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "\tWill NOT add speaker %s with services:", qUtf8Printable(describe(services)));
            for (const auto &service : services)
                FN_DEBUG_LOG(FNNetworkActivityChannel, "\t\t- %s (%s)", qUtf8Printable(service->type()),
                             qUtf8Printable(service->name()));
        }
        return false;
    }
    return true;
}

bool ASDSpeakerCabinet::giveLateAirPlayRecord(const QList<ASDNetServiceRef> &services)
{
    // A device that was added on its RAOP record alone, and whose AirPlay record resolves later,
    // files that record under a merge entry of its own that holds no RAOP record: it would never
    // make a speaker, and the speaker would never learn the record. The speaker of the same device
    // (same merge key) takes it instead.
    for (const auto &service : services) {
        if (service->type() == CWRAOPServiceType || service->type() == CWZizaridSpeakerServiceType)
            return false;
    }
    bool given = false;
    for (const auto &service : services) {
        if (service->type() != CWAirPlayServiceType)
            continue;
        const QString uniqueID = uniqueIDForServiceWithName(service->name(), service->port(), txtOf(*service));
        for (const auto &speaker : airplaySpeakers()) {
            QList<ASDNetServiceRef> own = m_speakerServices.value(speaker.get());
            const bool sameDevice = std::any_of(own.cbegin(), own.cend(), [&](const ASDNetServiceRef &record) {
                return record->type() != CWAirPlayServiceType
                    && uniqueIDForServiceWithName(record->name(), record->port(), txtOf(*record)) == uniqueID;
            });
            if (!sameDevice)
                continue;
            if (utf8Value(txtOf(*service), QStringLiteral("act")) == u"2") {
                // The device has turned itself into a restricted receiver.
                removeSpeaker(speaker);
                given = true;
                break;
            }
            own.erase(std::remove_if(own.begin(), own.end(),
                                     [](const ASDNetServiceRef &record) { return record->type() == CWAirPlayServiceType; }),
                      own.end());
            own << service;
            monitorTXTRecord(service);
            QList<CWServiceRecordRef> records;
            for (const auto &record : own)
                records << recordFromNetService(*record);
            speaker->setNetServices(records);
            // A running connection reads the records on its own thread: the merged view is rebuilt
            // when it is idle, as every ended connection does anyway.
            if (speaker->state() == CWSpeakerStateIdle)
                speaker->reloadNetService();
            m_speakerServices.insert(speaker.get(), own);
            FN_DEBUG_LOG(FNNetworkActivityChannel, "\tGave %s to speaker %s", qUtf8Printable(service->name()),
                         qUtf8Printable(speaker->name()));
            given = true;
            break;
        }
    }
    return given;
}

std::shared_ptr<CWRemoteSpeaker> ASDSpeakerCabinet::newAirPlaySpeaker(const QList<ASDNetServiceRef> &services)
{
    QList<CWServiceRecordRef> records;
    for (const auto &service : services)
        records << recordFromNetService(*service);
    auto speaker = CWRemoteSpeaker::speakerWithNetServices(records, _metadataProvider, this);
    m_speakerServices.insert(speaker.get(), services);
    return speaker;
}

void ASDSpeakerCabinet::addAirPlaySpeakerWithServices(const QList<ASDNetServiceRef> &services)
{
    if (!shouldAddAirPlaySpeaker(services))
        return;
    for (const auto &service : services)
        monitorTXTRecord(service);
    const auto speaker = newAirPlaySpeaker(services);
    if (shouldHideSpeaker(speaker)) {
        addHiddenServices(services);
        m_speakerServices.remove(speaker.get());
        FN_DEBUG_LOG(FNNetworkActivityChannel, "\tHid speaker %s", qUtf8Printable(speaker->name()));
        return;
    }
    if (speaker->isStereoPaired()) {
        bool paired = false;
        for (const auto &service : services) {
            const QString syncID = utf8Value(txtOf(*service), QStringLiteral("tsid"));
            if (const auto partner = pairedSpeakerForSyncID(syncID); partner && partner != speaker) {
                partner->setPairedSpeaker(speaker);
                // The partner keeps its pair without owning it: the collection does, for as long
                // as the partner is in the list.
                m_stereoPartners.insert(partner.get(), speaker);
                paired = true;
                FN_DEBUG_LOG(FNNetworkActivityChannel, "\tAdded speaker %s as stereo pair of %s",
                             qUtf8Printable(speaker->name()), qUtf8Printable(partner->name()));
            }
        }
        if (paired)
            return;
    }
    addSpeaker(speaker);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "\tAdded speaker %s", qUtf8Printable(speaker->name()));
}

void ASDSpeakerCabinet::airplayServiceRemoved(const ASDNetServiceRef &service)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Lost %s (%s)", qUtf8Printable(service->name()), qUtf8Printable(service->type()));
    recordVanished(airplaySpeakerForNetServices({service}));
    forgetHiddenService(*service);
    if (refFor(m_monitoredServices, *service)) {
        service->setDelegate(nullptr);
        service->stopMonitoring();
        m_monitoredServices.removeAll(service);
    }
    if (refFor(_servicesPendingResolution, *service)) {
        service->setDelegate(nullptr);
        service->stop();
        _servicesPendingResolution.removeAll(service);
    }
}

void ASDSpeakerCabinet::recordVanished(const std::shared_ptr<CWSpeaker> &speaker)
{
    if (!speaker)
        return;
    // A speaker that is playing goes on without its records until it deserts or is switched off.
    if (speaker->state() == CWSpeakerStateConnected) {
        setZombie(speaker, true);
        return;
    }
    removeSpeaker(speaker);
}

bool ASDSpeakerCabinet::isZombie(const CWSpeaker &speaker)
{
    if (const auto *remote = dynamic_cast<const CWRemoteSpeaker *>(&speaker))
        return remote->isBonjourZombie();
    if (const auto *cast = dynamic_cast<const ASDChromecastSpeakerRecord *>(&speaker))
        return cast->isBonjourZombie();
    return false;
}

void ASDSpeakerCabinet::setZombie(const std::shared_ptr<CWSpeaker> &speaker, bool zombie)
{
    if (auto *remote = dynamic_cast<CWRemoteSpeaker *>(speaker.get()))
        remote->setBonjourZombie(zombie);
    else if (auto *cast = dynamic_cast<ASDChromecastSpeakerRecord *>(speaker.get()))
        cast->setBonjourZombie(zombie);
    const CWSpeaker *key = speaker.get();
    if (const NotificationCenter::Token token = m_zombieObservers.take(key))
        NotificationCenter::defaultCenter().removeObserver(token);
    if (!zombie)
        return;
    // Nothing would ever bring a zombie's records back to it once it is switched off: it leaves the
    // list when it becomes idle, as it does when it deserts.
    m_zombieObservers.insert(key, NotificationCenter::defaultCenter().addObserver(
                                      this, CWSpeakerDidChangeStateNotification, key, [this, key](const Notification &n) {
                                          if (n.userInfo.value(CWSpeakerNewStateKey).toUInt() != CWSpeakerStateIdle)
                                              return;
                                          for (const auto &listed : _speakers) {
                                              if (listed.get() == key && isZombie(*listed)) {
                                                  removeSpeaker(listed);
                                                  return;
                                              }
                                          }
                                      }));
}

void ASDSpeakerCabinet::monitorTXTRecord(const ASDNetServiceRef &service)
{
    service->setDelegate(this);
    service->startMonitoring();
    if (!refFor(m_monitoredServices, *service))
        m_monitoredServices << service;
}

void ASDSpeakerCabinet::netServiceDidUpdateTXTRecordData(ASDNetService &service, const QByteArray &data)
{
    const std::optional<ASDTXTRecord> checked = checkedTXTRecord(service.name(), 0, data);
    const ASDTXTRecord txt = checked.value_or(ASDTXTRecord{});
    const ASDNetServiceRef ref = refFor(m_monitoredServices, service);
    std::shared_ptr<CWRemoteSpeaker> speaker = airplaySpeakerNamed(service.name());

    if (service.type() == CWAirPlayServiceType && checked) {
        const QString act = utf8Value(txt, QStringLiteral("act"));
        if (speaker && act == u"2") {
            removeSpeaker(speaker);
            speaker.reset();
        } else if (!speaker && act != u"2" && ref && !isHiddenService(*ref)) {
            // (A hidden device keeps its records aside as they are: they change in place.)
            // The device's other records are filed again with it: on its own an AirPlay record
            // makes no speaker, and the device would stay away until it published anew.
            const QString uniqueID = uniqueIDForServiceWithName(ref->name(), ref->port(), txt);
            const QList<ASDNetServiceRef> monitored = m_monitoredServices;
            for (const auto &record : monitored) {
                if (record == ref || uniqueIDForServiceWithName(record->name(), record->port(), txtOf(*record)) == uniqueID)
                    processNetService(record);
            }
        }
    }
    if (speaker && speaker->isStereoPairable() && checked) {
        const QString syncID = utf8Value(txt, QStringLiteral("tsid"));
        if (speaker->isStereoPaired() && speaker->tightSyncID() != syncID) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "%s has been unpaired...", qUtf8Printable(speaker->name()));
            QList<ASDNetServiceRef> again = m_speakerServices.value(speaker.get());
            if (const auto partner = speaker->pairedSpeaker())
                again += m_speakerServices.value(partner.get());
            removeSpeaker(speaker);
            for (const auto &record : again)
                processNetService(record);
        } else if (!speaker->isStereoPaired() && !syncID.isEmpty()) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "%s has been paired...", qUtf8Printable(speaker->name()));
            const QList<ASDNetServiceRef> again = m_speakerServices.value(speaker.get());
            removeSpeaker(speaker);
            for (const auto &record : again)
                processNetService(record);
        }
    }

    if (const ASDNetServiceRef pending = refFor(_servicesPendingTXTRecord, service); pending && !data.isEmpty()) {
        pending->stopMonitoring();
        pending->setDelegate(nullptr);
        _servicesPendingTXTRecord.removeAll(pending);
        if (checked && !isChromecastGroupData(txt))
            addChromecastSpeakerForService(pending);
    }
}

// ---- Cast records ----

std::shared_ptr<CWSpeaker> ASDSpeakerCabinet::newChromecastSpeaker(const ASDNetServiceRef &)
{
    return nullptr;
}

void ASDSpeakerCabinet::addChromecastSpeakerForService(const ASDNetServiceRef &service)
{
    const auto speaker = newChromecastSpeaker(service);
    if (!speaker)
        return;
    if (shouldHideSpeaker(speaker)) {
        addHiddenChromecastService(service);
        return;
    }
    addSpeaker(speaker);
}

void ASDSpeakerCabinet::chromecastServiceFound(const ASDNetServiceRef &service)
{
    if (const auto speaker = chromecastSpeakerForNetService(service)) {
        if (speaker->state() == CWSpeakerStateConnected) {
            setZombie(speaker, false);
            if (auto *cast = dynamic_cast<ASDChromecastSpeakerRecord *>(speaker.get()))
                cast->setNetService(service);
            return;
        }
        removeSpeaker(speaker);
    }
    const QByteArray data = service->TXTRecordData();
    if (!data.isEmpty()) {
        const auto txt = checkedTXTRecord(service->name(), 0, data);
        if (txt && !isChromecastGroupData(*txt))
            addChromecastSpeakerForService(service);
        return;
    }
    if (!refFor(_servicesPendingTXTRecord, *service))
        _servicesPendingTXTRecord << service;
    service->setDelegate(this);
    service->startMonitoring();
}

void ASDSpeakerCabinet::chromecastServiceRemoved(const ASDNetServiceRef &service)
{
    recordVanished(chromecastSpeakerForNetService(service));
    if (refFor(_servicesPendingTXTRecord, *service)) {
        service->setDelegate(nullptr);
        service->stopMonitoring();
        _servicesPendingTXTRecord.removeAll(service);
    }
    _hiddenChromecastServices.removeAll(service);
}

// ---- Hidden records ----

namespace {
bool sameRecord(const ASDNetService &a, const ASDNetService &b)
{
    return a.name() == b.name() && a.type() == b.type();
}
} // namespace

void ASDSpeakerCabinet::addHiddenServices(const QList<ASDNetServiceRef> &services)
{
    // A device hidden before keeps one set of records: the newer one replaces it.
    for (auto entry = _hiddenServices.begin(); entry != _hiddenServices.end(); ++entry) {
        for (const auto &kept : *entry) {
            for (const auto &service : services) {
                if (sameRecord(*kept, *service)) {
                    *entry = services;
                    return;
                }
            }
        }
    }
    _hiddenServices << services;
}

bool ASDSpeakerCabinet::isHiddenService(const ASDNetService &service) const
{
    for (const auto &entry : _hiddenServices)
        for (const auto &kept : entry)
            if (sameRecord(*kept, service))
                return true;
    return false;
}

void ASDSpeakerCabinet::forgetHiddenService(const ASDNetService &service)
{
    // Unhiding builds the speaker from what is kept: a device that left the network while hidden
    // would come back as a speaker that can never play, and never leave the list.
    for (auto &entry : _hiddenServices)
        entry.removeIf([&](const ASDNetServiceRef &kept) { return sameRecord(*kept, service); });
    _hiddenServices.removeIf([](const QList<ASDNetServiceRef> &entry) { return entry.isEmpty(); });
}

QList<ASDNetServiceRef> ASDSpeakerCabinet::takeHiddenServicesNamed(const QString &name)
{
    for (qsizetype i = 0; i < _hiddenServices.size(); ++i) {
        for (const auto &service : _hiddenServices[i]) {
            if (service->name() == name)
                return _hiddenServices.takeAt(i);
        }
    }
    return {};
}

void ASDSpeakerCabinet::addHiddenChromecastService(const ASDNetServiceRef &service)
{
    if (!refFor(_hiddenChromecastServices, *service))
        _hiddenChromecastServices << service;
}

ASDNetServiceRef ASDSpeakerCabinet::takeHiddenChromecastServiceNamed(const QString &name)
{
    for (qsizetype i = 0; i < _hiddenChromecastServices.size(); ++i) {
        if (_hiddenChromecastServices[i]->name() == name)
            return _hiddenChromecastServices.takeAt(i);
    }
    return nullptr;
}

// ---- The list ----

void ASDSpeakerCabinet::postSpeakerNotification(const QString &name, const std::shared_ptr<CWSpeaker> &speaker)
{
    NotificationCenter::defaultCenter().postNotification(
        name, this, {{CWSpeakerCabientSpeakerKey, QVariant::fromValue(speaker)}});
}

void ASDSpeakerCabinet::addSpeaker(const std::shared_ptr<CWSpeaker> &speaker)
{
    if (!speaker)
        return;
    QList<std::shared_ptr<CWSpeaker>> speakers = _speakers;
    if (speaker->speakerType() == CWSpeakerTypeLocal)
        speakers.prepend(speaker);
    else
        speakers.append(speaker);
    _speakers = speakers;
    postSpeakerNotification(CWSpeakerCabinetDidAddSpeakerNotification, speaker);
    if (shouldRetransmitForSpeaker(speaker)) {
        performAfterDelay(1.0, [weak = std::weak_ptr<CWSpeaker>(speaker)] {
            if (const auto speaker = weak.lock())
                speaker->connectWithAutoStart(true, false);
        });
    }
}

bool ASDSpeakerCabinet::shouldRetransmitForSpeaker(const std::shared_ptr<CWSpeaker> &speaker) const
{
    const bool autoStart = const_cast<ASDSpeakerCabinet *>(this)->autoStartForSpeaker(speaker);
    const QString identifier = speaker->longIdentifier();
    const auto transmit = _speakerLastTransmitDates.constFind(identifier);
    if (transmit == _speakerLastTransmitDates.cend())
        return autoStart;
    if (autoStart) {
        const auto error = _speakerLastErrorDates.constFind(identifier);
        return !(error != _speakerLastErrorDates.cend() && *error - *transmit > 15.0);
    }
    return m_clock->now() - *transmit <= 60.0;
}

void ASDSpeakerCabinet::removeSpeaker(const std::shared_ptr<CWSpeaker> &speakerToRemove)
{
    // Held here: the caller's reference may be an element of the list this replaces.
    const std::shared_ptr<CWSpeaker> speaker = speakerToRemove;
    if (!speaker || !_speakers.contains(speaker))
        return;
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Remove speaker %s called from %s", qUtf8Printable(speaker->name()),
                 qUtf8Printable(FNStackTrace::fromCurrentStack().description()));
    const QString identifier = speaker->longIdentifier();
    if (speaker->state() == CWSpeakerStateConnected) {
        _speakerLastTransmitDates.insert(identifier, m_clock->now());
        _speakerLastErrorDates.remove(identifier);
    }
    if (const NotificationCenter::Token token = m_zombieObservers.take(speaker.get()))
        NotificationCenter::defaultCenter().removeObserver(token);
    postSpeakerNotification(CWSpeakerCabinetWillRemoveSpeakerNotification, speaker);
    QList<std::shared_ptr<CWSpeaker>> speakers = _speakers;
    speakers.removeAll(speaker);
    _speakers = speakers;
    if (const auto *remote = dynamic_cast<const CWRemoteSpeaker *>(speaker.get())) {
        m_speakerServices.remove(remote);
        if (const auto partner = m_stereoPartners.take(remote))
            m_speakerServices.remove(partner.get());
    }
    postSpeakerNotification(CWSpeakerCabinetDidRemoveSpeakerNotification, speaker);

    if (speaker->state() != CWSpeakerStateIdle && !_removedSpeakers.contains(speaker)) {
        _removedSpeakers << speaker;
        const CWSpeaker *key = speaker.get();
        m_removedObservers.insert(key, NotificationCenter::defaultCenter().addObserver(
                                           this, CWSpeakerDidChangeStateNotification, key,
                                           [this](const Notification &n) { removedSpeakerDidChangeState(n); }));
        speaker->disconnect();
    }
}

void ASDSpeakerCabinet::removedSpeakerDidChangeState(const Notification &notification)
{
    const auto *key = notification.objectAs<CWSpeaker>();
    if (notification.userInfo.value(CWSpeakerNewStateKey).toUInt() != CWSpeakerStateIdle)
        return;
    NotificationCenter::defaultCenter().removeObserver(m_removedObservers.take(key));
    // Held until here: the speaker may be released as soon as it leaves the list.
    std::shared_ptr<CWSpeaker> keep;
    for (const auto &speaker : _removedSpeakers) {
        if (speaker.get() == key)
            keep = speaker;
    }
    _removedSpeakers.removeAll(keep);
    if (_removedSpeakers.isEmpty())
        NotificationCenter::defaultCenter().postNotification(CWSpeakerCabinetDidRemoveAndDisconnectSpeakersNotification,
                                                             this);
}

void ASDSpeakerCabinet::speakerDidDesert(const Notification &notification)
{
    std::shared_ptr<CWSpeaker> speaker;
    for (const auto &candidate : _speakers) {
        if (candidate.get() == notification.objectAs<CWSpeaker>())
            speaker = candidate;
    }
    if (!speaker)
        return;
    const QString identifier = speaker->longIdentifier();
    const double now = m_clock->now();
    _speakerLastErrorDates.insert(identifier, now);
    if (speaker->state() == CWSpeakerStateConnected) {
        _speakerLastTransmitDates.insert(identifier, now);
        speaker->disconnect();
    } else if (!_speakerLastTransmitDates.contains(identifier)) {
        _speakerLastTransmitDates.insert(identifier, now);
    }
    if (isZombie(*speaker))
        removeSpeaker(speaker);
}
