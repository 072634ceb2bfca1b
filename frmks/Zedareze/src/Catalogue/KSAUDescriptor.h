#pragma once
/// One installed audio unit, and (on the class side) the catalogue of all of them: scanned by the
/// scanner program, kept current by watching the plugin folders, sorted, and shared: there is one
/// descriptor per unit identifier for the life of the process.
///
/// Threads: catalogue state is guarded by one recursive class lock, never held while the scanner
/// runs; a descriptor's own fields by a lock of its own. Monitor blocks, the list notification and
/// the validity notification reach observers on the main thread only. Scans run off the main
/// thread: the first on a global queue, rescans one at a time on a serial queue of their own, and
/// a scan's result is cached only when no scan that started later has been cached already.

#include "audiocomponent/AudioComponent.h"
#include "foundation/Error.h"

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class KSAUDescriptor;
using KSAUDescriptorPtr = std::shared_ptr<KSAUDescriptor>;
using KSAUDescriptorList = QList<KSAUDescriptorPtr>;
using KSAUMonitorBlock = std::function<void(const KSAUDescriptorList &)>;
/// A registered monitor block; the token to stop it with.
using KSAUMonitorToken = std::shared_ptr<const KSAUMonitorBlock>;
using KSAUPresetsCompletion = std::function<void(const std::optional<QVariantList> &)>;

inline const QString KSAUValidDescriptorsDidChangeNotification = QStringLiteral("KSAUValidDescriptorsDidChangeNotification");
inline const QString KSAUAvailableUnitsKey = QStringLiteral("KSAUAvailableUnits");
inline const QString KSAUDescriptorDidChangeValidityOnDiskNotification =
    QStringLiteral("KSAUDescriptorDidChangeValidityOnDiskNotification");
inline const QString KSAUDescriptorLastLoadErrorDidChangeNotification =
    QStringLiteral("KSAUDescriptorLastLoadErrorDidChangeNotification");

inline const QString KSAudioUnitErrorDomain = QStringLiteral("KSAudioUnitErrorDomain");
inline constexpr qint32 KSAUErrorNotFound = 6000;
inline constexpr qint32 KSAUErrorCouldNotOpen = 6001;
inline constexpr qint32 KSAUErrorUpdateMayBeRequired = 6002;
inline constexpr qint32 KSAUErrorUpdateRequired = 6003;
inline constexpr qint32 KSAUErrorDisabled = 6004;
inline constexpr qint32 KSAUErrorTookTooLong = 6008;
inline constexpr qint32 KSAUErrorNotValidated = 6009;
/// Disabled while hosted: it kept the audio thread behind real time.
inline constexpr qint32 KSAUErrorTooSlow = 6010;

/// Parses "%4.4s.%4.4s.%4.4s" back into type, manufacturer and subtype (flags 0); false, with
/// `description` untouched, for any other text.
bool KSAUComponentDescriptionFromUID(const QString &uid, AudioComponentDescription *description);
/// Whether the registry can say where a component's bundle is (it always can here).
bool loadCopyURLFunc();
/// The value when it is a non-empty string.
std::optional<QString> KSAUNonEmptyString(const QVariant &value);

class KSAUDescriptor : public std::enable_shared_from_this<KSAUDescriptor>
{
public:
    // ---- The catalogue ----

    /// Registers a monitor (none with the first form), starts folder watching and a first scan
    /// when needed, and returns the token. A block registered while units are cached is called
    /// once, on the main thread, with the current list.
    static KSAUMonitorToken monitorAvailableAudioUnits();
    static KSAUMonitorToken monitorAvailableAudioUnits(KSAUMonitorBlock block);
    static KSAUMonitorToken monitorAvailableAudioUnits(const QList<OSType> &types, KSAUMonitorBlock block);
    static void stopMonitoringAvailableAudioUnits(const KSAUMonitorToken &token);

    static KSAUDescriptorList availableUnits();
    static KSAUDescriptorList availableUnits(const QList<OSType> &types);
    static KSAUDescriptorList availableUnitsSorted();
    static QHash<QString, KSAUDescriptorPtr> availableUnitsMapUID();
    static KSAUDescriptorPtr unitWithName(const QString &name);
    static KSAUDescriptorPtr unitWithUid(const QString &uid);
    /// As `unitWithUid`, but from what is known without a scan: the shared descriptors, the list
    /// of the last scan when there was one, else a descriptor made from the uid. For uids that
    /// arrive in messages: a scan reads every installed unit, which takes seconds.
    static KSAUDescriptorPtr knownUnitWithUid(const QString &uid);
    static KSAUDescriptorList descriptorsMatchingSearchString(const QString &text);

    static bool enableVersion3Support();
    /// Only while nothing is cached.
    static void setEnableVersion3Support(bool enable);
    static bool pluginLoadingEnabled();
    static void setPluginLoadingEnabled(bool enabled);
    static bool enableZedarezeHosting();
    static void setEnableZedarezeHosting(bool enable);
    static double instantiationTimeout();
    static void setInstantiationTimeout(double seconds);
    static void runBlockWithPluginLoadingDisabled(const std::function<void()> &block);
    /// "lastLoadError", "enabled" and "validOnDisk" are announced by hand.
    static bool automaticallyNotifiesObserversForKey(const QString &key);

