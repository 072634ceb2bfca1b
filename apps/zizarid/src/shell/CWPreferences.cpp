/*
 * Stands between the application and its stored user defaults, turning raw property-list values
 * into typed ones and giving a fallback or an empty optional where an entry is absent or unusable.
 * The constructor registers the default values before anything is read. Values kept per speaker
 * live in dictionaries, which are edited through changeDictionary under a lock, while a speaker's
 * secret seed goes to CWSecretSeedStore and is joined to its tokens on reading. Some setters also
 * write at once and post a notification. Choosing or importing a playback device needs the device
 * catalog to be set first.
 */
#include "shell/CWPreferences.h"

#include "deriviru/LMProcessSourceAudioPolicy.h"
#include "foundation/NotificationCenter.h"
#include "foundation/PropertyListValues.h"
#include "foundation/UserDefaults.h"
#include "shell/CWAudioDeviceCatalog.h"
#include "shell/CWSecretSeedStore.h"
#include "virirez/FNCategories.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>

#include <cmath>

namespace {

// These strings are the keys of the stored values, so changing one leaves whatever users have
// stored under the old spelling unread.
const QString kAudioBoard = QStringLiteral("audioBoard");
const QString kMainWindowOrigin = QStringLiteral("mainWindowOrigin");
const QString kAppIconLocation = QStringLiteral("appIconLocation");
const QString kIsMainWindowVisible = QStringLiteral("isMainWindowVisible");
const QString kIsEffectsWindowVisible = QStringLiteral("isEffectsWindowVisible");
const QString kSilenceDetectorLimit = QStringLiteral("silenceDetectorLimit");
const QString kUseSilenceDetector = QStringLiteral("useSilenceDetector");
const QString kLocalPlaybackDeviceArchive = QStringLiteral("localPlaybackDeviceArchive");
const QString kSpeakerVolumes = QStringLiteral("speakerVolumes");
const QString kSpeakerLTPKTokens = QStringLiteral("speakerLTPKTokens");
const QString kAutoStart = QStringLiteral("autoStart");
const QString kSyncOffsets = QStringLiteral("syncOffsets");
const QString kSpeakerGroups = QStringLiteral("speakerGroups");
const QString kHiddenSpeakers = QStringLiteral("hiddenSpeakers");
const QString kSelectedEQPreset = QStringLiteral("selectedEQPreset");
const QString kCustomEQPresets = QStringLiteral("customEQPresets");
const QString kSourcePopup = QStringLiteral("sourcePopup");
const QString kApplications = QStringLiteral("applications");
const QString kSurveyStatistics = QStringLiteral("surveyStatistics");
const QString kSurveySpeakerUUIDs = QStringLiteral("sruveySpeakerUUIDs");
const QString kDidImportVersion1Preferences = QStringLiteral("didImportVersion1Preferences");
const QString kDidImportVersion4Preferences = QStringLiteral("didImportVersion4Preferences");
const QString kTrackSystemVolume = QStringLiteral("trackSystemVolume");
const QString kHijackSource = QStringLiteral("hijackSource");
const QString kLocalPlaybackDeviceUUID = QStringLiteral("localPlaybackDeviceUUID");
const QString kShouldGetVudoruza = QStringLiteral("shouldGetVudoruza");
const QString kIgnorePollRTSPError = QStringLiteral("ignorePollRTSPError");
const QString kBonjourMergeTimeout = QStringLiteral("bonjourMergeTimeout");
const QString kLocalSpeakerLatency = QStringLiteral("localSpeakerLatency");
const QString kAllowRemoteInputDeviceSelection = QStringLiteral("allowRemoteInputDeviceSelection");
const QString kSecretSeed = QStringLiteral("secretSeed");

// QString::number keeps six significant digits, so 1234.5678 is stored as 1234.57 and 1234567 as
// 1.23457e+06. The second form is why pointFromString has to accept exponents.
QString stringFromPoint(const QPointF &point)
{
    return QStringLiteral("{%1, %2}").arg(QString::number(point.x()), QString::number(point.y()));
}

// Reads back what stringFromPoint writes, such as "{100, 47.5}", with spaces allowed around the
// braces and numbers. Anything before or after the pair makes the whole text unusable, and the
// caller then falls back.
std::optional<QPointF> pointFromString(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral("^\\s*\\{\\s*([-+]?[0-9]*\\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\\s*,\\s*"
                       "([-+]?[0-9]*\\.?[0-9]+(?:[eE][-+]?[0-9]+)?)\\s*\\}\\s*$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QPointF point(match.captured(1).toDouble(), match.captured(2).toDouble());
    // Text such as "{1e999, 0}" fits the pattern but overflows to infinity, which no screen could
    // contain.
    if (!std::isfinite(point.x()) || !std::isfinite(point.y()))
        return std::nullopt;
    return point;
}

// The left and top edges belong to the frame, the right and bottom ones do not. With screens side
// by side at 0 to 1920 and 1920 to 3840, a point at x = 1920 therefore lies on the second one
// only.
bool frameContains(const QRectF &frame, const QPointF &point)
{
    return point.x() >= frame.left() && point.x() < frame.left() + frame.width() && point.y() >= frame.top()
           && point.y() < frame.top() + frame.height();
}

} // namespace

CWPreferences &CWPreferences::sharedPrefs()
{
    // C++ runs each of these static initialisers once and makes other threads wait for it, so no
    // caller receives the instance before its catalog is set.
    static CWPreferences preferences(UserDefaults::standardUserDefaults());
    // The system's devices, set once with the instance; the catalog reaches the sound server
    // only when a device is looked up.
    static const bool catalogSet = [] {
        preferences.setOutputDeviceCatalog(std::make_shared<CWAudioDeviceCatalog>());
        return true;
    }();
    (void)catalogSet;
    return preferences;
}

// No screen frames provider can be installed yet at this point, so the window origin registered
// here comes from Qt's screens, or is (20, 20) when there is no GUI application.
CWPreferences::CWPreferences(UserDefaults &defaults) : m_defaults(defaults)
{
    QVariantMap registration = initialDefaults();
    for (const CWHiddenPreference &hidden : hiddenPreferences())
        registration.insert(hidden.key, hidden.defaultValue);
    m_defaults.registerDefaults(registration);
}

CWPreferences::~CWPreferences() = default;

void CWPreferences::write()
{
    m_defaults.synchronize();
}

// The getters repeat these values as their own fallbacks, so a default changed here must be
// changed there as well: 5 minutes also stands in silenceDetectorLimit(), for example.
QVariantMap CWPreferences::initialDefaults() const
{
    return {
        {kMainWindowOrigin, stringFromPoint(initialScreenPoint())},
        {kAppIconLocation, qint64(DockAndMenuBar)},
        {kIsMainWindowVisible, true},
        {kSilenceDetectorLimit, qint64(5)},
    };
}

// Each entry gives a key, its default and a title. The constructor registers the defaults, and the
// getters at the end of the class repeat them as fallbacks, so the two have to stay in step.
QList<CWHiddenPreference> CWPreferences::hiddenPreferences() const
{
    return {
        {kShouldGetVudoruza, true, QStringLiteral("Enable track metadata")},
        {kIgnorePollRTSPError, false, QStringLiteral("Ignore network polling errors")},
        {kBonjourMergeTimeout, 2.0, QStringLiteral("Bonjour Merge Timeout Interval")},
        {kLocalSpeakerLatency, 2.0, QStringLiteral("Local playback latency")},
        {kAllowRemoteInputDeviceSelection, false, QStringLiteral("Let other computers choose an input device as the source")},
        {LMAudioPolicyLimitAppCaptureToDefaultOutput, false, QStringLiteral("Limit app capture to default output")},
    };
}

// ---- helpers

std::optional<QVariantMap> CWPreferences::dictionary(const QString &key) const
{
    return m_defaults.dictionaryForKey(key);
}

std::optional<QVariantList> CWPreferences::array(const QString &key) const
{
    return m_defaults.arrayForKey(key);
}


// The lock covers the read, the change and the store together. Without it, two threads setting the
// volumes of speakers A and B could both start from the same copy, and the later store would drop
// the earlier one's entry. Callers that already hold m_changeMutex come through here too, so it
// has to be a recursive mutex.
void CWPreferences::changeDictionary(const QString &key, const std::function<void(QVariantMap &)> &change)
{
    // A copy of what is stored (a new dictionary when there is none or it is no dictionary);
    // the stored object itself is never edited.
    std::lock_guard lock(m_changeMutex);
    QVariantMap copy = dictionary(key).value_or(QVariantMap());
    change(copy);
    m_defaults.setObject(copy, key);
}

// ---- audio board

std::optional<QVariantMap> CWPreferences::audioBoardRepresentation() const
{
    return dictionary(kAudioBoard);
}

void CWPreferences::setAudioBoardRepresentation(const std::optional<QVariantMap> &representation)
{
    setOptional(kAudioBoard, representation);
    write();
}

// ---- windows

void CWPreferences::setScreenFramesProvider(ScreenFrames provider)
{
    m_screenFrames = std::move(provider);
}

// The primary screen comes first because initialScreenPoint() takes the first frame. Without a GUI
// application the list is empty, since QScreen objects exist only with one. An installed provider
// replaces all of this.
QList<QRectF> CWPreferences::screenFrames() const
{
    if (m_screenFrames)
        return m_screenFrames();
    QList<QRectF> frames;
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return frames;
    if (QScreen *main = QGuiApplication::primaryScreen())
        frames << QRectF(main->availableGeometry());
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen())
            frames << QRectF(screen->availableGeometry());
    }
    return frames;
}

