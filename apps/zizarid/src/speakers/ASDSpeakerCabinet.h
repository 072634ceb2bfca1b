#pragma once
/// The discovery half of the one collection of speakers. It browses the four DNS-SD service types
/// ("_raop._tcp.", "_airplay._tcp.", "_zizaridspeaker._tcp.", "_googlecast._tcp."), resolves the
/// AirPlay-family records, merges the records one device publishes under several types into one
/// speaker, makes the AirPlay speakers (and, through a seam, Cast speakers), keeps the list of
/// speakers with add and remove notifications, re-connects speakers that dropped out, and answers
/// lookups. `CWSpeakerCabinet` builds the rest of the collection on it and overrides the hooks.
///
/// Main thread, except the merge table, which lives on the pending-services queue; that queue
/// reaches the main thread only by waiting on it, and the main thread never waits on the queue.

#include "engine/CWRemoteSpeaker.h"
#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/NotificationCenter.h"
#include "speakers/ASDNetService.h"
#include "speakers/CWSpeaker.h"
#include "speakers/CWSpeakerCabinetInterface.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class DispatchQueue;

inline const QString CWSpeakerCabinetDidAddSpeakerNotification = QStringLiteral("CWSpeakerCabinetDidAddSpeaker");
inline const QString CWSpeakerCabinetWillRemoveSpeakerNotification = QStringLiteral("CWSpeakerCabinetWillRemoveSpeaker");
inline const QString CWSpeakerCabinetDidRemoveSpeakerNotification = QStringLiteral("CWSpeakerCabinetDidRemoveSpeaker");
/// The last speaker removed while not idle has become idle (no user info).
inline const QString CWSpeakerCabinetDidRemoveAndDisconnectSpeakersNotification =
    QStringLiteral("CWSpeakerCabinetDidRemoveAndDisconnectSpeakers");
/// The user-info key of the speaker (a `std::shared_ptr<CWSpeaker>` in the QVariant).
inline const QString CWSpeakerCabientSpeakerKey = QStringLiteral("CWSpeaker");

inline const QString CWChromecastServiceType = QStringLiteral("_googlecast._tcp.");

/// What the collection needs of a Cast speaker (speaker type 5): its one record and the zombie
/// mark. Cast speakers implement it beside `CWSpeaker`.
class ASDChromecastSpeakerRecord
{
public:
    virtual ~ASDChromecastSpeakerRecord() = default;
    virtual ASDNetServiceRef netService() const = 0;
    virtual void setNetService(const ASDNetServiceRef &service) = 0;
    virtual bool isBonjourZombie() const = 0;
    virtual void setBonjourZombie(bool zombie) = 0;
};

/// TXT keys and values as the collection reads them.
using ASDTXTRecord = QMap<QString, QByteArray>;