    /// The object the list notification is sent by: the class itself.
    static void *classObject();

    /// Where the scanner program is; by default "Zedareze/ZedarezeScanner" beside this library.
    static QString scannerPath();
    static void setScannerPath(const QString &path);
    /// How long a scan may take before the scanner is killed and the scan counts as failed.
    static double scannerTimeout();
    static void setScannerTimeout(double seconds);

    /// The folder-event callback: a change in a plugin folder.
    static void folderMonitorCallback();

    // ---- Making descriptors: each answers the shared descriptor of its identifier ----

    static KSAUDescriptorPtr initWithComponent(AudioComponent component);
    static KSAUDescriptorPtr initWithUid(const QString &uid);
    static KSAUDescriptorPtr initWithScannedComponentInfo(const QVariantMap &info);
    static KSAUDescriptorPtr initWithUid(const QString &uid, const std::optional<QString> &vendor,
                                         const std::optional<QString> &name, bool isV3, bool foundByScanner);
    /// From what `encodeWithCoder` wrote (values of the wrong type count as missing).
    static KSAUDescriptorPtr initWithCoder(const QVariantMap &coder);
    QVariantMap encodeWithCoder() const;

    // ---- Identity and availability ----

    QString vendor() const;
    void setVendor(const QString &vendor);
    QString name() const;
    void setName(const QString &name);
    QString uid() const;
    void setUid(const QString &uid);
    bool isV3() const;
    void setIsV3(bool isV3);
    AudioComponentDescription desc() const;
    AudioComponent component() const;
    bool validOnDisk() const;
    /// A change is stored, sets `enabled` alike and the load error to 0 or 6000, and is posted as
    /// KSAUDescriptorDidChangeValidityOnDiskNotification on the main thread.
    void setIsValidOnDisk(bool valid);
    qint32 lastLoadError() const;
    void setLastLoadError(qint32 code);
    /// The stored flag, while plugin loading is switched on.
    bool enabled() const;
    void setEnabled(bool enabled);
    QString description() const;

    // ---- Unit information ----

    std::optional<QVariantMap> _configInfo();
    quint32 inputChannels();
    quint32 outputChannels();
    quint32 maxInputChannels();
    quint32 maxOutputChannels();
    bool hasCustomView();
    void setHasCustomView(bool hasCustomView);
    bool requiresMultiMonoProcessing();
    quint32 version() const;
    bool isSupportedOnCurrentArchitecture();
    std::optional<QVariantMap> policy() const;
    bool keepUILoaded() const;
    QString userPresetsURL() const;
    QVariantList userPresets() const;
    void builtInPresetsPreferCached(bool preferCached, const KSAUPresetsCompletion &completion);
    QString errorTitle(qint32 code) const;
    QString errorMessage(qint32 code) const;
    std::optional<Error> currentError() const;

    /// Hands the framework suite's dictionary under `key` (a new empty one when there is none) to
    /// `block`, and writes it back only when the block changed it (deep comparison).
    static void syncDefaultsForKey(const QString &key, const std::function<void(QVariantMap &)> &block);
    /// Removes the framework's whole defaults suite: every cache and view size.
    static void performFactoryReset();

    /// Reads a unit's factory presets; by default from the plugin's bundle. Whoever can run units
    /// may put a loader in its place that asks a running instance.
    using FactoryPresetLoader = std::function<void(const KSAUDescriptorPtr &, const KSAUPresetsCompletion &)>;
    static void setFactoryPresetLoader(FactoryPresetLoader loader);

    /// Reads the information in `scanned` into this descriptor; false when it is not for it.
    bool _updateWithScannedComponentInfo(const QVariantMap &scanned);

    KSAUDescriptor(const KSAUDescriptor &) = delete;
    KSAUDescriptor &operator=(const KSAUDescriptor &) = delete;

private:
    struct PrivateTag {};

public:
    explicit KSAUDescriptor(PrivateTag) {}

private:
    friend struct KSAUCatalogue;

    void _initNames();
    void takeComponent(AudioComponent component, const AudioComponentDescription &desc);
    std::optional<quint32> readVersion() const;

    /// A field read or written under the descriptor's own lock.
    template<typename T>
    T locked(T KSAUDescriptor::*field) const
    {
        std::lock_guard lock(m_mutex);
        return this->*field;
    }
    template<typename T>
    void setLocked(T KSAUDescriptor::*field, T value)
    {
        std::lock_guard lock(m_mutex);
        this->*field = std::move(value);
    }

    mutable std::mutex m_mutex;
    QString m_vendor = QStringLiteral("Unknown Vendor");
    QString m_name = QStringLiteral("Unknown Unit");
    QString m_uid;
    std::optional<bool> m_isSupportedOnCurrentArchitecture;
    AudioComponent m_component = nullptr;
    AudioComponentDescription m_desc;
    std::optional<QVariantMap> m_configurationInfo;
    std::optional<quint32> m_configurationVersion;
    std::optional<QVariantMap> m_presetsDict;
    bool m_hasCustomView = true;
    bool m_enabled = false;
    bool m_validOnDisk = false;
    bool m_isV3 = false;
    qint32 m_lastLoadError = 0;
};

Q_DECLARE_METATYPE(KSAUDescriptorPtr)
Q_DECLARE_METATYPE(KSAUDescriptorList)