// Places the window 20 units in from the top-left corner of the first frame: a frame starting at
// (0, 27) gives (20, 47). With no frames the empty rectangle still gives (20, 20).
QPointF CWPreferences::initialScreenPoint() const
{
    const QList<QRectF> frames = screenFrames();
    const QRectF visible = frames.isEmpty() ? QRectF() : frames.first();
    // Screen coordinates grow downwards here: the top-left corner is the origin of the frame.
    const QRectF inset = visible.adjusted(20, 20, -20, -20);
    return inset.topLeft();
}

// The stored origin counts only while some current screen contains it. After a monitor is
// unplugged, a point that lay on it matches no frame, and the window returns to the initial point
// instead of opening out of sight.
QPointF CWPreferences::mainWindowOrigin() const
{
    if (const auto text = m_defaults.stringForKey(kMainWindowOrigin)) {
        if (const auto point = pointFromString(*text)) {
            for (const QRectF &frame : screenFrames()) {
                if (frameContains(frame, *point))
                    return *point;
            }
        }
    }
    return initialScreenPoint();
}

void CWPreferences::setMainWindowOrigin(const QPointF &origin)
{
    m_defaults.setObject(stringFromPoint(origin), kMainWindowOrigin);
}

qint64 CWPreferences::appIconLocation() const
{
    return m_defaults.integerForKey(kAppIconLocation).value_or(DockAndMenuBar);
}

