// What a descriptor tells about its unit before it is loaded: configuration and channel counts,
// view, version and architecture, policy, presets and load errors.

#include "Catalogue/KSAUCatalogue.h"
#include "Catalogue/KSAUDescriptor.h"
#include "UnitInfo/KSAUDefaults.h"
#include "UnitInfo/KSAUErrors.h"
#include "UnitInfo/KSAUPolicy.h"
#include "audiocomponent/ExecutableArchitecture.h"
#include "foundation/PropertyListSerialization.h"
#include "foundation/PropertyListValues.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <elf.h>

#include <algorithm>
#include <cmath>

namespace {

// Answers questions about a unit from its descriptor, with cached answers preferred over asking
// the component again. Channel counts and the custom view flag go through _configInfo(), which
// looks in memory, then in the stored defaults, then asks the component and writes the result back
// to both. Factory presets take a similar path, ending in a replaceable loader that reports
// through a completion. Cache entries carry the unit's version, so an updated unit is read afresh.
// m_mutex guards the cached members and is held only for short reads and writes, not while the
// defaults, the component or a completion is called.
const QString kConfigsKey = QStringLiteral("AUConfigs");
const QString kPresetsKey = QStringLiteral("AUPresets");
const QString kVersionKey = QStringLiteral("version");
const QString kConfigInfoKey = QStringLiteral("configInfo");
const QString kCacheVersionKey = QStringLiteral("cacheVersion");
const QString kPresetsListKey = QStringLiteral("presets");
// Stored with each preset cache; an entry carrying another number is ignored and loaded again.
constexpr qint64 kPresetCacheVersion = 1;
/// A channel count that stands for "any number".
constexpr quint32 kAnyChannelCount = 16;

/// A number of a configuration that came from a component or a file, as a whole number; none
/// for anything that is not a finite number.
std::optional<qint64> wholeNumber(const QVariant &value)
{
    const std::optional<double> number = propertyListFiniteNumber(value);
    if (!number)
        return std::nullopt;
    // Clamping comes first because converting a double outside the range of qint64 is undefined.
    // The fraction is cut off, so 2.9 gives 2.
    return qint64(std::clamp(*number, -1e12, 1e12));
}

// Values below 1, including negative markers, become 0, and large ones stop at the 32-bit maximum
// instead of wrapping round.
quint32 channelCount(qint64 value)
{
    return value < 1 ? 0 : quint32(std::min<qint64>(value, 0xFFFFFFFF));
}

/// The configurations' numbers at `index`, for those that have one.
QList<qint64> configurationNumbers(const QVariantMap &config, int index)
{
    QList<qint64> out;
    for (const QVariant &configuration : config.value(QStringLiteral("ChannelConfigurations")).toList()) {
        const QVariantList pair = configuration.toList();
        // A pair too short to have this index is left out, while an entry that is not a number
        // counts as 0.
        if (pair.size() > index)
            out.append(wholeNumber(pair.at(index)).value_or(0));
    }
    return out;
}

// Starts from the first number under `initialKey` but prefers stereo: a 2 or -1 in any
// configuration at `index` gives 2. An initial 1 with the pairs [1,1] and [2,2] gives 2; with
// [1,1] alone it stays 1. Other negative numbers do not select stereo, and a missing configuration
// gives 0.
quint32 initialChannels(const std::optional<QVariantMap> &config, const QString &initialKey, int index)
{
    if (!config)
        return 0;
    qint64 count = wholeNumber(config->value(initialKey).toList().value(0)).value_or(0);
    if (count == 2)
        return 2;
    for (const qint64 number : configurationNumbers(*config, index))
        if (number == 2 || number == -1)
            count = 2;
    return channelCount(count);
}

// The pairs [1,2] and [2,6] at index 1 give 6. Any negative number ends the search with
// kAnyChannelCount, but that is no upper limit: a listed 24 is returned as 24.
quint32 maximumChannels(const std::optional<QVariantMap> &config, int index)
{
    if (!config)
        return 0;
    qint64 most = 0;
    for (const qint64 number : configurationNumbers(*config, index)) {
        if (number < 0)
            return kAnyChannelCount;
        most = std::max(most, number);
    }
    return channelCount(most);
}

/// One folder name made from a name a plugin gives itself: it names one folder, never a way up
/// or down the tree.
QString folderNameFor(const QString &text)
{
    QString name = text;
    name.replace(QLatin1Char('/'), QLatin1Char(':'));
    // Removal happens before the check below, because a name can become empty or ".." only once
    // its null characters are gone.
    name.remove(QChar(0));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name.prepend(QLatin1Char('_'));
    return name;
}

std::optional<QVariantMap> readPresetFile(const QString &path)
{
    QFile file(path);
    // The size is checked before readAll(), so an oversized file is never brought into memory.
    if (!file.open(QIODevice::ReadOnly) || file.size() > PropertyListSerialization::maximumDocumentSize)
        return std::nullopt;
    const QVariant preset = PropertyListSerialization::propertyListWithData(file.readAll());
    if (preset.typeId() != QMetaType::QVariantMap || preset.toMap().isEmpty())
        return std::nullopt;
    return preset.toMap();
}

/// Factory presets as the plugin's bundle lists them; no plugin code runs for it.
void loadPresetsFromBundle(const KSAUDescriptorPtr &descriptor, const KSAUPresetsCompletion &completion)
{
    QVariantList presets;
    const AudioComponent component = descriptor->component();
    if (!component || AudioComponentCopyFactoryPresets(component, &presets) != noErr) {
        completion(std::nullopt);
        return;
    }
    // An empty list is still a success and differs from std::nullopt, which reports a failure.
    // Either way the completion runs before this function returns.
    completion(presets);
}

} // namespace

