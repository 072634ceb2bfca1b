// The equaliser's built-in settings as presets, and the description of its presets group.

#include "speakers/LMEqualizer10NodePresets.h"

#include "dovovuzorazkit2/LMEqualizer10Node.h"
#include "speakers/GEPresetsList.h"

#include <atomic>

// Band 3 under "equalizerNode" gives "equalizerNode.band3". Both the group record and the presets
// build their keys here, so the keys of a preset match those the group lists.
QString LMEqualizer10NodePresets::bandKeyPath(const QString &keyPath, int band)
{
    return QStringLiteral("%1.band%2").arg(keyPath).arg(band);
}

QVariantMap LMEqualizer10NodePresets::groupInfo(const QString &keyPath)
{
    QVariantList keys;
    QVariantMap defaults;
    // Keys and defaults are filled in the same pass, so each listed key path has a default.
    for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band) {
        keys.append(bandKeyPath(keyPath, band));
        defaults.insert(bandKeyPath(keyPath, band), 0.0);
    }
    return {
        {DadodezInfoClassKey, QStringLiteral("GEPresetsGroup")},
        {GEPresetsGroup::kTitleInfoKey, QStringLiteral("Equalizer Presets")},
        {GEPresetsGroup::kPresetValueKeysInfoKey, keys},
        {GEPresetsGroup::kDefaultPresetValuesInfoKey, defaults},
    };
}

void LMEqualizer10NodePresets::registerGroupInfo()
{
    // The record names its class only as a string; this factory is what turns a record with that
    // class name into a GEPresetsGroup.
    DadodezInfo::registerClass(QStringLiteral("GEPresetsGroup"), [](const std::shared_ptr<DadodezInfo> &info) {
        return std::make_shared<GEPresetsGroup>(info);
    });
    DadodezInfo::addInfos({{kGroupName, groupInfo(kKeyPath)}});
}

bool LMEqualizer10NodePresets::loadNodePresetsIntoGroupWithName(const QString &name, const QString &keyPath)
{
    static bool loaded = false;
    if (loaded)
        return false;
    // The flag covers the whole process, not one group: a second call with another name or key
    // path also answers false and loads nothing.
    loaded = true;
    loadNodePresetsIntoGroup(GEPresetsList::sharedList(), name, keyPath);
    return true;
}

void LMEqualizer10NodePresets::loadNodePresetsIntoGroup(GEPresetsList &list, const QString &name, const QString &keyPath)
{
    const auto group = list.presetsGroupForKey(name);
    // Each preset is loaded into this throwaway node and its band gains are read back, so no node
    // in use changes its sound.
    LMEqualizer10Node scratch;
    std::vector<std::shared_ptr<GEPreset>> presets;
    for (const QString &presetName : LMEqualizer10Node::allPresetNames()) {
        scratch.loadPresetNamed(presetName);
        QVariantMap values;
        for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band)
            values.insert(bandKeyPath(keyPath, band), double(scratch.gainForBand(band)));
        presets.push_back(std::make_shared<GEPreset>(presetName, values));
    }
    group->setBuiltInPresets(std::move(presets));
}