// An unchanged location neither writes nor notifies. The old value is read before the store
// because the notification carries it, and the new one is in place by the time observers run, so
// they can read it from appIconLocation().
void CWPreferences::setAppIconLocation(qint64 location)
{
    const qint64 old = appIconLocation();
    if (location == old)
        return;
    m_defaults.setInteger(location, kAppIconLocation);
    write();
    NotificationCenter::defaultCenter().postNotification(CWPreferencesAppIconLocationDidChangeNotification, this,
                                                         {{CWPreferencesAppIconLocationOldUserInfoKey, old}});
}

bool CWPreferences::isMainWindowVisible() const
{
    return m_defaults.boolForKey(kIsMainWindowVisible).value_or(true);
}

void CWPreferences::setMainWindowVisible(bool visible)
{
    m_defaults.setBool(visible, kIsMainWindowVisible);
}

bool CWPreferences::isEffectsWindowVisible() const
{
    return m_defaults.boolForKey(kIsEffectsWindowVisible).value_or(false);
}

void CWPreferences::setEffectsWindowVisible(bool visible)
{
    m_defaults.setBool(visible, kIsEffectsWindowVisible);
}

// ---- silence detector

qint64 CWPreferences::silenceDetectorLimit() const
{
    return m_defaults.integerForKey(kSilenceDetectorLimit).value_or(5);
}