bool loadCopyURLFunc()
{
    // The registry of this system always knows each component's bundle.
    return true;
}

// Keeps an unreadable version apart from a real number, which _configInfo() relies on; version()
// replaces it with 1.
std::optional<quint32> KSAUDescriptor::readVersion() const
{
    const AudioComponent component = this->component();
    std::uint32_t version = 0;
    if (!component || AudioComponentGetVersion(component, &version) != noErr)
        return std::nullopt;
    return version;
}

std::optional<QVariantMap> KSAUDescriptor::_configInfo()
{
    // A cache made for another version of the unit is stale: an update may change its channels.
    const std::optional<quint32> current = readVersion();
    // When the current version cannot be read, any cached version is accepted, since there is
    // nothing to compare it with. Otherwise the two must be equal, so an older unit put back in
    // place also causes a new read.
    const auto fresh = [&current](std::optional<quint32> cachedVersion) { return !current || cachedVersion == current; };
    {
        std::lock_guard lock(m_mutex);
        if (m_configurationInfo && fresh(m_configurationVersion))
            return m_configurationInfo;
    }
    const QString uid = this->uid();
    const QVariantMap stored = audioUnitSuite()->dictionaryForKey(kConfigsKey).value_or(QVariantMap()).value(uid).toMap();
    // A stored entry without a dictionary or a numeric version counts as no cache; a successful
    // read from the component then overwrites it.
    const std::optional<qint64> storedVersion = wholeNumber(stored.value(kVersionKey));
    if (stored.value(kConfigInfoKey).typeId() == QMetaType::QVariantMap && storedVersion
        && fresh(quint32(std::clamp<qint64>(*storedVersion, 0, 0xFFFFFFFF)))) {
        std::lock_guard lock(m_mutex);
        m_configurationInfo = stored.value(kConfigInfoKey).toMap();
        m_configurationVersion = quint32(*storedVersion);
        return m_configurationInfo;
    }
    // Tested only after both caches, so a configuration already known is still returned for a unit
    // marked invalid.
    if (!validOnDisk())
        return std::nullopt;
    QVariantMap info;
    const AudioComponent component = this->component();
    if (!component || AudioComponentCopyConfigurationInfo(component, &info) != noErr) {
        // Nothing is cached on failure; the unit is marked instead.
        setIsValidOnDisk(false);
        return std::nullopt;
    }
    const quint32 version = current.value_or(1);
    {
        // The lock covers only the assignment. Two threads may therefore both ask the component,
        // and the later one's result stays.
        std::lock_guard lock(m_mutex);
        m_configurationInfo = info;
        m_configurationVersion = version;
    }
    // Only this unit's entry is replaced; those of other units in the same dictionary are kept.
    syncDefaultsForKey(kConfigsKey, [&](QVariantMap &configs) {
        configs.insert(uid, QVariantMap{{kVersionKey, qint64(version)}, {kConfigInfoKey, info}});
    });
    return info;
}

quint32 KSAUDescriptor::inputChannels()
{
    // Index 0 of a configuration pair is the input side and index 1 the output side.
    return initialChannels(_configInfo(), QStringLiteral("InitialInputs"), 0);
}