class ASDSpeakerCabinet : public CWSpeakerCabinetInterface,
                          public CWRemoteSpeakerRTSPDelegate,
                          private ASDNetServiceDelegate
{
public:
    /// Where the records come from and what time it is; the defaults are the system's.
    struct Environment
    {
        std::shared_ptr<ASDServiceDiscovery> discovery;
        std::shared_ptr<ASDCabinetClock> clock;
    };

    /// Makes the browsers, the tables and the queue, follows desertion, and schedules
    /// `addInitialSpeakers` for the next pass of the main loop.
    explicit ASDSpeakerCabinet(std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider = {},
                               Environment environment = {});
    ~ASDSpeakerCabinet() override;
    ASDSpeakerCabinet(const ASDSpeakerCabinet &) = delete;
    ASDSpeakerCabinet &operator=(const ASDSpeakerCabinet &) = delete;

    /// The base starts browsing; subclasses add their own speakers first.
    virtual void addInitialSpeakers();
    void startNetBrowsers();
    /// Stops browsing and drops every record waiting for its resolution or its TXT record.
    void stopNetBrowsers();
    bool isBrowsing() const { return m_browsing; }

    std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider() const { return _metadataProvider; }

    /// Inserts the speaker (the local one first, others at the end), posts the add notification
    /// and re-connects it a second later when `shouldRetransmitForSpeaker` says so.
    virtual void addSpeaker(const std::shared_ptr<CWSpeaker> &speaker);
    /// Takes the speaker out of the list; one that is not idle is disconnected and held until it
    /// is idle.
    virtual void removeSpeaker(const std::shared_ptr<CWSpeaker> &speaker);

    QList<std::shared_ptr<CWSpeaker>> allSpeakers() const override { return _speakers; }
    /// Connecting or connected.
    QList<std::shared_ptr<CWSpeaker>> activeSpeakers() const;
    QList<std::shared_ptr<CWRemoteSpeaker>> airplaySpeakers() const;
    bool hasRemovedSpeakers() const { return !_removedSpeakers.isEmpty(); }
    /// Tells every speaker to disconnect, idle ones too (the interface's form skips those).
    void disconnectAllSpeakers() override;
    virtual void willTerminate();

    // Lookups.
    /// The first AirPlay speaker one of whose records is named like one of these records.
    std::shared_ptr<CWRemoteSpeaker> airplaySpeakerForNetServices(const QList<ASDNetServiceRef> &services) const;
    std::shared_ptr<CWSpeaker> chromecastSpeakerForNetService(const ASDNetServiceRef &service) const;
    std::shared_ptr<CWRemoteSpeaker> pairedSpeakerForSyncID(const QString &syncID) const;

    // The rules.
    /// "pk" as text when the record has one, else "<name>-<port>".
    static QString uniqueIDForServiceWithName(const QString &name, int port, const ASDTXTRecord &txtRecord);
    /// Macs and HomePods need their "_airplay._tcp." record before they are added.
    static bool isProbablyMacOrHomePod(const ASDTXTRecord &txtRecord);
    static bool isChromecastGroupData(const ASDTXTRecord &txtRecord);
    /// The TXT dictionary of a record, or none when the record breaks the bounds the collection
    /// keeps to (name, port, keys and values).
    static std::optional<ASDTXTRecord> checkedTXTRecord(const QString &name, int port, const QByteArray &data);
    bool shouldAddAirPlaySpeaker(const QList<ASDNetServiceRef> &services);
    /// Files the record under its device's merge entry and adds the device when it is complete,
    /// else after the merge time-out.
    void processNetService(const ASDNetServiceRef &service);
    /// Adds the device of a merge entry (at most once); from any thread.
    void finishAddingSpeaker(const QString &uniqueID);
    bool shouldRetransmitForSpeaker(const std::shared_ptr<CWSpeaker> &speaker) const;

    // Hooks for the subclass.
    virtual bool shouldHideSpeaker(const std::shared_ptr<CWSpeaker> &speaker) { return false; }
    virtual bool autoStartForSpeaker(const std::shared_ptr<CWSpeaker> &speaker) { return false; }
    QString speakerRequestsDACPIdentifier(CWRemoteSpeaker &speaker) override { return {}; }
    QString speakerRequestsInstanceIdentifier(CWRemoteSpeaker &speaker) override { return {}; }
    int32_t speakerDodovevazuRemotePortNumber(CWRemoteSpeaker &speaker) override { return 0; }

    // Hidden records, for hiding and unhiding.
    /// Keeps the records of a hidden AirPlay speaker so that it can come back.
    void addHiddenServices(const QList<ASDNetServiceRef> &services);
    /// Takes the kept records one of which is named `name` out of the hidden list (empty: none).
    QList<ASDNetServiceRef> takeHiddenServicesNamed(const QString &name);
    QList<QList<ASDNetServiceRef>> hiddenServices() const { return _hiddenServices; }
    /// Whether the record is among those kept aside for a hidden speaker.
    bool isHiddenService(const ASDNetService &service) const;
    /// The record was withdrawn: it no longer brings its hidden speaker back (nor do the kept
    /// records of a device that withdrew them all).
    void forgetHiddenService(const ASDNetService &service);
    void addHiddenChromecastService(const ASDNetServiceRef &service);
    ASDNetServiceRef takeHiddenChromecastServiceNamed(const QString &name);
    /// A new AirPlay speaker for the records, with the provider and this cabinet as its delegate
    /// (not added).
    std::shared_ptr<CWRemoteSpeaker> newAirPlaySpeaker(const QList<ASDNetServiceRef> &services);
    /// The records an AirPlay speaker was made from (as the collection holds them).
    QList<ASDNetServiceRef> netServicesForSpeaker(const CWRemoteSpeaker &speaker) const;

    /// A Cast speaker for a record with its TXT data. None until Cast speakers are built: the
    /// Cast browser's records then make no speaker.
    virtual std::shared_ptr<CWSpeaker> newChromecastSpeaker(const ASDNetServiceRef &service);

    // Seen from tests.
    /// Blocks queued on the pending-services queue and not finished.
    int _pendingQueueBlocks() const { return m_pendingBlocks->load(); }
    QList<ASDNetServiceRef> servicesPendingResolution() const { return _servicesPendingResolution; }
    QList<ASDNetServiceRef> servicesPendingTXTRecord() const { return _servicesPendingTXTRecord; }
    double _lastTransmitDate(const QString &longIdentifier) const { return _speakerLastTransmitDates.value(longIdentifier, -1); }
    double _lastErrorDate(const QString &longIdentifier) const { return _speakerLastErrorDates.value(longIdentifier, -1); }

protected:
    ASDCabinetClock &clock() const { return *m_clock; }
    /// Runs the block later on the main thread, unless the cabinet is gone by then.
    void performAfterDelay(double seconds, std::function<void()> block);

private:
    struct PendingState;

    // Records.
    void airplayServiceFound(const ASDNetServiceRef &service);
    void airplayServiceRemoved(const ASDNetServiceRef &service);
    void chromecastServiceFound(const ASDNetServiceRef &service);
    void chromecastServiceRemoved(const ASDNetServiceRef &service);
    /// The records of the speaker went: a playing one becomes a zombie, any other is removed.
    void recordVanished(const std::shared_ptr<CWSpeaker> &speaker);
    static bool isZombie(const CWSpeaker &speaker);
    void setZombie(const std::shared_ptr<CWSpeaker> &speaker, bool zombie);
    /// The record reports its TXT changes to the collection until it goes.
    void monitorTXTRecord(const ASDNetServiceRef &service);
    void netServiceDidResolveAddress(ASDNetService &service) override;
    void netServiceDidNotResolve(ASDNetService &service) override;
    void netServiceDidUpdateTXTRecordData(ASDNetService &service, const QByteArray &data) override;
    ASDNetServiceRef refFor(const QList<ASDNetServiceRef> &list, const ASDNetService &service) const;
    /// On the pending-services queue: adds the entry's device on the main thread (waiting for it),
    /// then deletes the entry. So an entry makes at most one speaker.
    void finishEntryOnQueue(PendingState &pending, const std::weak_ptr<int> &alive, const QString &uniqueID);
    /// Gives an AirPlay record that arrived after its device was added to that device's speaker.
    bool giveLateAirPlayRecord(const QList<ASDNetServiceRef> &services);
    void addAirPlaySpeakerWithServices(const QList<ASDNetServiceRef> &services);
    void addChromecastSpeakerForService(const ASDNetServiceRef &service);
    std::shared_ptr<CWRemoteSpeaker> airplaySpeakerNamed(const QString &name) const;
    /// The speaker state notifications of a removed speaker that is not idle yet.
    void removedSpeakerDidChangeState(const Notification &notification);
    void speakerDidDesert(const Notification &notification);
    void postSpeakerNotification(const QString &name, const std::shared_ptr<CWSpeaker> &speaker);

    // Fields, as the collection keeps them.
    QList<std::shared_ptr<CWSpeaker>> _speakers;
    QList<std::shared_ptr<CWSpeaker>> _removedSpeakers;
    QList<ASDNetServiceRef> _servicesPendingResolution;
    QList<ASDNetServiceRef> _servicesPendingTXTRecord;
    QList<QList<ASDNetServiceRef>> _hiddenServices;
    QList<ASDNetServiceRef> _hiddenChromecastServices;
    QHash<QString, double> _speakerLastErrorDates;
    QHash<QString, double> _speakerLastTransmitDates;
    std::shared_ptr<CWSpeakerMetadataProvider> _metadataProvider;
    std::unique_ptr<ASDNetServiceBrowser> _raopBrowser, _airplayBrowser, _svsBrowser, _chromecastBrowser;
    // The merge table and its queue, shared with the blocks that run there.
    std::shared_ptr<PendingState> m_pending;
    std::shared_ptr<std::atomic<int>> m_pendingBlocks;

    std::shared_ptr<ASDServiceDiscovery> m_discovery;
    std::shared_ptr<ASDCabinetClock> m_clock;
    // The records each AirPlay speaker of the collection was made from or last took.
    QHash<const CWRemoteSpeaker *, QList<ASDNetServiceRef>> m_speakerServices;
    // The stereo partner each AirPlay speaker of the list took.
    QHash<const CWRemoteSpeaker *, std::shared_ptr<CWRemoteSpeaker>> m_stereoPartners;
    NotificationObserver m_desertObserver;
    QHash<const CWSpeaker *, NotificationCenter::Token> m_removedObservers;
    QHash<const CWSpeaker *, NotificationCenter::Token> m_zombieObservers;
    // The records of listed and hidden speakers, whose TXT changes the collection follows.
    QList<ASDNetServiceRef> m_monitoredServices;
    bool m_browsing = false;
    // Gone when the cabinet is: delayed blocks and queue blocks check it on the main thread.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};
