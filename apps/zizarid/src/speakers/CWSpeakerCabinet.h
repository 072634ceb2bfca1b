#pragma once
/// The one collection of all speakers of the sending application. On top of the speakers found on
/// the network it holds the computer's own output (the local speaker, always first), the
/// Bluetooth output devices, the saved groups; it hides and unhides speakers, keeps speaker
/// volumes across launches, links every volume to the system volume on request, carries the
/// whole-collection volume and mute commands and the speaker sort order, tells the usage survey
/// every 30 s which speakers are in use, and answers what AirPlay speakers ask of it (the DACP
/// identifier, the instance identifier, the remote-control port).
///
/// Stored form (inside the audio board's): the dictionary read at creation, kept whole, with the
/// key "<all>" = {"volumeTracksSystemVolume": bool} rewritten at every save. Other entries are
/// dictionaries keyed by a speaker's MAC address whose "volume" is a fallback volume.
///
/// Saved groups, hidden speakers, volumes, sync offsets and auto-start live in the preferences.
/// Entries there that are not of the expected form are skipped, one by one.
///
/// Main thread only. Made in a shared pointer (`cabinetWithPlistRepresentation`): the application
/// controller hands it to group speakers.

#include "speakers/ASDSpeakerCabinet.h"
#include "foundation/NotificationCenter.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CWBluetoothSpeaker;
class CWLocalSpeaker;
class CWPreferences;
class CWSpeaker;
class QTimer;
class SVGroupSpeaker;

/// Linking to the system volume was switched on or off; object the cabinet.
inline const QString CWSpeakerCabinetDidChangeLinksVolumeNotification =
    QStringLiteral("CWSpeakerCabinetDidChangeLinksVolume");
/// After every `unhideSpeaker`, also when nothing came back; object the cabinet.
inline const QString CWSpeakerCabinetDidUnhideSpeakerNotification =
    QStringLiteral("CWSpeakerCabinetDidUnhideSpeakerNotification");

/// Keys of a hidden-speakers entry.
inline const QString CWHiddenSpeakerTypeKey = QStringLiteral("speakerType");
inline const QString CWHiddenSpeakerLongIdentifierKey = QStringLiteral("longIdentifier");
inline const QString CWHiddenSpeakerNameKey = QStringLiteral("name");
inline const QString CWHiddenSpeakerDisplayNameKey = QStringLiteral("displayName");

class CWSpeakerCabinet : public ASDSpeakerCabinet
{
public:
    /// Whatever the cabinet is made over; what is left empty is the application's own.
    struct Environment {
        CWPreferences *preferences = nullptr; ///< else the shared preferences
        ASDSpeakerCabinet::Environment discovery; ///< else the system's browsers and clock
    };

    /// The idle tick's interval, in seconds.
    static constexpr double kIdleInterval = 30.0;
    /// `flushAllSpeakers` flushes again after this many seconds.
    static constexpr double kSecondFlushDelay = 0.1;

    static std::shared_ptr<CWSpeakerCabinet> cabinetWithPlistRepresentation(
        const QVariant &plist, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider);
    static std::shared_ptr<CWSpeakerCabinet> cabinetWithPlistRepresentation(
        const QVariant &plist, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider, Environment environment);
    ~CWSpeakerCabinet() override;

    /// The local speaker, then the saved groups, then the Bluetooth devices; then browsing.
    void addInitialSpeakers() override;

    std::shared_ptr<CWLocalSpeaker> localSpeaker() const { return _localSpeaker; }

    // Groups.
    std::vector<std::shared_ptr<SVGroupSpeaker>> groups() const { return _groups; }
    /// Joins the groups, saves them and adds the group to the speakers.
    void addGroup(const std::shared_ptr<SVGroupSpeaker> &group);
    /// Clears the group's auto-start, drops it, saves the groups and removes the speaker.
    void removeGroup(const std::shared_ptr<SVGroupSpeaker> &group);
    /// Writes every group as {"longIdentifier", "name", "speakers"}.
    void saveGroups();

