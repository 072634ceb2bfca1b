// One audio unit of the catalogue: identity, names, availability and the shared instance per uid.

#include "Catalogue/KSAUDescriptor.h"

#include "Catalogue/KSAUCatalogue.h"
#include "audiocomponent/AudioComponentCodes.h"
#include "audiocomponent/AudioComponentName.h"
#include "foundation/Assert.h"
#include "foundation/NotificationCenter.h"

namespace {

// The fields m_vendor and m_name start with these same two texts, so a descriptor whose names were
// never read looks like one whose names could not be found.
const QString kUnknownVendor = QStringLiteral("Unknown Vendor");
const QString kUnknownUnit = QStringLiteral("Unknown Unit");

// Searches from the start of the registry by the three codes alone. Flags and mask are passed as
// 0, so a V3 flag that the caller set in `parsed` does not narrow the search. Gives null when
// nothing matches.
AudioComponent findComponent(const AudioComponentDescription &parsed)
{
    const AudioComponentDescription wanted{parsed.componentType, parsed.componentSubType, parsed.componentManufacturer, 0, 0};
    return AudioComponentFindNext(nullptr, &wanted);
}

// The lock is released on return, so a null answer can be out of date by the time the caller has
// built a descriptor. That is why registerDescriptor looks again before it inserts.
KSAUDescriptorPtr sharedDescriptor(const QString &uid)
{
    if (uid.isEmpty())
        return nullptr;
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    std::lock_guard lock(catalogue.lock);
    return catalogue.descriptorMap.value(uid);
}

/// Enters a new descriptor in the map, unless another thread entered one for its uid first: then
/// that one is the shared descriptor.
KSAUDescriptorPtr registerDescriptor(const KSAUDescriptorPtr &made, const QString &uid)
{
    // Without a uid there is nothing to share by: such a descriptor is handed back but stays out
    // of the map.
    if (uid.isEmpty())
        return made;
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    std::lock_guard lock(catalogue.lock);
    // Lookup and insert happen under one hold of the class lock, so the first descriptor entered
    // wins. Callers must go on with the returned pointer, as `made` may have lost and be dropped.
    const auto existing = catalogue.descriptorMap.constFind(uid);
    if (existing != catalogue.descriptorMap.cend())
        return *existing;
    catalogue.descriptorMap.insert(uid, made);
    return made;
}

} // namespace

// The uid is ordered type, manufacturer, subtype, but the struct is ordered type, subtype,
// manufacturer, so the last two codes change places. "aufx.Manu.Demo" becomes type aufx, subtype
// Demo, manufacturer Manu. A null `description` is allowed and makes this a plain check of the
// uid.
bool KSAUComponentDescriptionFromUID(const QString &uid, AudioComponentDescription *description)
{
    const QStringList parts = uid.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return false;
    std::optional<OSType> codes[3];
    for (int i = 0; i < 3; ++i) {
        codes[i] = audiocomponent::fourCharCodeFromString(parts.at(i));
        if (!codes[i])
            return false;
    }
    if (description)
        *description = AudioComponentDescription{*codes[0], *codes[2], *codes[1], 0, 0};
    return true;
}

// The type is checked before the text because QVariant would convert other types: the number 5
// gives nothing here, not "5".
std::optional<QString> KSAUNonEmptyString(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
        return std::nullopt;
    return value.toString();
}

// ---- Switches ----

bool KSAUDescriptor::enableVersion3Support()
{
    return KSAUCatalogue::shared().get(&KSAUCatalogue::enableVersion3Support);
}

void KSAUDescriptor::setEnableVersion3Support(bool enable)
{
    KSAUCatalogue &catalogue = KSAUCatalogue::shared();
    std::lock_guard lock(catalogue.lock);
    // Check and write share one hold of the class lock, so no list can be cached between them.
    FN_ASSERT(!catalogue.cachedAvailableUnits, "_cachedAvailableUnits == nil");
    catalogue.enableVersion3Support = enable;
}