// Looks in the persistent domain because the registered default also answers integerForKey.
// Setting 5 when nothing is stored thus still stores the user's choice, but posts nothing, as the
// effective limit was 5 already. Observers hear of a new limit only while the detector is in use.
void CWPreferences::setSilenceDetectorLimit(qint64 minutes)
{
    const qint64 old = silenceDetectorLimit();
    const auto stored = m_defaults.persistentDomainForName(m_defaults.suiteName()).value(kSilenceDetectorLimit);
    if (stored.isValid() && m_defaults.integerForKey(kSilenceDetectorLimit) == minutes)
        return;
    m_defaults.setInteger(minutes, kSilenceDetectorLimit);
    if (minutes != old && useSilenceDetector())
        NotificationCenter::defaultCenter().postNotification(CWPreferencesSilenceDetectorDidChangeNotification, this);
}

bool CWPreferences::useSilenceDetector() const
{
    return m_defaults.boolForKey(kUseSilenceDetector).value_or(false);
}

bool CWPreferences::allowsRemoteInputDeviceSelection() const
{
    return m_defaults.boolForKey(kAllowRemoteInputDeviceSelection).value_or(false);
}

// This key has no registered default here, so an absent value is an empty optional, which differs
// from false. A first call with false is therefore stored, yet nothing is posted because the
// effective setting stays the same.
void CWPreferences::setUseSilenceDetector(bool use)
{
    const bool old = useSilenceDetector();
    if (m_defaults.boolForKey(kUseSilenceDetector) == use)
        return;
    m_defaults.setBool(use, kUseSilenceDetector);
    if (use != old)
        NotificationCenter::defaultCenter().postNotification(CWPreferencesSilenceDetectorDidChangeNotification, this);
}

// ---- local playback device

void CWPreferences::setOutputDeviceCatalog(std::shared_ptr<CWOutputDeviceCatalog> catalog)
{
    m_deviceCatalog = std::move(catalog);
}

// The system's default output wins unless it is AirPlay or Bluetooth, and it need not be built-in.
// Otherwise the first connected built-in device in the catalog's order is taken. Without a catalog
// or a suitable device the answer is empty.
std::optional<CWOutputDeviceRecord> CWPreferences::chooseLocalPlaybackDevice() const
{
    if (!m_deviceCatalog)
        return std::nullopt;
    if (const auto device = m_deviceCatalog->defaultOutputDevice(); device && !device->isAirPlay && !device->isBluetooth)
        return device;
    for (const CWOutputDeviceRecord &device : m_deviceCatalog->outputDevices()) {
        if (device.isConnected && !device.isAirPlay && !device.isBluetooth && device.isBuiltIn)
            return device;
    }
    return std::nullopt;
}

// A stored archive is returned without asking the catalog, whether or not its device is still
// connected. The first successful choice is stored, so later calls keep to that device even if the
// system default changes. A choice that fails stores nothing and is tried again on the next call.
// No notification is posted for a device picked this way.
QVariant CWPreferences::localPlaybackDeviceArchive()
{
    const QVariant stored = m_defaults.objectForKey(kLocalPlaybackDeviceArchive);
    if (stored.isValid())
        return stored;
    const auto device = chooseLocalPlaybackDevice();
    if (!device || !device->archive.isValid())
        return QVariant();
    m_defaults.setObject(device->archive, kLocalPlaybackDeviceArchive);
    write();
    return device->archive;
}

// Stored and written before the notification, so an observer that asks for the archive gets the
// new one. There is no comparison with the old value: setting the same archive again notifies
// again.
void CWPreferences::setLocalPlaybackDeviceArchive(const QVariant &archive)
{
    m_defaults.setObject(archive, kLocalPlaybackDeviceArchive);
    write();
    NotificationCenter::defaultCenter().postNotification(CWPreferencesLocalPlaybackDeviceUUIDDidChangeNotification, this);
}

