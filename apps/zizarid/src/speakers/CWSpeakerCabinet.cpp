/*
 * Keeps the application's own speakers (the computer's output, Bluetooth devices and saved groups)
 * in one list with those the base class finds, and holds their volumes and hidden state.
 * addInitialSpeakers fills the list. Each addition or removal comes back through the list
 * notifications, where speakerWasAdded gives the speaker its volume and speakerWillBeRemoved saves
 * it. Hidden entries are read from the preferences at every check, so the hide and unhide paths
 * must write them before they touch the list. While mVolumeTracksSystem is set, the system volume
 * takes precedence over saved ones. A timer reports the connected speakers to the survey.
 */
#include "speakers/CWSpeakerCabinet.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "engine/CWRemoteSpeaker.h"
#include "shell/CWDebugChannels.h"
#include "shell/CWPreferences.h"
#include "shell/CWSurveyStatisticsManager.h"
#include "speakers/CWSystemVolume.h"
#include "speakers/SVChromecastSpeaker.h"
#include "speakers/SVDeviceSpeaker.h"
#include "speakers/SVGroupSpeaker.h"
#include "virirez/FNCategories.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"

#include <QCollator>
#include <QLocale>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// These keys are part of the stored form: under a changed key, what earlier runs saved is no
// longer found.
const QString kAllSpeakersKey = QStringLiteral("<all>");
const QString kVolumeTracksSystemVolumeKey = QStringLiteral("volumeTracksSystemVolume");
const QString kVolumeKey = QStringLiteral("volume");
// loadSavedGroups and saveGroups share these three keys, so what one writes the other can read.
const QString kGroupLongIdentifierKey = QStringLiteral("longIdentifier");
const QString kGroupNameKey = QStringLiteral("name");
const QString kGroupSpeakersKey = QStringLiteral("speakers");
const QString kDACPIdentifierDefault = QStringLiteral("debug.dacpIdentifier");
const QString kInstanceIdentifierDefault = QStringLiteral("instanceIdentifier");
// Checks the stored type itself. QVariant::toString would also turn a number into text, and a
// malformed entry would then pass as an identifier.
bool isString(const QVariant &value)
{
    return value.typeId() == QMetaType::QString;
}