bool KSAUDescriptor::pluginLoadingEnabled()
{
    // Read from an atomic without the class lock, so enabled() can call this while it holds a
    // descriptor's own lock.
    return KSAUCatalogue::shared().pluginLoadingEnabled.load();
}

void KSAUDescriptor::setPluginLoadingEnabled(bool enabled)
{
    KSAUCatalogue::shared().pluginLoadingEnabled.store(enabled);
}

bool KSAUDescriptor::enableZedarezeHosting()
{
    return KSAUCatalogue::shared().get(&KSAUCatalogue::enableZedarezeHosting);
}

void KSAUDescriptor::setEnableZedarezeHosting(bool enable)
{
    KSAUCatalogue::shared().set(&KSAUCatalogue::enableZedarezeHosting, enable);
}

double KSAUDescriptor::instantiationTimeout()
{
    return KSAUCatalogue::shared().get(&KSAUCatalogue::instantiationTimeout);
}

void KSAUDescriptor::setInstantiationTimeout(double seconds)
{
    KSAUCatalogue::shared().set(&KSAUCatalogue::instantiationTimeout, seconds);
}

void KSAUDescriptor::runBlockWithPluginLoadingDisabled(const std::function<void()> &block)
{
    // The earlier value is put back, not simply true, so with nested calls loading stays off until
    // the outermost one ends. The switch is process-wide: while the block runs, enabled() answers
    // false for every descriptor, on other threads too.
    const bool remembered = pluginLoadingEnabled();
    setPluginLoadingEnabled(false);
    if (block)
        block();
    setPluginLoadingEnabled(remembered);
}

bool KSAUDescriptor::automaticallyNotifiesObserversForKey(const QString &key)
{
    return key != QLatin1String("lastLoadError") && key != QLatin1String("enabled") && key != QLatin1String("validOnDisk");
}

void *KSAUDescriptor::classObject()
{
    // Only the address matters: it is unique and stays the same for the life of the process. The
    // value is never read.
    static char tag;
    return &tag;
}

// ---- Making descriptors ----

KSAUDescriptorPtr KSAUDescriptor::initWithComponent(AudioComponent component)
{
    AudioComponentDescription desc;
    // When the description fails, the uid stays empty, no shared descriptor is found, and an empty
    // description is stored further down instead of the unfilled `desc`.
    const bool described = AudioComponentGetDescription(component, &desc) == noErr;
    const QString uid = described ? audiocomponent::componentIdentifier(desc) : QString();
    if (const KSAUDescriptorPtr shared = sharedDescriptor(uid)) {
        shared->takeComponent(component, desc);
        shared->_initNames();
        shared->setIsV3((desc.componentFlags & kAudioComponentFlag_IsV3AudioUnit) != 0);
        // Comes last because it may notify observers at once, and they should find the component,
        // names and V3 flag already refreshed.
        shared->setIsValidOnDisk(true);
        return shared;
    }
    auto made = std::make_shared<KSAUDescriptor>(PrivateTag{});
    made->takeComponent(component, described ? desc : AudioComponentDescription{});
    // Must run before the lock below is taken: _initNames locks m_mutex itself, and that mutex is
    // not recursive.
    made->_initNames();
    {
        std::lock_guard lock(made->m_mutex);
        made->m_isV3 = (made->m_desc.componentFlags & kAudioComponentFlag_IsV3AudioUnit) != 0;
        made->m_uid = uid;
        made->m_hasCustomView = true;
        // Set directly, so a new descriptor posts no validity notification. m_enabled also keeps
        // its default of false; initWithUid switches it on afterwards.
        made->m_validOnDisk = true;
    }
    return registerDescriptor(made, uid);
}

KSAUDescriptorPtr KSAUDescriptor::initWithUid(const QString &uid)
{
    // A known descriptor is returned as it stands. Otherwise the longer form runs with no names
    // and foundByScanner false.
    if (const KSAUDescriptorPtr shared = sharedDescriptor(uid))
        return shared;
    return initWithUid(uid, std::nullopt, std::nullopt, false, false);
}

