#pragma once
/// The sending application's typed view of its preferences: the one place that names their keys.
/// Every getter reads the stored value at the moment of the call and every setter writes at
/// once. A missing value, or one of the wrong type, reads as absent: the key's default.
///
/// Pairing secrets never reach the preferences file: the "secretSeed" of a speaker's pairing
/// tokens is kept in the Secret Service, the rest of the tokens here.

#include "foundation/UserDefaults.h"
#include "shell/CWOutputDeviceCatalog.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>


inline const QString CWPreferencesAppIconLocationDidChangeNotification =
    QStringLiteral("CWPreferencesAppIconLocationDidChangeNotification");
inline const QString CWPreferencesAppIconLocationOldUserInfoKey = QStringLiteral("CWPreferencesAppIconLocationOldUserInfoKey");
inline const QString CWPreferencesSilenceDetectorDidChangeNotification =
    QStringLiteral("CWPreferencesSilenceDetectorDidChangeNotification");
inline const QString CWPreferencesLocalPlaybackDeviceUUIDDidChangeNotification =
    QStringLiteral("CWPreferencesLocalPlaybackDeviceUUIDDidChangeNotification");

/// A preference without a control of its own, listed for the user with its description.
struct CWHiddenPreference
{
    QString key;
    QVariant defaultValue;
    QString description;
};

class CWPreferences
{
public:
    /// App-icon locations.
    enum AppIconLocation : qint64 { DockAndMenuBar = 0, DockOnly = 1, MenuBarOnly = 2 };

    /// The shared instance, over the application's standard user defaults.
    static CWPreferences &sharedPrefs();
    /// Preferences over other defaults (tests); registers the initial and hidden defaults there.
    explicit CWPreferences(UserDefaults &defaults);
    ~CWPreferences();
    CWPreferences(const CWPreferences &) = delete;
    CWPreferences &operator=(const CWPreferences &) = delete;

    UserDefaults &defaults() const { return m_defaults; }
    /// Writes are immediate; this only makes sure the file is current.
    void write();
    /// "mainWindowOrigin", "appIconLocation", "isMainWindowVisible", "silenceDetectorLimit".
    QVariantMap initialDefaults() const;
    /// "shouldGetVudoruza", "ignorePollRTSPError", "bonjourMergeTimeout", "localSpeakerLatency" and
    /// the capture layer's LMAudioPolicyLimitAppCaptureToDefaultOutput.
    QList<CWHiddenPreference> hiddenPreferences() const;

    // Audio board.
    std::optional<QVariantMap> audioBoardRepresentation() const;
    void setAudioBoardRepresentation(const std::optional<QVariantMap> &representation);

    // Windows.
    /// The stored origin when it lies on an attached screen, else the initial screen point.
    QPointF mainWindowOrigin() const;
    void setMainWindowOrigin(const QPointF &origin);
    /// 20 points in from the top-left corner of the main screen's visible frame.
    QPointF initialScreenPoint() const;
    qint64 appIconLocation() const;
    /// A change posts CWPreferencesAppIconLocationDidChangeNotification with the old value.
    void setAppIconLocation(qint64 location);
    bool isMainWindowVisible() const;
    void setMainWindowVisible(bool visible);
    bool isEffectsWindowVisible() const;
    void setEffectsWindowVisible(bool visible);

    // Silence detector.
    qint64 silenceDetectorLimit() const;
    /// Posts CWPreferencesSilenceDetectorDidChangeNotification when the limit changes while the
    /// detector is on.
    void setSilenceDetectorLimit(qint64 minutes);
    bool useSilenceDetector() const;

    // Remote control.
    /// Whether a remote client may make an audio input device (a microphone) the source; off
    /// unless the user switches it on.
    bool allowsRemoteInputDeviceSelection() const;
    /// Posts CWPreferencesSilenceDetectorDidChangeNotification when the setting changes.
    void setUseSilenceDetector(bool use);

    // Local playback device.
    /// The stored archive; when there is none, the default output device's (or the first
    /// connected built-in one's), which is then stored. Never an AirPlay or Bluetooth device.
    QVariant localPlaybackDeviceArchive();
    /// Stores (an invalid value removes) and posts CWPreferencesLocalPlaybackDeviceUUIDDidChangeNotification.
    void setLocalPlaybackDeviceArchive(const QVariant &archive);
    /// Where devices are looked up: the audio-device centre's devices for the shared instance,
    /// none for preferences made over other defaults until one is set.
    void setOutputDeviceCatalog(std::shared_ptr<CWOutputDeviceCatalog> catalog);