    // Hiding.
    /// Remembers the speaker as hidden, clears its auto-start and removes it; what it was found
    /// through is kept so that it can come back.
    void hideSpeaker(const std::shared_ptr<CWSpeaker> &speaker);
    /// Takes an entry as stored ({"speakerType", "longIdentifier", …}), forgets it and brings the
    /// speaker back when what it was found through is still known.
    void unhideSpeaker(const QVariantMap &entry);
    bool shouldHideSpeaker(const std::shared_ptr<CWSpeaker> &speaker) override;
    /// A Cast speaker (SVChromecastSpeaker) with the cabinet's metadata provider.
    std::shared_ptr<CWSpeaker> newChromecastSpeaker(const ASDNetServiceRef &service) override;
    /// The hidden-speakers entries as stored.
    QVariantList hiddenSpeakerEntries() const;

    /// Set for the speaker in the preferences, or a member of a connected group that is.
    bool autoStartForSpeaker(const std::shared_ptr<CWSpeaker> &speaker) override;

    // Volume. The commands (`volumeUp`, `volumeDown`, `volumeMute`) are the interface's; they
    // switch linking off through the overrides here.
    bool linksVolumeToSystem() const override { return mVolumeTracksSystem; }
    /// Switching on needs a system volume (else nothing changes); every speaker takes it at once.
    void setLinksVolumeToSystem(bool links) override;
    bool canLinkVolumeToSystem() const override;

    /// Flushes every speaker now and once more a moment later.
    void flushAllSpeakers();

    /// The speaker sort order as a less-than: the local speaker first, then by name,
    /// case-insensitively and with numbers by value. The menus' order puts groups right after
    /// the local speaker and compares display names (which may say which device a speaker plays on).
    enum class SortOrder { Cabinet, Menus };
    static std::function<bool(const std::shared_ptr<CWSpeaker> &, const std::shared_ptr<CWSpeaker> &)>
    speakerSortComparator(SortOrder order = SortOrder::Cabinet);

    QVariantMap plistRepresentation();
    /// What the cabinet's notifications carry as their object.
    void *notificationObject() { return static_cast<ASDSpeakerCabinet *>(this); }
    /// Saves each speaker's volume, then tells each speaker, in list order.
    void willTerminate() override;

    // What AirPlay speakers and the remote control ask.
    /// 16 upper-case hexadecimal digits made once per run ("debug.dacpIdentifier" when that user
    /// default is set).
    QString remoteControlDACPIdentifier();
    std::shared_ptr<CWSpeaker> speakerWithActiveRemoteID(const QString &activeRemoteID) const;
    /// A UUID string made once and kept in the preferences ("instanceIdentifier"): receivers know
    /// this sender by it across restarts, also when it comes back under another published name.
    QString instanceIdentifier();
    void setDodovevazuRemotePortNumber(uint32_t port) { mCWRPort = port; }
    QString speakerRequestsDACPIdentifier(CWRemoteSpeaker &speaker) override;
    QString speakerRequestsInstanceIdentifier(CWRemoteSpeaker &speaker) override;
    int32_t speakerDodovevazuRemotePortNumber(CWRemoteSpeaker &speaker) override;

    // Handlers.
    /// Brings the Bluetooth speakers in line with the connected Bluetooth output devices.
    void devicesDidChange();
    /// The 30 s tick: the survey hears of the connected speakers.
    void idleTick();

protected:
    CWSpeakerCabinet(const QVariant &plist, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider,
                     Environment environment);

private:
    CWPreferences &preferences() const;
    void speakerWasAdded(const std::shared_ptr<CWSpeaker> &speaker);
    void speakerWillBeRemoved(const std::shared_ptr<CWSpeaker> &speaker);
    void systemVolumeDidChange();
    void applyVolumeToAllSpeakers(float volume);
    void loadSavedGroups();
    bool isHidden(unsigned type, const QString &longIdentifier) const;

    Environment mEnvironment;
    // Owned here, so it never keeps the cabinet alive.
    std::unique_ptr<QTimer> mIdleTimer;
    QString mDACPIdentifier;
    QString mInstanceIdentifier;
    uint32_t mCWRPort = 0;
    bool mVolumeTracksSystem = false;
    QVariantMap mPersistentSpeakerSettings;
    std::vector<std::shared_ptr<CWBluetoothSpeaker>> _bluetoothSpeakers;
    std::vector<std::shared_ptr<SVGroupSpeaker>> _groups;
    std::shared_ptr<CWLocalSpeaker> _localSpeaker;
    NotificationObserver m_listObserver;
    NotificationObserver m_volumeObserver;
    NotificationObserver m_deviceObserver;
};