KSAUDescriptorPtr KSAUDescriptor::initWithUid(const QString &uid, const std::optional<QString> &vendor,
                                              const std::optional<QString> &name, bool isV3, bool foundByScanner)
{
    // Empty or missing names never overwrite existing ones, and the V3 flag can only be raised
    // here, not cleared.
    const auto replaceNames = [&](KSAUDescriptor &d) {
        std::lock_guard lock(d.m_mutex);
        if (vendor && !vendor->isEmpty())
            d.m_vendor = *vendor;
        if (name && !name->isEmpty())
            d.m_name = *name;
        d.m_isV3 = d.m_isV3 || isV3;
    };
    if (const KSAUDescriptorPtr shared = sharedDescriptor(uid)) {
        replaceNames(*shared);
        // Validity is only ever turned on here; a call that does not come from the scanner leaves
        // it as it was.
        if (foundByScanner)
            shared->setIsValidOnDisk(true);
        return shared;
    }
    AudioComponentDescription parsed;
    if (!KSAUComponentDescriptionFromUID(uid, &parsed))
        return nullptr;
    // The registry knows the unit, so initWithComponent fills in the descriptor and marks it valid
    // on disk, whatever foundByScanner says. The caller's names go in last and so win over the
    // component's own.
    if (AudioComponent component = findComponent(parsed)) {
        KSAUDescriptorPtr made = initWithComponent(component);
        made->setEnabled(true);
        replaceNames(*made);
        return made;
    }
    // No component was found, so the descriptor rests on the uid alone. It is enabled, but counts
    // as valid on disk only if the scanner reported it. It is registered all the same, so later
    // calls for this uid get the same object.
    auto made = std::make_shared<KSAUDescriptor>(PrivateTag{});
    {
        std::lock_guard lock(made->m_mutex);
        made->m_enabled = true;
        made->m_desc = parsed;
        made->m_hasCustomView = true;
        made->m_validOnDisk = foundByScanner;
        made->m_isV3 = isV3;
        made->m_vendor = vendor && !vendor->isEmpty() ? *vendor : kUnknownVendor;
        made->m_name = name && !name->isEmpty() ? *name : kUnknownUnit;
        made->m_uid = uid;
    }
    return registerDescriptor(made, uid);
}

KSAUDescriptorPtr KSAUDescriptor::initWithScannedComponentInfo(const QVariantMap &info)
{
    const std::optional<QString> uid = KSAUNonEmptyString(info.value(QStringLiteral("uid")));
    if (!uid)
        return nullptr;
    // A known descriptor takes the scan's values in full, including a V3 flag that has gone back
    // to false, which initWithUid would not clear.
    if (const KSAUDescriptorPtr shared = sharedDescriptor(*uid)) {
        shared->_updateWithScannedComponentInfo(info);
        return shared;
    }
    return initWithUid(*uid, KSAUNonEmptyString(info.value(QStringLiteral("vendor"))),
                       KSAUNonEmptyString(info.value(QStringLiteral("name"))),
                       info.value(QStringLiteral("isV3")).toBool(), true);
}

KSAUDescriptorPtr KSAUDescriptor::initWithCoder(const QVariantMap &coder)
{
    const std::optional<QString> uid = KSAUNonEmptyString(coder.value(QStringLiteral("uid")));
    if (!uid)
        return nullptr;
    // Not `unitWithUid`: a message's descriptor must not make the receiver scan every installed
    // unit before it can answer.
    const KSAUDescriptorPtr shared = knownUnitWithUid(*uid);
    if (!shared)
        return nullptr;
    std::lock_guard lock(shared->m_mutex);
    // With a component present, the local names and flag stand and the message's are ignored. The
    // field is read directly because component() would lock m_mutex a second time.
    if (!shared->m_component) {
        if (const std::optional<QString> vendor = KSAUNonEmptyString(coder.value(QStringLiteral("vendor"))))
            shared->m_vendor = *vendor;
        if (const std::optional<QString> name = KSAUNonEmptyString(coder.value(QStringLiteral("name"))))
            shared->m_name = *name;
        // Unlike the names, the flag is always overwritten: a missing value, or one of another
        // type such as the number 1, stores false.
        shared->m_isV3 = coder.value(QStringLiteral("isV3")).typeId() == QMetaType::Bool
                         && coder.value(QStringLiteral("isV3")).toBool();
    }
    return shared;
}