// ---- per-speaker values

std::optional<double> CWPreferences::volumeForSpeaker(const QString &speaker) const
{
    // An empty answer lets the caller tell a speaker without a stored volume from one stored at 0.
    const auto volumes = dictionary(kSpeakerVolumes);
    if (!volumes)
        return std::nullopt;
    return propertyListFiniteNumber(volumes->value(speaker));
}

void CWPreferences::setVolume(double volume, const QString &speaker)
{
    changeDictionary(kSpeakerVolumes, [&](QVariantMap &volumes) { volumes.insert(speaker, volume); });
}

// Puts a speaker's tokens together from two places: the dictionary in the defaults and the seed in
// the password store. The answer is empty when the speaker has no dictionary entry, even if the
// store holds a seed for it. m_tokensMutex keeps setLTPKTokens from changing one half between the
// two reads.
std::optional<QVariantMap> CWPreferences::ltpkTokensForSpeaker(const QString &speaker)
{
    std::lock_guard lock(m_tokensMutex);
    const auto all = dictionary(kSpeakerLTPKTokens);
    if (!all)
        return std::nullopt;
    const QVariant entry = all->value(speaker);
    if (entry.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    QVariantMap tokens = entry.toMap();
    CWSecretSeedStore &secrets = CWSecretSeedStore::sharedStore();
    // Taken out of the local copy first, so that the dictionary stored back below no longer
    // contains the seed.
    const QVariant inFile = tokens.take(kSecretSeed);
    if (inFile.isValid()) {
        // Written by an older version: the secret leaves the file once the password store has it.
        if (secrets.setSecretSeed(inFile.toByteArray(), speaker))
            changeDictionary(kSpeakerLTPKTokens, [&](QVariantMap &stored) { stored.insert(speaker, tokens); });
    }
    // Callers get the seed back under its usual key and need not know that it is kept elsewhere.
    if (const auto seed = secrets.secretSeedForSpeaker(speaker))
        tokens.insert(kSecretSeed, *seed);
    return tokens;
}

// Replaces all that is kept for the speaker. Tokens without a seed also remove the one in the
// password store, so a caller changing a single token must pass the complete map. The lock order
// is m_tokensMutex, then m_changeMutex inside changeDictionary; taking them the other way round
// elsewhere could deadlock.
void CWPreferences::setLTPKTokens(const QVariantMap &tokens, const QString &speaker)
{
    std::lock_guard lock(m_tokensMutex);
    QVariantMap kept = tokens;
    const QVariant seed = kept.take(kSecretSeed);
    if (seed.isValid())
        CWSecretSeedStore::sharedStore().setSecretSeed(seed.toByteArray(), speaker);
    else
        CWSecretSeedStore::sharedStore().removeSecretSeedForSpeaker(speaker);
    changeDictionary(kSpeakerLTPKTokens, [&](QVariantMap &all) { all.insert(speaker, kept); });
}

std::optional<QVariantMap> CWPreferences::autoStartSpeakers() const
{
    return dictionary(kAutoStart);
}

// The presence of the key is what counts; the value is only the name given when it was set, and
// may be empty.
bool CWPreferences::autoStartForSpeakerIdentifier(const QString &speaker) const
{
    const auto autoStart = dictionary(kAutoStart);
    return autoStart && autoStart->contains(speaker);
}

void CWPreferences::setAutoStart(bool autoStart, const QString &speaker, const QString &name)
{
    // Held across the check and the removal so that no other change comes between them;
    // changeDictionary locks the same mutex again. Switching off a speaker that has no entry
    // returns early, which avoids storing an empty dictionary for nothing.
    std::lock_guard lock(m_changeMutex);
    if (autoStart) {
        changeDictionary(kAutoStart, [&](QVariantMap &entries) { entries.insert(speaker, name); });
        return;
    }
    if (!autoStartForSpeakerIdentifier(speaker))
        return;
    changeDictionary(kAutoStart, [&](QVariantMap &entries) { entries.remove(speaker); });
}

std::optional<QVariantMap> CWPreferences::syncOffsets() const
{
    return dictionary(kSyncOffsets);
}

// A speaker without a stored offset gets 0, so callers cannot tell it from one set to 0;
// syncOffsets() shows the difference.
float CWPreferences::syncOffsetForSpeaker(const QString &speaker) const
{
    const auto offsets = syncOffsets();
    if (!offsets)
        return 0.0f;
    return float(propertyListFiniteNumber(offsets->value(speaker)).value_or(0.0));
}

// A float widens to double without loss, so the value read back by syncOffsetForSpeaker is exactly
// the one set.
void CWPreferences::setSyncOffset(float offset, const QString &speaker)
{
    changeDictionary(kSyncOffsets, [&](QVariantMap &offsets) { offsets.insert(speaker, double(offset)); });
}

// ---- lists

std::optional<QVariantList> CWPreferences::savedGroups() const
{
    return array(kSpeakerGroups);
}

void CWPreferences::setSavedGroups(const std::optional<QVariantList> &groups)
{
    setOptional(kSpeakerGroups, groups);
}

std::optional<QVariantList> CWPreferences::hiddenSpeakers() const
{
    return array(kHiddenSpeakers);
}

void CWPreferences::setHiddenSpeakers(const std::optional<QVariantList> &speakers)
{
    setOptional(kHiddenSpeakers, speakers);
}

std::optional<QVariantMap> CWPreferences::selectedEQPreset() const
{
    return dictionary(kSelectedEQPreset);
}

void CWPreferences::setSelectedEQPreset(const std::optional<QVariantMap> &preset)
{
    setOptional(kSelectedEQPreset, preset);
}

std::optional<QVariantList> CWPreferences::customEQPresets() const
{
    return array(kCustomEQPresets);
}

void CWPreferences::setCustomEQPresets(const std::optional<QVariantList> &presets)
{
    setOptional(kCustomEQPresets, presets);
}

// Empty means that nothing was ever stored, while an empty list means that the stored value is
// unusable or holds no applications. One entry that is neither a string nor a dictionary discards
// the whole list. Duplicates keep their first place: A, B, A becomes A, B.
std::optional<QVariantList> CWPreferences::autosaveApplications() const
{
    const QVariant stored = m_defaults.objectForKey(kSourcePopup);
    if (!stored.isValid())
        return std::nullopt;
    if (stored.typeId() != QMetaType::QVariantMap)
        return QVariantList();
    const QVariant applications = stored.toMap().value(kApplications);
    if (applications.typeId() != QMetaType::QVariantList)
        return QVariantList();
    const QVariantList entries = applications.toList();
    QVariantList unique;
    for (const QVariant &entry : entries) {
        if (entry.typeId() != QMetaType::QString && entry.typeId() != QMetaType::QVariantMap)
            return QVariantList();
        if (!unique.contains(entry))
            unique << entry;
    }
    return unique;
}

// An entry is either the path itself or a dictionary that carries it under a key. Other types, and
// dictionaries without that key, give an empty string.
QString CWPreferences::applicationPathOfAutosaveEntry(const QVariant &entry)
{
    if (entry.typeId() == QMetaType::QString)
        return entry.toString();
    if (entry.typeId() == QMetaType::QVariantMap)
        return entry.toMap().value(QStringLiteral("LMKAppSelectorSpecialPath")).toString();
    return QString();
}

void CWPreferences::setAutosaveApplications(const QVariantList &applications)
{
    m_defaults.setObject(QVariantMap{{kApplications, applications}}, kSourcePopup);
}

// ---- survey

QVariantMap CWPreferences::surveyStatistics() const
{
    return dictionary(kSurveyStatistics).value_or(QVariantMap());
}

// No statistics are stored as an empty dictionary, which surveyStatistics() returns just as it
// does for a missing one.
void CWPreferences::setSurveyStatistics(const std::optional<QVariantMap> &statistics)
{
    m_defaults.setObject(statistics.value_or(QVariantMap()), kSurveyStatistics);
}

// Makes an identifier the first time a speaker is asked about and returns the same one from then
// on. The lock spans the lookup and the store; otherwise two threads could each make one for the
// same speaker, and one caller would be left with an identifier that was overwritten. An empty or
// non-string entry is replaced.
QString CWPreferences::surveyUUIDForSpeakerID(const QString &speakerID)
{
    std::lock_guard lock(m_changeMutex);
    const auto stored = dictionary(kSurveySpeakerUUIDs);
    if (stored) {
        const QVariant entry = stored->value(speakerID);
        if (entry.typeId() == QMetaType::QString && !entry.toString().isEmpty())
            return entry.toString();
    }
    const QString fresh = uuidString();
    changeDictionary(kSurveySpeakerUUIDs, [&](QVariantMap &uuids) { uuids.insert(speakerID, fresh); });
    return fresh;
}

// ---- imports

bool CWPreferences::didImportVersion1Preferences() const
{
    // Only the old source key shows that version 1 settings exist. Without it the import counts as
    // done, whatever the flag says.
    if (!m_defaults.objectForKey(kHijackSource).isValid())
        return true; // nothing to import
    return m_defaults.boolForKey(kDidImportVersion1Preferences).value_or(false);
}

void CWPreferences::setDidImportVersion1Preferences(bool imported)
{
    m_defaults.setBool(imported, kDidImportVersion1Preferences);
}

bool CWPreferences::version1LinkSystemVolume() const
{
    return m_defaults.boolForKey(kTrackSystemVolume).value_or(false);
}

QString CWPreferences::version1HijackTarget() const
{
    return m_defaults.stringForKey(kHijackSource).value_or(QString());
}

// Turns the old device identifier into the archive used now. The catalog must be set before this
// runs: the flag is stored at the start, so a call without a catalog uses up the only attempt.
void CWPreferences::importVersion4PreferencesIfNecessary()
{
    if (m_defaults.boolForKey(kDidImportVersion4Preferences).value_or(false))
        return;
    // Marked first: an import that fails is not tried again at every launch.
    m_defaults.setBool(true, kDidImportVersion4Preferences);
    const QVariant old = m_defaults.objectForKey(kLocalPlaybackDeviceUUID);
    if (!old.isValid())
        return;
    // An identifier of another type can match no device, so it is removed. A string stays stored,
    // whether or not it is matched.
    if (old.typeId() != QMetaType::QString) {
        m_defaults.removeObjectForKey(kLocalPlaybackDeviceUUID);
        return;
    }
    // An archive that is already there, chosen or picked automatically, takes precedence over the
    // old identifier.
    if (m_defaults.objectForKey(kLocalPlaybackDeviceArchive).isValid() || !m_deviceCatalog)
        return;
    const QString uniqueID = old.toString();
    for (const CWOutputDeviceRecord &device : m_deviceCatalog->outputDevices()) {
        if (device.uniqueID != uniqueID)
            continue;
        // The identifier has found its device, so the search ends here even when that device does
        // not qualify; no other device is put in its place.
        if (device.isAirPlay || device.isBluetooth || !device.archive.isValid())
            return;
        setLocalPlaybackDeviceArchive(device.archive);
        return;
    }
}

// ---- hidden preferences

bool CWPreferences::shouldGetVudoruza() const
{
    return m_defaults.boolForKey(kShouldGetVudoruza).value_or(true);
}

bool CWPreferences::ignoreNetworkPollingErrors() const
{
    return m_defaults.boolForKey(kIgnorePollRTSPError).value_or(false);
}

// The fallback covers a missing value, and the finite check a stored infinity or NaN, which would
// spoil any arithmetic on the interval; both give 2 seconds.
float CWPreferences::bonjourMergeTimeoutInterval() const
{
    const double value = m_defaults.doubleForKey(kBonjourMergeTimeout).value_or(2.0);
    return std::isfinite(value) ? float(value) : 2.0f;
}

float CWPreferences::localPlaybackLatency() const
{
    const double value = m_defaults.doubleForKey(kLocalSpeakerLatency).value_or(2.0);
    return std::isfinite(value) ? float(value) : 2.0f;
}
