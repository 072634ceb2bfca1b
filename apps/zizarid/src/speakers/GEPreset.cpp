// A preset's stored form, how it is compared with a model's values, and how it is applied.

#include "speakers/GEPreset.h"

#include "dadodez/DadodezInfo.h"
#include "foundation/PropertyListValues.h"
#include "speakers/GEPresetsGroup.h"

#include <cmath>

QVariant GEPreset::ksSaveToPlist() const
{
    return QVariantMap{{kNameKey, m_name}, {kValuesKey, m_values}};
}

void GEPreset::ksUpdateFromPlist(const QVariant &plist)
{
    const QVariantMap map = plist.toMap();
    const QVariant name = map.value(kNameKey);
    if (name.typeId() == QMetaType::QString)
        m_name = name.toString();
    const QVariant values = map.value(kValuesKey);
    if (values.typeId() == QMetaType::QVariantMap)
        m_values = values.toMap();
}

std::shared_ptr<GEPresetsGroup> GEPreset::presetsGroup() const
{
    return std::dynamic_pointer_cast<GEPresetsGroup>(superModel());
}

const GEPresetsGroup *GEPreset::group() const
{
    if (const auto group = presetsGroup())
        return group.get(); // the list keeps it
    return m_owner;
}

QStringList GEPreset::comparedKeys(const GEPresetsGroup *group) const
{
    const QStringList keys = group ? group->presetValueKeys() : QStringList();
    return keys.isEmpty() ? m_values.keys() : keys;
}

bool GEPreset::isEqualToValues(const QVariantMap &other) const
{
    const GEPresetsGroup *group = this->group();
    const QVariantMap defaults = group ? group->defaultPresetValues() : QVariantMap();
    for (const QString &key : comparedKeys(group)) {
        QVariant a = m_values.value(key);
        QVariant b = other.value(key);
        if (!a.isValid() && !b.isValid())
            continue;
        if (!a.isValid()) {
            a = defaults.value(key);
            // A key the preset may leave out: whatever the model holds matches.
            if (DadodezIsNull(a))
                continue;
        } else if (!b.isValid()) {
            b = defaults.value(key);
        }
        if (propertyListIsNumber(a) && propertyListIsNumber(b)) {
            // Band gains go through float and back: a small difference is the same setting.
            if (std::fabs(a.toFloat() - b.toFloat()) < 0.0005f)
                continue;
            return false;
        }
        if (a != b)
            return false;
    }
    return true;
}

void GEPreset::applyToModelObject(DadodezKeyValueCoding &model) const
{
    const GEPresetsGroup *group = this->group();
    const QVariantMap defaults = group ? group->defaultPresetValues() : QVariantMap();
    for (const QString &key : comparedKeys(group)) {
        QVariant value = m_values.value(key);
        if (!value.isValid())
            value = defaults.value(key);
        model.setValueForKeyPath(value, key);
    }
}

void GEPreset::commitModel()
{
    if (const auto group = presetsGroup()) {
        group->sanitizePresetName(*this);
        // The user presets are kept in name order, which matching goes by: a renamed preset
        // takes its new place at once, whoever renamed it.
        group->sortSubModels();
    }
    DadodezModelObject::commitModel();
}
