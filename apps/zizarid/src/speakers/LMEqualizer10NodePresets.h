#pragma once
/// The equaliser's built-in presets as presets of a presets group: the application loads them at
/// launch into "SVEqualizer10Presets" for the key path "equalizerNode".

#include <QString>
#include <QVariantMap>

class GEPresetsList;

struct LMEqualizer10NodePresets
{
    static inline const QString kGroupName = QStringLiteral("SVEqualizer10Presets");
    static inline const QString kKeyPath = QStringLiteral("equalizerNode");

    /// "<keyPath>.bandN".
    static QString bandKeyPath(const QString &keyPath, int band);
    /// The description record of the equaliser's presets group: its class, title, the ten band
    /// key paths and their defaults (0 dB).
    static QVariantMap groupInfo(const QString &keyPath);
    /// Registers that record under "SVEqualizer10Presets" (and the group class records name).
    /// The application does this at launch, before the presets list is first used.
    static void registerGroupInfo();

    /// Makes one preset per built-in equaliser setting, in menu order, holding "<keyPath>.bandN"
    /// for the ten bands, and makes them the built-in presets of the group of that name in the
    /// shared list. Once per process; later calls do nothing (answer false).
    static bool loadNodePresetsIntoGroupWithName(const QString &name, const QString &keyPath);
    /// The same into another list (not limited to once).
    static void loadNodePresetsIntoGroup(GEPresetsList &list, const QString &name, const QString &keyPath);
};