QVariantMap KSAUDescriptor::encodeWithCoder() const
{
    // One hold of the lock covers all four values, so they belong together.
    std::lock_guard lock(m_mutex);
    return {{QStringLiteral("uid"), m_uid},
            {QStringLiteral("vendor"), m_vendor},
            {QStringLiteral("name"), m_name},
            {QStringLiteral("isV3"), m_isV3}};
}

bool KSAUDescriptor::_updateWithScannedComponentInfo(const QVariantMap &scanned)
{
    const std::optional<QString> uid = KSAUNonEmptyString(scanned.value(QStringLiteral("uid")));
    if (!uid)
        return false;
    AudioComponentDescription parsed;
    {
        std::lock_guard lock(m_mutex);
        // A descriptor without a uid accepts any scanned one and takes it over below; otherwise
        // the two must be equal.
        if (!m_uid.isEmpty() && m_uid != *uid)
            return false;
    }
    if (!KSAUComponentDescriptionFromUID(*uid, &parsed))
        return false;
    const bool isV3 = scanned.value(QStringLiteral("isV3")).toBool();
    // The uid carries no flags, so the V3 flag is added by hand for the stored description.
    parsed.componentFlags = isV3 ? kAudioComponentFlag_IsV3AudioUnit : 0;
    const AudioComponent component = findComponent(parsed);
    const std::optional<QString> vendor = KSAUNonEmptyString(scanned.value(QStringLiteral("vendor")));
    const std::optional<QString> name = KSAUNonEmptyString(scanned.value(QStringLiteral("name")));
    // `component` may be null when the registry does not know the unit; the null then replaces any
    // earlier component.
    takeComponent(component, parsed);
    // Fills the gaps in the scan. If it gives the name "Echo" but no vendor, both are first read
    // from the component, then the name becomes "Echo" and the component's vendor stays. Without a
    // component, the earlier names serve instead.
    if (component && (!vendor || !name))
        _initNames();
    {
        std::lock_guard lock(m_mutex);
        m_uid = *uid;
        m_vendor = vendor.value_or(m_vendor.isEmpty() ? kUnknownVendor : m_vendor);
        m_name = name.value_or(m_name.isEmpty() ? kUnknownUnit : m_name);
        m_isV3 = isV3;
    }
    // Called after the lock is released, since it locks m_mutex itself, and after the fields are
    // stored, so that observers see the new ones.
    setIsValidOnDisk(true);
    return true;
}

void KSAUDescriptor::takeComponent(AudioComponent component, const AudioComponentDescription &desc)
{
    std::lock_guard lock(m_mutex);
    m_component = component;
    m_desc = desc;
}

void KSAUDescriptor::_initNames()
{
    // Without a component, or when its name can't be read, both names fall back to the
    // placeholders, replacing whatever was stored. The name is read and split before the lock is
    // taken, and then both parts are stored together.
    const AudioComponent component = this->component();
    QString fullName;
    QString vendor = kUnknownVendor;
    QString name = kUnknownUnit;
    if (component && AudioComponentCopyName(component, &fullName) == noErr) {
        const AudioComponentNameParts parts = AudioComponentSplitName(fullName);
        vendor = parts.vendor.value_or(kUnknownVendor);
        name = parts.name;
    }
    std::lock_guard lock(m_mutex);
    m_vendor = vendor;
    m_name = name;
}

