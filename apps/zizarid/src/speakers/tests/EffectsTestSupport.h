#pragma once
// What the effects and presets tests share: preferences in a defaults suite of their own (removed
// afterwards) and a presets list that is never saved, with the equaliser's presets group
// described as the application describes it at launch.

#include "foundation/UserDefaults.h"
#include "shell/CWPreferences.h"
#include "speakers/GEPresetsList.h"
#include "speakers/LMEqualizer10NodePresets.h"

#include <QCoreApplication>

#include <atomic>
#include <memory>

class EffectsSettings
{
public:
    EffectsSettings() { LMEqualizer10NodePresets::registerGroupInfo(); }
    ~EffectsSettings() { defaults.removePersistentDomainForName(suite); }
    EffectsSettings(const EffectsSettings &) = delete;
    EffectsSettings &operator=(const EffectsSettings &) = delete;

    const QString suite = QStringLiteral("com.rizudoza.zizarid.effects-test-%1-%2")
                              .arg(QCoreApplication::applicationPid())
                              .arg(nextSuite());
    UserDefaults defaults{suite};
    CWPreferences preferences{defaults};
    std::shared_ptr<GEPresetsList> presets = GEPresetsList::listWithSavedPath(QString());

private:
    static int nextSuite()
    {
        static std::atomic<int> counter{0};
        return ++counter;
    }
};