quint32 KSAUDescriptor::outputChannels()
{
    return initialChannels(_configInfo(), QStringLiteral("InitialOutputs"), 1);
}

quint32 KSAUDescriptor::maxInputChannels()
{
    return maximumChannels(_configInfo(), 0);
}

quint32 KSAUDescriptor::maxOutputChannels()
{
    return maximumChannels(_configInfo(), 1);
}

bool KSAUDescriptor::hasCustomView()
{
    const std::optional<QVariantMap> config = _configInfo();
    const QVariant flag = config ? config->value(QStringLiteral("HasCustomView")) : QVariant();
    // Only a non-zero number settles the answer here; a missing, zero or non-numeric flag leaves
    // it to the checks below.
    if (propertyListIsNumber(flag) && flag.toBool())
        return true;
    // Skips the first four characters of the uid. One that continues with ".appl" answers false,
    // whatever setHasCustomView() stored.
    if (uid().mid(4).startsWith(QLatin1String(".appl")))
        return false;
    // Taken only now because _configInfo() locks the same mutex itself.
    std::lock_guard lock(m_mutex);
    return m_hasCustomView;
}

void KSAUDescriptor::setHasCustomView(bool hasCustomView)
{
    std::lock_guard lock(m_mutex);
    m_hasCustomView = hasCustomView;
}

bool KSAUDescriptor::requiresMultiMonoProcessing()
{
    // A count of 1 means that no configuration offers 2 or -1 on that side, as initialChannels()
    // would then have given 2. A count of 0 is not mono: 0 inputs with 2 outputs gives false.
    return inputChannels() == 1 || outputChannels() == 1;
}

quint32 KSAUDescriptor::version() const
{
    return readVersion().value_or(1);
}

bool KSAUDescriptor::isSupportedOnCurrentArchitecture()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_isSupportedOnCurrentArchitecture)
            return *m_isSupportedOnCurrentArchitecture;
    }
    bool supported = true;
    if (loadCopyURLFunc()) {
        const std::uint32_t current = audiocomponent::currentProcessMachine();
        QList<std::uint32_t> machines;
        const AudioComponent component = this->component();
        // Without a list of architectures the unit is taken to be built for x86-64, so it counts
        // as supported only in an x86-64 process.
        if (component && AudioComponentCopyExecutableArchitectures(component, &machines) == noErr && !machines.isEmpty())
            supported = machines.contains(current);
        else
            supported = current == EM_X86_64;
    }
    std::lock_guard lock(m_mutex);
    m_isSupportedOnCurrentArchitecture = supported;
    return supported;
}

std::optional<QVariantMap> KSAUDescriptor::policy() const
{
    // The table is loaded once, but the version is read on each call, so a policy limited by
    // version follows an update of the unit.
    return KSAUPolicyForUnit(KSAUPolicyTable(), uid(), vendor(), version());
}

bool KSAUDescriptor::keepUILoaded() const
{
    const std::optional<QVariantMap> policy = this->policy();
    return policy && policy->value(QStringLiteral("keepUILoaded")).toBool();
}

QString KSAUDescriptor::userPresetsURL() const
{
    // Each name is cleaned separately, so the result stays two levels below Presets: vendor "A/B"
    // and name "Synth" end in "A:B/Synth".
    return QDir::homePath() + QStringLiteral("/Library/Audio/Presets/") + folderNameFor(vendor()) + QLatin1Char('/')
           + folderNameFor(name());
}

QVariantList KSAUDescriptor::userPresets() const
{
    QVariantList presets;
    const QDir folder(userPresetsURL());
    if (!folder.exists())
        return presets;
    for (const QFileInfo &entry : folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString baseName = entry.completeBaseName();
        // Only the last suffix is split off, so "Warm.v2.aupreset" has the base name "Warm.v2".
        // The suffix is compared case-sensitively, and a file called just ".aupreset" has no base
        // name and is skipped.
        if (baseName.isEmpty() || entry.suffix() != QLatin1String("aupreset"))
            continue;
        const std::optional<QVariantMap> preset = readPresetFile(entry.filePath());
        if (!preset)
            continue;
        // The name inside the preset wins over the file's name, so a renamed file keeps its stored
        // title.
        const std::optional<QString> name = KSAUNonEmptyString(preset->value(QStringLiteral("name")));
        presets.append(QVariantMap{{QStringLiteral("fileURL"), entry.filePath()},
                                   {QStringLiteral("name"), name.value_or(baseName)},
                                   {QStringLiteral("preset"), *preset}});
    }
    return presets;
}

