// The presets of one node kind: built-in, manual and user presets, naming, matching and the
// group's stored form.

#include "speakers/GEPresetsGroup.h"

#include "foundation/NotificationCenter.h"

// Holds one node kind's presets and turns a model's values into the preset they stand for. The
// values are read at the record's key paths, then tried against the user presets and the built-in
// ones; failing both, the manual preset takes them over. User presets are the list's sub-models
// and find the group through it, while built-in and manual presets carry a plain back pointer,
// which must be cleared before the group goes. Keys, defaults and built-in presets come from the
// description record, so matching by the group's keys needs that record to be set first.
GEPresetsGroup::GEPresetsGroup()
{
    // User presets are listed by name, as a file manager lists names.
    setSortDescriptor([](const DadodezModelObject &a, const DadodezModelObject &b) {
        return DadodezLocalizedStandardCompare(static_cast<const GEPreset &>(a).name(),
                                               static_cast<const GEPreset &>(b).name())
               < 0;
    });
}

// Delegates so that the sort order is set here too. The group key stays empty: until `setKey` is
// called, `ksSaveToPlist` returns nil for this group.
GEPresetsGroup::GEPresetsGroup(const std::shared_ptr<DadodezInfo> &info)
    : GEPresetsGroup()
{
    m_info = info;
    if (info)
        m_infoKey = info->key();
    loadBuiltInPresets();
}

void GEPresetsGroup::setBuiltInPresets(std::vector<std::shared_ptr<GEPreset>> presets)
{
    // Callers may still share the old presets, so their back pointer is cleared. This comes before
    // the new ones are set: a preset in both lists would otherwise end up without an owner.
    for (const auto &preset : m_builtinPresets)
        preset->m_owner = nullptr;
    m_builtinPresets = std::move(presets);
    for (const auto &preset : m_builtinPresets)
        preset->m_owner = this;
}

GEPresetsGroup::~GEPresetsGroup()
{
    // A preset held elsewhere can outlive the group. With the pointer null it compares over its
    // own keys instead of reading a destroyed group.
    for (const auto &preset : m_builtinPresets)
        preset->m_owner = nullptr;
    if (m_manualPreset)
        m_manualPreset->m_owner = nullptr;
}

QString GEPresetsGroup::displayName() const
{
    const QVariant title = m_info ? m_info->valueForKey(kTitleInfoKey) : QVariant();
    return title.typeId() == QMetaType::QString ? title.toString() : QStringLiteral("Presets");
}

std::vector<std::shared_ptr<GEPreset>> GEPresetsGroup::userPresets() const
{
    std::vector<std::shared_ptr<GEPreset>> presets;
    presets.reserve(subModels().size());
    // The cast is unchecked: a sub-model must be a GEPreset, as the ones made through `makePreset`
    // are. The result is a snapshot, which later changes to the list leave alone.
    for (const auto &item : subModels())
        presets.push_back(std::static_pointer_cast<GEPreset>(item));
    return presets;
}

QVariant GEPresetsGroup::ksSaveToPlist() const
{
    if (m_key.isEmpty() || m_infoKey.isEmpty())
        return {};
    QVariantMap plist = DadodezModelList::ksSaveToPlist().toMap();
    plist.insert(kGroupKeyKey, m_key);
    plist.insert(kInfoKeyKey, m_infoKey);
    return plist;
}

void GEPresetsGroup::ksUpdateFromPlist(const QVariant &plist)
{
    DadodezModelList::ksUpdateFromPlist(plist);
    // With a record already set, the group keeps its own keys, whatever the form says. Without
    // one, an empty record key falls back to the group key, and a failed lookup leaves the group
    // without built-in presets.
    if (!m_info) {
        const QVariantMap map = plist.toMap();
        m_key = map.value(kGroupKeyKey).toString();
        m_infoKey = map.value(kInfoKeyKey).toString();
        if (m_infoKey.isEmpty())
            m_infoKey = m_key;
        if (!m_infoKey.isEmpty())
            m_info = DadodezInfo::infoForKey(m_infoKey);
    }
    loadBuiltInPresets();
}

std::shared_ptr<DadodezModelObject> GEPresetsGroup::itemFromPlist(const QVariant &plist)
{
    if (plist.typeId() != QMetaType::QVariantMap)
        return nullptr;
    auto preset = makePreset();
    preset->ksUpdateFromPlist(plist);
    return preset;
}

