// The user's presets file and the audio source's stored effects: a file of any bytes becomes a
// presets list and an effects patch. Nothing in it crashes them, the patch's gain and balance stay
// in range, every band gain is finite, and what the list saves reads back the same.
//
// Input: the file's bytes (either property-list form, or anything else).

#include "FuzzSupport.h"

#include "foundation/PropertyListSerialization.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioEffectsPatch.h"
#include "speakers/GEPresetsList.h"
#include "speakers/LMEqualizer10NodePresets.h"

#include <cmath>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    LMEqualizer10NodePresets::registerGroupInfo();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString path = fuzz::writeScratchFile(QStringLiteral("CustomPresets.plist"), bytes);
    const auto list = GEPresetsList::listWithSavedPath(path);

    // The same document as an audio source's stored effects.
    CWAudioEffectsPatch patch(PropertyListSerialization::propertyListWithData(bytes), CWPreferences::sharedPrefs(), *list);
    const auto inRange = [&patch] {
        const float gain = patch.gainNode()->gain();
        const float balance = patch.balanceNode()->balance();
        if (!(gain >= 0.0f && gain <= 1.0f && balance >= -1.0f && balance <= 1.0f))
            return false;
        for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band)
            if (!std::isfinite(patch.equalizerNode()->gainForBand(band)))
                return false;
        return true;
    };
    FUZZ_CHECK(inRange());

    // Every stored preset compared with and applied to the patch.
    for (const auto &item : list->subModels()) {
        auto group = std::static_pointer_cast<GEPresetsGroup>(item);
        for (const auto &preset : group->userPresets()) {
            preset->applyToModelObject(patch);
            group->presetFromModelObjectDontMake(patch);
            preset->commitModel();
        }
        // Renames made names unique; the presets window re-sorts after them, and so do we: the
        // file is read back sorted.
        group->sortSubModels();
    }
    FUZZ_CHECK(patch.balanceNode()->balance() >= -1.0f && patch.balanceNode()->balance() <= 1.0f);

    if (list->saveList()) {
        const auto again = GEPresetsList::listWithSavedPath(path);
        FUZZ_CHECK(again->ksSaveToPlist() == list->ksSaveToPlist());
    }
    return 0;
}