void KSAUDescriptor::builtInPresetsPreferCached(bool preferCached, const KSAUPresetsCompletion &completion)
{
    const QString uid = this->uid();
    std::optional<QVariantMap> cached;
    {
        std::lock_guard lock(m_mutex);
        cached = m_presetsDict;
    }
    if (!cached) {
        const QVariant stored = audioUnitSuite()->dictionaryForKey(kPresetsKey).value_or(QVariantMap()).value(uid);
        if (stored.typeId() == QMetaType::QVariantMap)
            cached = stored.toMap();
    }
    const quint32 version = this->version();
    // Both the unit's version and the layout number must match. A missing or non-numeric field
    // yields no number and so never equals either.
    if (preferCached && cached && wholeNumber(cached->value(kVersionKey)) == qint64(version)
        && wholeNumber(cached->value(kCacheVersionKey)) == kPresetCacheVersion) {
        {
            // Keeps an entry that came from the defaults in memory, so the next call need not read
            // them.
            std::lock_guard lock(m_mutex);
            m_presetsDict = cached;
        }
        completion(cached->value(kPresetsListKey).toList());
        return;
    }

    FactoryPresetLoader loader;
    {
        KSAUCatalogue &catalogue = KSAUCatalogue::shared();
        // The loader is copied under the catalogue's lock and called after its release, so
        // replacing it meanwhile does not affect this call.
        std::lock_guard lock(catalogue.lock);
        loader = catalogue.factoryPresetLoader;
    }
    if (!loader)
        loader = loadPresetsFromBundle;
    // The callback holds this pointer, which keeps the descriptor alive if the loader answers
    // after the caller has let go of it.
    const KSAUDescriptorPtr self = shared_from_this();
    loader(self, [self, uid, version, completion](const std::optional<QVariantList> &factoryPresets) {
        // A failed load leaves the earlier caches untouched.
        if (!factoryPresets) {
            completion(std::nullopt);
            return;
        }
        QVariantList presets;
        for (const QVariant &preset : *factoryPresets) {
            const QVariantMap fields = preset.toMap();
            const QVariant name = fields.value(QStringLiteral("name"));
            const QVariant number = fields.value(QStringLiteral("presetNumber"));
            // Uses the same "name" and "preset" keys as userPresets(), without a file. A preset
            // "Warm" numbered 3 becomes {name: Warm, preset: {name: Warm, presetNumber: 3}}; its
            // other fields are dropped.
            presets.append(QVariantMap{{QStringLiteral("name"), name},
                                       {QStringLiteral("preset"), QVariantMap{{QStringLiteral("name"), name},
                                                                             {QStringLiteral("presetNumber"), number}}}});
        }
        const QVariantMap cache{{kVersionKey, qint64(version)},
                                {kCacheVersionKey, kPresetCacheVersion},
                                {kPresetsListKey, presets}};
        syncDefaultsForKey(kPresetsKey, [&](QVariantMap &all) { all.insert(uid, cache); });
        {
            std::lock_guard lock(self->m_mutex);
            self->m_presetsDict = cache;
        }
        // Called last, with the lock released and both caches filled, so the receiver can ask this
        // descriptor again at once.
        completion(presets);
    });
}

void KSAUDescriptor::setFactoryPresetLoader(FactoryPresetLoader loader)
{
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    std::lock_guard lock(catalogue.lock);
    // Applies to all descriptors, since the catalogue is shared; an empty loader brings back
    // loadPresetsFromBundle().
    catalogue.factoryPresetLoader = std::move(loader);
}

QString KSAUDescriptor::errorTitle(qint32 code) const
{
    return KSAUErrorTitle(code);
}

QString KSAUDescriptor::errorMessage(qint32 code) const
{
    return KSAUErrorMessage(code, name());
}

std::optional<Error> KSAUDescriptor::currentError() const
{
    // Read once, so that the error's code, title and message agree even if the last error changes
    // meanwhile.
    const qint32 code = lastLoadError();
    if (code == 0)
        return std::nullopt;
    return Error(KSAudioUnitErrorDomain, code,
                 {{NSLocalizedDescriptionKey, errorTitle(code)}, {NSLocalizedRecoverySuggestionErrorKey, errorMessage(code)}});
}
