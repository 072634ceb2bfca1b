/*
 * Keeps one process-wide map of capture settings behind a mutex; updates merge into it and readers
 * get a copy, so requirements are laid over that copy without changing the defaults.
 */
#include "deriviru/LMProcessSourceAudioPolicy.h"

#include <mutex>

namespace {
std::mutex g_defaultsMutex;
// Returns a reference to the shared map, so callers hold g_defaultsMutex while they use it.
QVariantMap &defaults()
{
    static QVariantMap settings{
        {LMAudioPolicyContinuousFlowKey, true},
        {LMAudioPolicyCaptureInputs, false},
        {LMAudioPolicyLimitAppCaptureToDefaultOutput, false},
    };
    return settings;
}
} // namespace

void LMProcessSourceAudioPolicy::setDefaultSettings(const QVariantMap &settings)
{
    std::lock_guard lock(g_defaultsMutex);
    // Merged key by key: a map with one key leaves the other defaults as they were.
    for (auto it = settings.begin(); it != settings.end(); ++it)
        defaults().insert(it.key(), it.value());
}

QVariantMap LMProcessSourceAudioPolicy::defaultSettings()
{
    std::lock_guard lock(g_defaultsMutex);
    return defaults();
}

QVariantMap LMProcessSourceAudioPolicy::settingsWithRequirements(const QVariantMap &requirements)
{
    QVariantMap settings = defaultSettings();
    for (auto it = requirements.begin(); it != requirements.end(); ++it)
        settings.insert(it.key(), it.value());
    return settings;
}