void GEPresetsGroup::loadBuiltInPresets()
{
    // Built-in presets already set win over the record's. Without a record nothing is loaded, and
    // a later call can still do it.
    if (!m_builtinPresets.empty() || !m_info)
        return;
    std::vector<std::shared_ptr<GEPreset>> presets;
    for (const QVariant &entry : m_info->valueForKey(kPresetsInfoKey).toList()) {
        auto preset = makePreset();
        preset->ksUpdateFromPlist(entry);
        presets.push_back(std::move(preset));
    }
    setBuiltInPresets(std::move(presets));
}

std::shared_ptr<GEPreset> GEPresetsGroup::manualPreset()
{
    // The same object is returned each time, so values set on it later show up for everyone who
    // holds it.
    if (!m_manualPreset) {
        m_manualPreset = makePreset();
        m_manualPreset->setName(kManualPresetName);
        m_manualPreset->m_owner = this;
    }
    return m_manualPreset;
}

std::shared_ptr<GEPreset> GEPresetsGroup::presetForName(const QString &name) const
{
    for (const auto &preset : userPresets())
        if (preset->name() == name)
            return preset;
    return nullptr;
}

void GEPresetsGroup::sanitizePresetName(GEPreset &preset) const
{
    // The base stays unchanged while candidates are tried: with "Rock" and "Rock 2" taken, the
    // result is "Rock 3", not "Rock 2 3".
    const QString base = preset.name().isEmpty() ? kUntitledPresetName : preset.name();
    QString candidate = base;
    int next = 2;
    // Built-ins and the manual setting share the menu with the user's presets: their names are
    // taken too, or a user preset could pass for one of them.
    const auto taken = [&](const QString &name) {
        if (name == kManualPresetName)
            return true;
        for (const auto &builtIn : m_builtinPresets)
            if (builtIn->name() == name)
                return true;
        // The preset itself is skipped by identity, so one already in the list can keep its name.
        for (const auto &item : subModels())
            if (item.get() != &preset && static_cast<const GEPreset &>(*item).name() == name)
                return true;
        return false;
    };
    while (taken(candidate))
        candidate = QStringLiteral("%1 %2").arg(base).arg(next++);
    preset.setName(candidate);
}

QVariantMap GEPresetsGroup::valuesFromModelObject(const DadodezKeyValueCoding &model) const
{
    QVariantMap values;
    for (const QString &keyPath : presetValueKeys()) {
        const QVariant value = model.valueForKeyPath(keyPath);
        // A key left out here is compared as the group's default in `isEqualToValues`.
        if (value.isValid())
            values.insert(keyPath, value);
    }
    return values;
}

std::shared_ptr<GEPreset> GEPresetsGroup::presetFromModelObject(const DadodezKeyValueCoding &model)
{
    auto preset = makePreset();
    preset->setValues(valuesFromModelObject(model));
    // The name is settled before adding, so the list receives the preset under its final name: a
    // second unnamed one enters as "Untitled Preset 2".
    sanitizePresetName(*preset);
    addSubModel(preset);
    return preset;
}

std::shared_ptr<GEPreset> GEPresetsGroup::makePreset() const
{
    // A preset class must not return null: the callers use the result unchecked.
    return m_presetClass ? m_presetClass() : std::make_shared<GEPreset>();
}

std::shared_ptr<GEPreset> GEPresetsGroup::presetFromModelObjectDontMake(const DadodezKeyValueCoding &model)
{
    return findPresetForValues(valuesFromModelObject(model));
}

QStringList GEPresetsGroup::presetValueKeys() const
{
    QStringList keys;
    if (m_info)
        for (const QVariant &key : m_info->valueForKey(kPresetValueKeysInfoKey).toList())
            keys.append(key.toString());
    return keys;
}

QVariantMap GEPresetsGroup::defaultPresetValues() const
{
    return m_info ? m_info->valueForKey(kDefaultPresetValuesInfoKey).toMap() : QVariantMap();
}

std::shared_ptr<GEPreset> GEPresetsGroup::findPresetForValues(const QVariantMap &values)
{
    for (const auto &preset : userPresets())
        if (preset->isEqualToValues(values))
            return preset;
    for (const auto &preset : m_builtinPresets)
        if (preset->isEqualToValues(values))
            return preset;
    // Overwrites the values of the shared manual preset, so a manual preset returned by an earlier
    // call changes as well.
    const auto manual = manualPreset();
    manual->setValues(values);
    return manual;
}
