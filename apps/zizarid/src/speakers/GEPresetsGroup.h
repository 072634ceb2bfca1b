#pragma once
/// The presets of one kind of effect node: built-in presets (from the group's description
/// record, or set by the node kind), one manual preset that stands for the settings as they are,
/// and the user's presets as sub-models, sorted by name as a file manager sorts names. A preset
/// holds the values of the group's key paths ("dadodezPresetValueKeys") on a model object.
///
/// Main thread only.

#include "dadodez/DadodezInfo.h"
#include "dadodez/DadodezModelList.h"
#include "speakers/GEPreset.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class GEPresetsGroup : public DadodezModelList
{
public:
    // Keys of the group's property-list form, beside the list's own.
    static inline const QString kGroupKeyKey = QStringLiteral("presetsGroupKey");
    static inline const QString kInfoKeyKey = QStringLiteral("presetsInfoKey");
    // Keys of its description record.
    static inline const QString kTitleInfoKey = QStringLiteral("dadodezTitle");
    static inline const QString kPresetsInfoKey = QStringLiteral("dadodezPresets");
    static inline const QString kPresetValueKeysInfoKey = QStringLiteral("dadodezPresetValueKeys");
    static inline const QString kDefaultPresetValuesInfoKey = QStringLiteral("dadodezDefaultPresetValues");

    static inline const QString kManualPresetName = QStringLiteral("Manual");
    static inline const QString kUntitledPresetName = QStringLiteral("Untitled Preset");

    /// Makes new presets (the group's preset class).
    using PresetClass = std::function<std::shared_ptr<GEPreset>()>;

    GEPresetsGroup();
    /// With a description record: its key becomes the description key; the built-in presets are
    /// loaded.
    explicit GEPresetsGroup(const std::shared_ptr<DadodezInfo> &info);
    ~GEPresetsGroup() override;

    std::shared_ptr<DadodezInfo> info() const { return m_info; }
    void setInfo(const std::shared_ptr<DadodezInfo> &info) { m_info = info; }
    QString key() const { return m_key; }
    void setKey(const QString &key) { m_key = key; }
    QString infoKey() const { return m_infoKey; }
    void setInfoKey(const QString &infoKey) { m_infoKey = infoKey; }
    const std::vector<std::shared_ptr<GEPreset>> &builtInPresets() const { return m_builtinPresets; }
    void setBuiltInPresets(std::vector<std::shared_ptr<GEPreset>> presets);
    PresetClass presetClass() const { return m_presetClass; }
    void setPresetClass(PresetClass presetClass) { m_presetClass = std::move(presetClass); }

    /// The record's title, else "Presets".
    QString displayName() const;
    /// The user presets, in list order.
    std::vector<std::shared_ptr<GEPreset>> userPresets() const;

    /// The list's form plus "presetsGroupKey" and "presetsInfoKey"; nil without both keys.
    QVariant ksSaveToPlist() const override;
    /// Restores the user presets; a group without a record takes its keys from the form and
    /// looks the record up. The built-in presets are loaded in every case.
    void ksUpdateFromPlist(const QVariant &plist) override;
    std::shared_ptr<DadodezModelObject> itemFromPlist(const QVariant &plist) override;

    /// Once: the record's "dadodezPresets", in order.
    void loadBuiltInPresets();
    /// The "Manual" preset, made on first use; never a user preset.
    std::shared_ptr<GEPreset> manualPreset();
    /// The user preset of that name, or nullptr.
    std::shared_ptr<GEPreset> presetForName(const QString &name) const;
    /// Gives the preset a name no other user preset has: its own (or "Untitled Preset"), else
    /// that followed by " 2", " 3" and so on.
    void sanitizePresetName(GEPreset &preset) const;

    /// The model's non-nil values at the group's key paths.
    QVariantMap valuesFromModelObject(const DadodezKeyValueCoding &model) const;
    /// A new user preset holding the model's values, named "Untitled Preset" (made unique).
    std::shared_ptr<GEPreset> presetFromModelObject(const DadodezKeyValueCoding &model);
    /// A new preset of the group's preset class.
    std::shared_ptr<GEPreset> makePreset() const;
    /// The preset the model's values stand for, without making one (see findPresetForValues).
    std::shared_ptr<GEPreset> presetFromModelObjectDontMake(const DadodezKeyValueCoding &model);
    QStringList presetValueKeys() const;
    QVariantMap defaultPresetValues() const;
    /// The first matching user preset in list order, else the first matching built-in preset,
    /// else the manual preset, holding these values.
    std::shared_ptr<GEPreset> findPresetForValues(const QVariantMap &values);

private:
    std::shared_ptr<DadodezInfo> m_info;
    QString m_key;
    QString m_infoKey;
    std::vector<std::shared_ptr<GEPreset>> m_builtinPresets;
    std::shared_ptr<GEPreset> m_manualPreset;
    PresetClass m_presetClass;
};
