// Saved settings of an opened plugin, as they come back from a preferences or preset file: any
// document, or any state text, is refused or applied, and never leaves a value that is not a number.

#include "FuzzSupport.h"
#include "PluginTestSupport.h"

#include "audiotoolbox/AudioUnit.h"
#include "foundation/PropertyListSerialization.h"

#include <cmath>

namespace {

AudioUnit amplifier()
{
    static AudioUnit unit = [] {
        AudioUnit opened = nullptr;
        if (AudioComponent c = componentOfPlugin(QStringLiteral("http://plugin.org.uk/swh-plugins/amp")))
            AudioComponentInstanceNew(c, &opened);
        return opened;
    }();
    return unit;
}

} // namespace

// Reading every installed plugin's description takes longer than one input may: done first.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::startApplication();
    amplifier();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    AudioUnit unit = amplifier();
    FUZZ_CHECK(unit != nullptr);
    fuzz::Input input(data, size);
    const bool asStateText = input.flag();
    const QByteArray rest = input.rest();
    QVariant settings;
    if (asStateText)
        settings = QVariantMap{{QStringLiteral("plugin"), QStringLiteral("http://plugin.org.uk/swh-plugins/amp")},
                               {QStringLiteral("state"), QString::fromUtf8(rest)}};
    else
        settings = PropertyListSerialization::propertyListWithData(rest);
    AudioUnitSetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &settings, sizeof settings);
    float gain = 0;
    FUZZ_CHECK(AudioUnitGetParameter(unit, 0, kAudioUnitScope_Global, 0, &gain) == noErr);
    FUZZ_CHECK(std::isfinite(gain));
    QVariant saved;
    std::uint32_t savedSize = sizeof saved;
    FUZZ_CHECK(AudioUnitGetProperty(unit, kAudioUnitProperty_ClassInfo, kAudioUnitScope_Global, 0, &saved, &savedSize) == noErr);
    return 0;
}