// ---- Accessors ----

QString KSAUDescriptor::vendor() const
{
    return locked(&KSAUDescriptor::m_vendor);
}

void KSAUDescriptor::setVendor(const QString &vendor)
{
    setLocked(&KSAUDescriptor::m_vendor, vendor);
}

QString KSAUDescriptor::name() const
{
    return locked(&KSAUDescriptor::m_name);
}

void KSAUDescriptor::setName(const QString &name)
{
    setLocked(&KSAUDescriptor::m_name, name);
}

QString KSAUDescriptor::uid() const
{
    return locked(&KSAUDescriptor::m_uid);
}

void KSAUDescriptor::setUid(const QString &uid)
{
    // Changes the field alone. The descriptor's entry in descriptorMap keeps the key it was
    // registered under.
    setLocked(&KSAUDescriptor::m_uid, uid);
}

bool KSAUDescriptor::isV3() const
{
    return locked(&KSAUDescriptor::m_isV3);
}

void KSAUDescriptor::setIsV3(bool isV3)
{
    setLocked(&KSAUDescriptor::m_isV3, isV3);
}

AudioComponentDescription KSAUDescriptor::desc() const
{
    return locked(&KSAUDescriptor::m_desc);
}

AudioComponent KSAUDescriptor::component() const
{
    return locked(&KSAUDescriptor::m_component);
}

bool KSAUDescriptor::validOnDisk() const
{
    return locked(&KSAUDescriptor::m_validOnDisk);
}

void KSAUDescriptor::setIsValidOnDisk(bool valid)
{
    {
        std::lock_guard lock(m_mutex);
        // Setting the same value again changes nothing else, so a unit switched off with
        // setEnabled(false) stays off when a rescan finds it still there.
        if (m_validOnDisk == valid)
            return;
        m_validOnDisk = valid;
        m_enabled = valid;
        m_lastLoadError = valid ? 0 : KSAUErrorNotFound;
    }
    // Observers (views, instances) touch the interface: they hear of it on the main thread, with
    // the descriptor kept alive until they have.
    const KSAUDescriptorPtr self = weak_from_this().lock();
    // Null when no shared pointer owns this object; the change is then stored but not announced.
    if (!self)
        return;
    // The lock is released by now: on the main thread the block runs at once, and an observer
    // calling an accessor would otherwise deadlock. `!valid` is the old value because equal values
    // returned early.
    KSAUCatalogue::onMainThread([self, valid] {
        NotificationCenter::defaultCenter().postNotification(
            KSAUDescriptorDidChangeValidityOnDiskNotification, self.get(),
            {{QStringLiteral("oldValue"), !valid}, {QStringLiteral("newValue"), valid}});
    });
}

qint32 KSAUDescriptor::lastLoadError() const
{
    return locked(&KSAUDescriptor::m_lastLoadError);
}

void KSAUDescriptor::setLastLoadError(qint32 code)
{
    setLocked(&KSAUDescriptor::m_lastLoadError, code);
}

bool KSAUDescriptor::enabled() const
{
    std::lock_guard lock(m_mutex);
    // Switching plugin loading off masks the stored flag without changing it, so the earlier
    // answer returns once loading is on again.
    return m_enabled && pluginLoadingEnabled();
}

void KSAUDescriptor::setEnabled(bool enabled)
{
    setLocked(&KSAUDescriptor::m_enabled, enabled);
}

QString KSAUDescriptor::description() const
{
    // The fields are read directly because the accessors would lock m_mutex again. Passing all
    // four texts to one arg() call keeps a "%1" inside a unit's name from being taken for a
    // placeholder.
    std::lock_guard lock(m_mutex);
    return QStringLiteral("<KSAUDescriptor:%1 %2 %3 %4>")
        .arg(QString::asprintf("%p", static_cast<const void *>(this)), m_vendor, m_name, m_uid);
}