    // Per-speaker values (keyed by long identifier).
    std::optional<double> volumeForSpeaker(const QString &speaker) const;
    void setVolume(double volume, const QString &speaker);
    /// The speaker's pairing tokens, with its "secretSeed" from the Secret Service when there is
    /// one. A secret found in the preferences file (an older version's) moves to the Secret Service.
    std::optional<QVariantMap> ltpkTokensForSpeaker(const QString &speaker);
    /// Stores the tokens; a "secretSeed" among them goes to the Secret Service instead.
    void setLTPKTokens(const QVariantMap &tokens, const QString &speaker);
    std::optional<QVariantMap> autoStartSpeakers() const;
    bool autoStartForSpeakerIdentifier(const QString &speaker) const;
    /// YES stores identifier -> name; NO removes the entry (nothing when there is none).
    void setAutoStart(bool autoStart, const QString &speaker, const QString &name);
    std::optional<QVariantMap> syncOffsets() const;
    /// 0.0 when there is no entry.
    float syncOffsetForSpeaker(const QString &speaker) const;
    void setSyncOffset(float offset, const QString &speaker);

    // Speaker lists, read and stored whole.
    std::optional<QVariantList> savedGroups() const;
    void setSavedGroups(const std::optional<QVariantList> &groups);
    std::optional<QVariantList> hiddenSpeakers() const;
    void setHiddenSpeakers(const std::optional<QVariantList> &speakers);

    // Equaliser.
    std::optional<QVariantMap> selectedEQPreset() const;
    void setSelectedEQPreset(const std::optional<QVariantMap> &preset);
    std::optional<QVariantList> customEQPresets() const;
    void setCustomEQPresets(const std::optional<QVariantList> &presets);

    // Recent source applications ("sourcePopup").
    /// None when absent; the entries (paths or dictionaries) without repeats when well formed;
    /// an empty list otherwise.
    std::optional<QVariantList> autosaveApplications() const;
    void setAutosaveApplications(const QVariantList &applications);
    /// The path an entry of that list names: the entry itself, or a dictionary's
    /// "LMKAppSelectorSpecialPath" (the capture library's form); empty for anything else.
    static QString applicationPathOfAutosaveEntry(const QVariant &entry);

    // Usage survey.
    QVariantMap surveyStatistics() const;
    /// None stores an empty dictionary.
    void setSurveyStatistics(const std::optional<QVariantMap> &statistics);
    /// A UUID string kept per id, made on the first request.
    QString surveyUUIDForSpeakerID(const QString &speakerID);

    // Imports of older preferences.
    bool didImportVersion1Preferences() const;
    void setDidImportVersion1Preferences(bool imported);
    bool version1LinkSystemVolume() const;
    QString version1HijackTarget() const;
    void importVersion4PreferencesIfNecessary();

    // Hidden preferences.
    bool shouldGetVudoruza() const;
    bool ignoreNetworkPollingErrors() const;
    float bonjourMergeTimeoutInterval() const;
    float localPlaybackLatency() const;

    /// The visible frames of the attached screens, the main screen first (tests replace it).
    using ScreenFrames = std::function<QList<QRectF>()>;
    void setScreenFramesProvider(ScreenFrames provider);

private:
    std::optional<QVariantMap> dictionary(const QString &key) const;
    std::optional<QVariantList> array(const QString &key) const;
    /// Stores the value, or removes the key for none.
    template<typename T>
    void setOptional(const QString &key, const std::optional<T> &value)
    {
        m_defaults.setObject(value ? QVariant(*value) : QVariant(), key);
    }
    /// Copies the dictionary under `key`, lets `change` edit the copy and stores it.
    void changeDictionary(const QString &key, const std::function<void(QVariantMap &)> &change);
    QList<QRectF> screenFrames() const;
    std::optional<CWOutputDeviceRecord> chooseLocalPlaybackDevice() const;

    UserDefaults &m_defaults;
    // Read-change-write of one stored dictionary is one step for every thread of the process.
    std::recursive_mutex m_changeMutex;
    // Pairing tokens and their secret change together. A lock of their own: the password store
    // may take a while to answer, and the other preferences must not wait for it.
    std::mutex m_tokensMutex;
    ScreenFrames m_screenFrames;
    std::shared_ptr<CWOutputDeviceCatalog> m_deviceCatalog;
};