bool isMap(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

/// A hidden-speakers entry's type, or nothing when it is not a whole number.
std::optional<qint64> entryType(const QVariantMap &entry)
{
    // Whole numbers may come back from storage in several integer types or as a double. 2 and 2.0
    // both give 2, while 2.5, infinity, a string or a missing key give nothing. The bound of 1e9
    // keeps the conversion to qint64 well within range.
    const QVariant type = entry.value(CWHiddenSpeakerTypeKey);
    switch (type.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return type.toLongLong();
    case QMetaType::Double: {
        const double value = type.toDouble();
        if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e9)
            return qint64(value);
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Type and identifier must both match, the identifier exactly and case-sensitively. An entry whose
// type or identifier cannot be read matches nothing.
bool entryMatches(const QVariantMap &entry, qint64 type, const QString &longIdentifier)
{
    const auto storedType = entryType(entry);
    const QVariant storedIdentifier = entry.value(CWHiddenSpeakerLongIdentifierKey);
    return storedType && *storedType == type && isString(storedIdentifier) && storedIdentifier.toString() == longIdentifier;
}

// Gives a null pointer when the notification carries no speaker under the key, which is why the
// observers test the result before using it.
std::shared_ptr<CWSpeaker> speakerFromNotification(const Notification &notification)
{
    return notification.userInfo.value(CWSpeakerCabientSpeakerKey).value<std::shared_ptr<CWSpeaker>>();
}

} // namespace

std::shared_ptr<CWSpeakerCabinet> CWSpeakerCabinet::cabinetWithPlistRepresentation(
    const QVariant &plist, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider)
{
    return cabinetWithPlistRepresentation(plist, std::move(metadataProvider), Environment{});
}

// The constructor is protected, so std::make_shared cannot reach it and the object is created with
// new inside this member.
std::shared_ptr<CWSpeakerCabinet> CWSpeakerCabinet::cabinetWithPlistRepresentation(
    const QVariant &plist, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider, Environment environment)
{
    return std::shared_ptr<CWSpeakerCabinet>(
        new CWSpeakerCabinet(plist, std::move(metadataProvider), std::move(environment)));
}

CWSpeakerCabinet::CWSpeakerCabinet(const QVariant &plist, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider,
                                   Environment environment)
    : ASDSpeakerCabinet(std::move(metadataProvider), environment.discovery), mEnvironment(environment)
{
    // The interval is given in milliseconds: 30.0 * 1000 is 30000. The timer belongs to the
    // cabinet, so the bare this in its handler does not outlive it.
    mIdleTimer = std::make_unique<QTimer>();
    mIdleTimer->setInterval(int(kIdleInterval * 1000));
    QObject::connect(mIdleTimer.get(), &QTimer::timeout, [this] { idleTick(); });
    mIdleTimer->start();

    // Anything but a dictionary counts as nothing stored, and the cabinet starts with empty
    // settings.
    mPersistentSpeakerSettings = isMap(plist) ? plist.toMap() : QVariantMap();

    const void *self = notificationObject();
    // Both list observers are in place before addInitialSpeakers runs, so the first speakers also
    // get their volume through speakerWasAdded. Passing self ties them to this cabinet's own
    // notifications.
    m_listObserver.observe(CWSpeakerCabinetDidAddSpeakerNotification, self, [this](const Notification &n) {
        if (const auto speaker = speakerFromNotification(n))
            speakerWasAdded(speaker);
    });
    m_listObserver.observe(CWSpeakerCabinetWillRemoveSpeakerNotification, self, [this](const Notification &n) {
        if (const auto speaker = speakerFromNotification(n))
            speakerWillBeRemoved(speaker);
    });

    const QVariant all = mPersistentSpeakerSettings.value(kAllSpeakersKey);
    // The type is checked before the value is read, because toBool would also accept a number or a
    // string. Only a stored true of type bool switches linking on.
    const bool storedLinking = isMap(all) && all.toMap().value(kVolumeTracksSystemVolumeKey).typeId() == QMetaType::Bool
        && all.toMap().value(kVolumeTracksSystemVolumeKey).toBool();
    // The flag is set directly instead of through setLinksVolumeToSystem, so restoring the stored
    // state posts no change notification. With no system volume, linking stays off, and
    // plistRepresentation then writes false unless it is switched on later.
    if (storedLinking && canLinkVolumeToSystem()) {
        // The volumes are applied as the speakers arrive.
        mVolumeTracksSystem = true;
        m_volumeObserver.observe(CWSystemEffectiveVolumeChangedNotification,
                                 CWSystemVolume::sharedController().notificationObject(),
                                 [this](const Notification &) { systemVolumeDidChange(); });
    }
}

CWSpeakerCabinet::~CWSpeakerCabinet()
{
    // The handlers capture a bare this, so the timer and the observers are stopped before the
    // members they use are destroyed.
    if (mIdleTimer)
        mIdleTimer->stop();
    m_deviceObserver.removeAll();
    m_volumeObserver.removeAll();
    m_listObserver.removeAll();
}

CWPreferences &CWSpeakerCabinet::preferences() const
{
    // The pointer in the environment is not owned: preferences passed in must stay valid for as
    // long as the cabinet uses them.
    return mEnvironment.preferences ? *mEnvironment.preferences : CWPreferences::sharedPrefs();
}

// Initial speakers.

void CWSpeakerCabinet::addInitialSpeakers()
{
    // The local speaker is created even when it is hidden, because unhideSpeaker adds this same
    // object later.
    _localSpeaker = std::make_shared<CWLocalSpeaker>();
    FN_DEBUG_LOG(kZizaridChannel, "Created local speaker %s", qUtf8Printable(_localSpeaker->displayName()));
    if (!isHidden(CWSpeakerTypeLocal, _localSpeaker->longIdentifier()))
        addSpeaker(_localSpeaker);

    loadSavedGroups();

    // The first scan is called directly to pick up devices that are already connected; the
    // observer covers later changes.
    devicesDidChange();
    m_deviceObserver.observe(LMKAudioDeviceCenterDevicesDidChangeNotification, nullptr,
                             [this](const Notification &) { devicesDidChange(); });

    ASDSpeakerCabinet::addInitialSpeakers();
}

void CWSpeakerCabinet::loadSavedGroups()
{
    // With no saved groups, an empty list takes their place and both passes below do nothing.
    const QVariantList entries = preferences().savedGroups().value_or(QVariantList());

    // Groups never contain groups: a member that names a saved group (itself included) is left
    // out, so that switching one on cannot come back to it.
    std::set<QString> groupIdentifiers;
    // A first pass collects every group identifier, since a member may name a group that comes
    // later in the list. If group A has the members B and X, and B is a saved group, A is loaded
    // with X alone.
    for (const QVariant &entry : entries) {
        if (isMap(entry) && isString(entry.toMap().value(kGroupLongIdentifierKey)))
            groupIdentifiers.insert(entry.toMap().value(kGroupLongIdentifierKey).toString());
    }

    std::set<QString> loaded;
    for (const QVariant &entry : entries) {
        if (!isMap(entry))
            continue;
        const QVariantMap group = entry.toMap();
        const QVariant longIdentifier = group.value(kGroupLongIdentifierKey);
        const QVariant name = group.value(kGroupNameKey);
        const QVariant members = group.value(kGroupSpeakersKey);
        // One wrong field drops only this entry. saveGroups writes nothing but _groups, so a
        // skipped entry is gone from the preferences after the next save.
        if (!isString(longIdentifier) || !isString(name) || !isMap(members))
            continue;
        const QString identifier = longIdentifier.toString();
        // One group per identifier: a repeated entry would be the same speaker twice.
        if (identifier.isEmpty() || !loaded.insert(identifier).second)
            continue;

        auto speaker = std::make_shared<SVGroupSpeaker>(name.toString(), identifier);
        const QVariantMap memberMap = members.toMap();
        for (auto it = memberMap.cbegin(); it != memberMap.cend(); ++it) {
            // The key is the member's long identifier, the same one autoStartForSpeaker looks up.
            // A bad member is left out and the group stays, even if it ends up with no members.
            if (!isString(it.value()) || it.key().isEmpty() || groupIdentifiers.count(it.key()))
                continue;
            speaker->addSpeaker(it.key(), it.value().toString());
        }
        // Hidden groups are kept in _groups too. unhideSpeaker looks for them there, and
        // saveGroups would otherwise erase them from the preferences.
        _groups.push_back(speaker);
        if (!isHidden(CWSpeakerTypeGroup, identifier))
            addSpeaker(speaker);
    }
}

// Bluetooth.

void CWSpeakerCabinet::devicesDidChange()
{
    // Builds the new list from the connected devices, reusing known speakers, and then removes
    // those whose device is gone. With speakers for devices A and B, and B and C now connected, B
    // is kept, C is added and A is removed.
    std::vector<std::shared_ptr<CWBluetoothSpeaker>> kept;
    for (const auto &device : LMKAudioDeviceCenter::sharedCenter().connectedOutputDevices()) {
        if (!device || !device->isBluetooth())
            continue;
        // The unique identifier is compared as well as the pointer, so a device that comes back as
        // a new object with the same identifier keeps its speaker.
        const auto existing = std::find_if(_bluetoothSpeakers.begin(), _bluetoothSpeakers.end(), [&](const auto &speaker) {
            return speaker->device() == device
                || (speaker->device() && speaker->device()->deviceUID() == device->deviceUID());
        });
        if (existing != _bluetoothSpeakers.end()) {
            kept.push_back(*existing);
            continue;
        }
        auto speaker = std::make_shared<CWBluetoothSpeaker>();
        speaker->setDevice(device);
        // A hidden device stays out of kept, so each later scan checks it again and picks it up
        // once its entry is gone.
        if (shouldHideSpeaker(speaker))
            continue;
        const float offset = preferences().syncOffsetForSpeaker(speaker->longIdentifier());
        // Offsets from 0 to 1 are accepted, both ends included. Others, NaN among them since it
        // fails both comparisons, are logged, and the speaker is still added without setSyncOffset
        // being called.
        if (offset >= 0.0f && offset <= 1.0f)
            speaker->setSyncOffset(offset);
        else
            qWarning("Bad sync offset %f for %s", double(offset), qUtf8Printable(speaker->longIdentifier()));
        // The offset is set before the speaker is added, so whoever hears of the addition finds it
        // in place.
        kept.push_back(speaker);
        addSpeaker(speaker);
    }

    const auto old = std::move(_bluetoothSpeakers);
    // kept is copied, not moved, because the loop below still compares against it. The member is
    // updated first, so the removals are announced with the new list in place.
    _bluetoothSpeakers = kept;
    for (const auto &speaker : old) {
        if (std::find(kept.begin(), kept.end(), speaker) == kept.end())
            removeSpeaker(speaker);
    }
}

// Volumes.

void CWSpeakerCabinet::speakerWasAdded(const std::shared_ptr<CWSpeaker> &speaker)
{
    // The first source that applies wins: the system volume while linked, then the volume saved
    // under the long identifier, then the one stored under the MAC address. If none exists, the
    // speaker keeps the volume it was created with.
    if (mVolumeTracksSystem) {
        speaker->setVolume(CWSystemVolume::sharedController().effectiveVolume());
        return;
    }
    // The test asks whether a volume was saved, not whether it is above zero, so a saved 0 is
    // applied as well.
    if (const auto saved = preferences().volumeForSpeaker(speaker->longIdentifier())) {
        speaker->setVolume(float(*saved));
        return;
    }
    const QVariant entry = mPersistentSpeakerSettings.value(speaker->macAddress());
    if (!speaker->macAddress().isEmpty() && isMap(entry)) {
        bool isNumber = false;
        // A missing or non-numeric volume leaves isNumber false and the speaker's volume as it is.
        const double volume = entry.toMap().value(kVolumeKey).toDouble(&isNumber);
        if (isNumber)
            speaker->setVolume(float(volume));
    }
}

void CWSpeakerCabinet::speakerWillBeRemoved(const std::shared_ptr<CWSpeaker> &speaker)
{
    // Saves whatever volume the speaker has at this moment, also one taken from the system volume.
    // speakerWasAdded reads it back when the speaker returns.
    preferences().setVolume(speaker->volume(), speaker->longIdentifier());
}

bool CWSpeakerCabinet::canLinkVolumeToSystem() const
{
    return CWSystemVolume::sharedController().hasVolume();
}

void CWSpeakerCabinet::applyVolumeToAllSpeakers(float volume)
{
    for (const auto &speaker : allSpeakers())
        speaker->setVolume(volume);
}

void CWSpeakerCabinet::setLinksVolumeToSystem(bool links)
{
    // Asking for the current state again does nothing, so no second volume observer is registered
    // and no notification is posted.
    if (links == mVolumeTracksSystem)
        return;
    if (links) {
        // Returns before the notification is posted: listeners hear only of a real change.
        if (!canLinkVolumeToSystem())
            return;
        mVolumeTracksSystem = true;
        applyVolumeToAllSpeakers(CWSystemVolume::sharedController().effectiveVolume());
        m_volumeObserver.observe(CWSystemEffectiveVolumeChangedNotification,
                                 CWSystemVolume::sharedController().notificationObject(),
                                 [this](const Notification &) { systemVolumeDidChange(); });
    } else {
        // The speakers keep the volume they last received; switching linking off does not bring
        // back their earlier saved volumes.
        mVolumeTracksSystem = false;
        m_volumeObserver.removeAll();
    }
    NotificationCenter::defaultCenter().postNotification(CWSpeakerCabinetDidChangeLinksVolumeNotification,
                                                         notificationObject());
}

void CWSpeakerCabinet::systemVolumeDidChange()
{
    // The system volume can disappear while linked, for instance when the new output has no volume
    // control. Linking is then switched off instead of handing the speakers a volume that does not
    // exist.
    if (!canLinkVolumeToSystem()) {
        setLinksVolumeToSystem(false);
        return;
    }
    applyVolumeToAllSpeakers(CWSystemVolume::sharedController().effectiveVolume());
}

void CWSpeakerCabinet::flushAllSpeakers()
{
    for (const auto &speaker : allSpeakers())
        speaker->flush();
    // Audio already on its way when the first flush went out is flushed by the second.
    performAfterDelay(kSecondFlushDelay, [this] {
        // The list is fetched anew when the delay ends, so the second flush covers the speakers
        // present then, not those of the first round.
        for (const auto &speaker : allSpeakers())
            speaker->flush();
    });
}

// Auto-start.

bool CWSpeakerCabinet::autoStartForSpeaker(const std::shared_ptr<CWSpeaker> &speaker)
{
    if (!speaker)
        return false;
    // The speaker's own setting decides first. Failing that, a speaker that is off by itself still
    // auto-starts if it belongs to a group that is connected and set to auto-start; while that
    // group is disconnected, the answer is no.
    if (preferences().autoStartForSpeakerIdentifier(speaker->longIdentifier()))
        return true;
    // A group answers for itself only and takes nothing over from other groups.
    if (speaker->speakerType() == CWSpeakerTypeGroup)
        return false;
    for (const auto &group : _groups) {
        if (group->state() == CWSpeakerStateConnected && group->speakers().contains(speaker->longIdentifier())
            && preferences().autoStartForSpeakerIdentifier(group->longIdentifier()))
            return true;
    }
    return false;
}

// Hiding.

QVariantList CWSpeakerCabinet::hiddenSpeakerEntries() const
{
    return preferences().hiddenSpeakers().value_or(QVariantList());
}

std::shared_ptr<CWSpeaker> CWSpeakerCabinet::newChromecastSpeaker(const ASDNetServiceRef &service)
{
    // A null service gives a null speaker, so callers must test the result, as unhideSpeaker does.
    return service ? std::make_shared<SVChromecastSpeaker>(service, metadataProvider()) : nullptr;
}

bool CWSpeakerCabinet::shouldHideSpeaker(const std::shared_ptr<CWSpeaker> &speaker)
{
    return speaker && isHidden(speaker->speakerType(), speaker->longIdentifier());
}

// Reads the stored entries on every call and caches nothing, so a change by hideSpeaker or
// unhideSpeaker counts at once. An identifier hidden under one type does not hide a speaker of
// another type.
bool CWSpeakerCabinet::isHidden(unsigned type, const QString &longIdentifier) const
{
    for (const QVariant &entry : hiddenSpeakerEntries()) {
        if (isMap(entry) && entryMatches(entry.toMap(), type, longIdentifier))
            return true;
    }
    return false;
}

void CWSpeakerCabinet::hideSpeaker(const std::shared_ptr<CWSpeaker> &speaker)
{
    if (!speaker)
        return;
    // The entry is stored before the speaker is removed, so shouldHideSpeaker already answers true
    // when the removal is announced. Matching uses only the type and the identifier; the two names
    // are stored alongside.
    QVariantList hidden = hiddenSpeakerEntries();
    hidden.append(QVariantMap{{CWHiddenSpeakerTypeKey, qint64(speaker->speakerType())},
                              {CWHiddenSpeakerLongIdentifierKey, speaker->longIdentifier()},
                              {CWHiddenSpeakerNameKey, speaker->name()},
                              {CWHiddenSpeakerDisplayNameKey, speaker->displayName()}});
    preferences().setHiddenSpeakers(hidden);
    preferences().setAutoStart(false, speaker->longIdentifier(), speaker->name());

    switch (speaker->speakerType()) {
    case CWSpeakerTypeRemote:
        // The services are handed over before removeSpeaker, and unhideSpeaker takes them back by
        // name to build a new speaker.
        if (const auto remote = std::dynamic_pointer_cast<CWRemoteSpeaker>(speaker))
            addHiddenServices(netServicesForSpeaker(*remote));
        break;
    case CWSpeakerTypeBluetooth:
        // If the speaker stayed in this list, devicesDidChange would take it for a known one after
        // unhiding and never add it again.
        std::erase_if(_bluetoothSpeakers, [&](const auto &bluetooth) { return bluetooth == speaker; });
        break;
    case CWSpeakerTypeChromecast:
        if (const auto cast = std::dynamic_pointer_cast<ASDChromecastSpeakerRecord>(speaker))
            addHiddenChromecastService(cast->netService());
        break;
    // The local speaker and groups need no extra step: _localSpeaker and _groups still hold them.
    default:
        break;
    }
    removeSpeaker(speaker);
}

void CWSpeakerCabinet::unhideSpeaker(const QVariantMap &entry)
{
    const auto type = entryType(entry);
    const QVariant identifierValue = entry.value(CWHiddenSpeakerLongIdentifierKey);
    // An entry without a readable type and identifier changes nothing, but the notification at the
    // end is still posted.
    if (type && isString(identifierValue)) {
        const QString identifier = identifierValue.toString();
        QVariantList hidden = hiddenSpeakerEntries();
        for (qsizetype i = 0; i < hidden.size(); ++i) {
            // The entry has to go before the speaker is brought back, because devicesDidChange
            // asks shouldHideSpeaker. The loop ends right after removeAt, which shifts the indexes
            // of the entries behind it.
            if (isMap(hidden[i]) && entryMatches(hidden[i].toMap(), *type, identifier)) {
                hidden.removeAt(i);
                preferences().setHiddenSpeakers(hidden);
                break;
            }
        }

        switch (*type) {
        case CWSpeakerTypeLocal:
            // Checking the list first keeps the speaker from being added twice when it was not
            // hidden after all.
            if (_localSpeaker && !allSpeakers().contains(_localSpeaker))
                addSpeaker(_localSpeaker);
            break;
        case CWSpeakerTypeGroup:
            for (const auto &group : _groups) {
                if (group->longIdentifier() == identifier && !allSpeakers().contains(group)) {
                    addSpeaker(group);
                    break;
                }
            }
            break;
        case CWSpeakerTypeRemote:
            // An AirPlay speaker's long identifier is its record's name.
            if (const auto records = takeHiddenServicesNamed(identifier); !records.isEmpty()) {
                if (const auto speaker = newAirPlaySpeaker(records))
                    addSpeaker(speaker);
            }
            break;
        case CWSpeakerTypeBluetooth:
            // A new scan creates a speaker if the device is still connected. Otherwise the speaker
            // appears when the device next connects, as its entry no longer hides it.
            devicesDidChange();
            break;
        case CWSpeakerTypeChromecast:
            if (const auto record = takeHiddenChromecastServiceNamed(identifier)) {
                if (const auto speaker = newChromecastSpeaker(record))
                    addSpeaker(speaker);
            }
            break;
        default:
            break;
        }
    }
    NotificationCenter::defaultCenter().postNotification(CWSpeakerCabinetDidUnhideSpeakerNotification,
                                                         notificationObject());
}

// Groups.

void CWSpeakerCabinet::addGroup(const std::shared_ptr<SVGroupSpeaker> &group)
{
    // Duplicates are recognised by object, not by identifier.
    if (!group || std::find(_groups.begin(), _groups.end(), group) != _groups.end())
        return;
    _groups.push_back(group);
    saveGroups();
    addSpeaker(group);
}

void CWSpeakerCabinet::removeGroup(const std::shared_ptr<SVGroupSpeaker> &group)
{
    if (!group)
        return;
    // Auto-start is stored by identifier, apart from the group list, so it has to be cleared
    // separately.
    preferences().setAutoStart(false, group->longIdentifier(), group->name());
    // The group must leave _groups before saveGroups, which writes that list as it stands.
    std::erase(_groups, group);
    saveGroups();
    removeSpeaker(group);
}

void CWSpeakerCabinet::saveGroups()
{
    // Replaces the whole stored list, so with no groups left an empty list is written. Members are
    // stored as a dictionary because loadSavedGroups accepts no other form.
    QVariantList entries;
    for (const auto &group : _groups) {
        QVariantMap members;
        const auto speakers = group->speakers();
        for (auto it = speakers.cbegin(); it != speakers.cend(); ++it)
            members.insert(it.key(), it.value());
        entries.append(QVariantMap{{kGroupLongIdentifierKey, group->longIdentifier()},
                                   {kGroupNameKey, group->name()},
                                   {kGroupSpeakersKey, members}});
    }
    preferences().setSavedGroups(entries);
}

// Sorting.

std::function<bool(const std::shared_ptr<CWSpeaker> &, const std::shared_ptr<CWSpeaker> &)>
CWSpeakerCabinet::speakerSortComparator(SortOrder order)
{
    // The collator is created once and shared by all copies of the returned function, which can
    // outlive this call.
    auto collator = std::make_shared<QCollator>(CWSpeakerNameCollator());
    const bool menus = order == SortOrder::Menus;
    // The rank is compared before any name. In the menus' order, local is 0, a group 1 and the
    // rest 2. In the cabinet's order, groups are 2 as well and mix with the others by name.
    const auto rank = [menus](const CWSpeaker &speaker) {
        if (speaker.speakerType() == CWSpeakerTypeLocal)
            return 0;
        return menus && speaker.speakerType() == CWSpeakerTypeGroup ? 1 : 2;
    };
    return [collator, menus, rank](const std::shared_ptr<CWSpeaker> &a, const std::shared_ptr<CWSpeaker> &b) {
        // Both pointers are dereferenced unchecked, so the list to be sorted must hold no null.
        // Equal names give false in both directions, as a sort's less-than requires.
        const int rankA = rank(*a), rankB = rank(*b);
        if (rankA != rankB)
            return rankA < rankB;
        return menus ? collator->compare(a->displayName(), b->displayName()) < 0
                     : collator->compare(a->name(), b->name()) < 0;
    };
}

// Representation and termination.

QVariantMap CWSpeakerCabinet::plistRepresentation()
{
    // Replaces the whole "<all>" entry with the current linking state. The other entries go back
    // out as they were read, so fallback volumes of speakers not seen in this run survive.
    mPersistentSpeakerSettings.insert(kAllSpeakersKey, QVariantMap{{kVolumeTracksSystemVolumeKey, mVolumeTracksSystem}});
    return mPersistentSpeakerSettings;
}

void CWSpeakerCabinet::willTerminate()
{
    for (const auto &speaker : allSpeakers()) {
        // The volume is saved before the speaker is told to terminate, so nothing it does while
        // shutting down can alter the saved value.
        preferences().setVolume(speaker->volume(), speaker->longIdentifier());
        speaker->willTerminate();
    }
}

// Identifiers.

QString CWSpeakerCabinet::remoteControlDACPIdentifier()
{
    // Once chosen, the identifier stays the same for the cabinet's lifetime; a later change of the
    // user default has no effect.
    if (!mDACPIdentifier.isEmpty())
        return mDACPIdentifier;
    if (const auto debugIdentifier = preferences().defaults().stringForKey(kDACPIdentifierDefault);
        debugIdentifier && !debugIdentifier->isEmpty()) {
        // Receivers and the DACP publication take exactly 16 hexadecimal digits: anything else
        // would break remote control, so a wrong setting is only reported.
        static const QRegularExpression hexDigits(QStringLiteral("^[0-9A-Fa-f]{16}$"));
        if (hexDigits.match(*debugIdentifier).hasMatch()) {
            mDACPIdentifier = *debugIdentifier;
            return mDACPIdentifier;
        }
        FNLogError(QStringLiteral("Ignoring %1 \"%2\": not 16 hexadecimal digits")
                       .arg(kDACPIdentifierDefault, *debugIdentifier));
    }
    // Reached when the user default is missing, empty or malformed. A 15-digit value, for example,
    // is reported and then replaced by a random identifier.
    mDACPIdentifier = randomHexIdentifier();
    return mDACPIdentifier;
}

std::shared_ptr<CWSpeaker> CWSpeakerCabinet::speakerWithActiveRemoteID(const QString &activeRemoteID) const
{
    // A null QString compares equal to an empty one, so without this check a null argument could
    // match a speaker that has no identifier yet.
    if (activeRemoteID.isNull())
        return nullptr;
    for (const auto &speaker : allSpeakers()) {
        const auto remote = std::dynamic_pointer_cast<CWRemoteSpeaker>(speaker);
        if (remote && remote->activeRemoteID() == activeRemoteID)
            return speaker;
    }
    return nullptr;
}

QString CWSpeakerCabinet::instanceIdentifier()
{
    if (!mInstanceIdentifier.isEmpty())
        return mInstanceIdentifier;
    UserDefaults &defaults = preferences().defaults();
    const QString stored = defaults.stringForKey(kInstanceIdentifierDefault).value_or(QString());
    // QUuid::fromString gives a null UUID for missing or malformed text, and a new identifier is
    // then made. A valid stored string is returned as written, not reformatted, so receivers see
    // the same text again.
    if (!QUuid::fromString(stored).isNull()) {
        mInstanceIdentifier = stored;
        return mInstanceIdentifier;
    }
    mInstanceIdentifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    // Kept at once: a sender that is killed comes back as the same one all the same.
    if (const ErrorOr error = defaults.setObject(mInstanceIdentifier, kInstanceIdentifierDefault))
        FNLogError(QStringLiteral("The instance identifier could not be kept: %1").arg(error->debugDescription()));
    return mInstanceIdentifier;
}

QString CWSpeakerCabinet::speakerRequestsDACPIdentifier(CWRemoteSpeaker &)
{
    return remoteControlDACPIdentifier();
}

QString CWSpeakerCabinet::speakerRequestsInstanceIdentifier(CWRemoteSpeaker &)
{
    return instanceIdentifier();
}

int32_t CWSpeakerCabinet::speakerDodovevazuRemotePortNumber(CWRemoteSpeaker &)
{
    // Port numbers end at 0xFFFF (65535). A larger value such as 70000 is answered with 0, the
    // same as when no port has been set.
    return mCWRPort <= 0xFFFF ? int32_t(mCWRPort) : 0;
}

// The idle tick.

void CWSpeakerCabinet::idleTick()
{
    const auto connected = connectedSpeakers();
    // With nothing connected, the survey is not called, so idle time is not reported.
    if (connected.isEmpty())
        return;
    ks_postAutoreleaseEvent();
    const auto all = allSpeakers();
    // Follows the same choice as preferences(): statistics go to the preferences the cabinet was
    // given, or else to the shared manager. The nominal 30 s is reported, not a measured time.
    if (mEnvironment.preferences)
        CWSurveyStatisticsManager(*mEnvironment.preferences).noteConnectedSpeakers(connected, all, kIdleInterval);
    else
        CWSurveyStatisticsManager::sharedManager().noteConnectedSpeakers(connected, all, kIdleInterval);
}
