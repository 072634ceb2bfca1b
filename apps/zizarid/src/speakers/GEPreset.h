#pragma once
/// One named set of effect settings: key path -> value (band gains as numbers, usually). A
/// preset belongs to a presets group (its super-model) as a user preset, or stands apart as one of
/// the group's built-in presets or its manual preset.
///
/// Main thread only.

#include "dadodez/DadodezModelObject.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

class GEPresetsGroup;

class GEPreset : public DadodezModelObject
{
public:
    static inline const QString kNameKey = QStringLiteral("presetName");
    static inline const QString kValuesKey = QStringLiteral("presetValues");

    GEPreset() = default;
    GEPreset(const QString &name, const QVariantMap &values) : m_name(name), m_values(values) {}

    QString name() const { return m_name; }
    void setName(const QString &name) { m_name = name; }
    QVariantMap values() const { return m_values; }
    void setValues(const QVariantMap &values) { m_values = values; }

    /// {"presetName": name, "presetValues": values}.
    QVariant ksSaveToPlist() const override;
    /// Takes the name and values from that form; a missing or mistyped entry leaves its field.
    void ksUpdateFromPlist(const QVariant &plist) override;

    /// Whether the other values stand for this preset: over the group's value keys (else this
    /// preset's own keys), a value either side lacks is the group's default, a default of null
    /// matches anything, and numbers match within 0.0005.
    bool isEqualToValues(const QVariantMap &other) const;
    /// Sets every key path of the preset on the model: its own value, else the group's default,
    /// else nil.
    void applyToModelObject(DadodezKeyValueCoding &model) const;

    /// The group this preset is a user preset of, or nullptr.
    std::shared_ptr<GEPresetsGroup> presetsGroup() const;

    /// After a rename: makes the name unique in the group first.
    void commitModel() override;

private:
    friend class GEPresetsGroup;
    /// The group whose keys and defaults comparing and applying use: the group of a user preset,
    /// or the group that holds this one as a built-in or manual preset.
    const GEPresetsGroup *group() const;
    QStringList comparedKeys(const GEPresetsGroup *group) const;

    QString m_name;
    QVariantMap m_values;
    // Not owning: a group's built-in and manual presets are its own, and it clears this when it
    // goes.
    const GEPresetsGroup *m_owner = nullptr;
};
