#pragma once
// What an opened audio unit holds: the handle's own state, and either an LV2 plugin instance or
// a unit class of this process. Private to this library.

#include "audiotoolbox/AUAudioUnit.h"
#include "audiotoolbox/AudioUnit.h"
#include "audiotoolbox/LV2TransportPosition.h"

#include <QTimer>

#include <lilv/lilv.h>
#include <lv2/options/options.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace audiotoolbox::detail {

constexpr std::uint32_t kDefaultMaxFrames = 4096;
constexpr double kDefaultRate = 44100;

enum class PortKind { AudioIn, AudioOut, ControlIn, ControlOut, AtomIn, AtomOut, Other };
struct Port
{
    PortKind kind = PortKind::Other;
    std::string symbol;
    QString name;
    float minimum = 0, maximum = 1, defaultValue = 0;
    bool toggled = false;
    bool integer = false;
    bool wantsPosition = false; // an atom input that takes the transport's position
};

} // namespace audiotoolbox::detail

struct OpaqueAudioComponentInstance
{
    AudioComponent component = nullptr;
    QString uri;
    const LilvPlugin *plugin = nullptr;
    bool hasStateInterface = false;

    // Held by a render (tried, never waited for) and by whatever rebuilds or restores the plugin.
    std::mutex runMutex;
    LilvInstance *instance = nullptr;
    double instanceRate = 0;
    std::uint32_t instanceMaxFrames = 0;
    std::atomic<bool> initialized{false};
    bool activated = false;

    double rate = audiotoolbox::detail::kDefaultRate;
    std::uint32_t maxFrames = audiotoolbox::detail::kDefaultMaxFrames;
    std::uint32_t inputChannels = 0;  // from the stream formats: at most the audio ports
    std::uint32_t outputChannels = 0;
    std::uint32_t layoutTag[3] = {0, 0, 0};

    std::vector<audiotoolbox::detail::Port> ports;
    std::vector<std::uint32_t> audioIns, audioOuts, parameters;
    int latencyPort = -1;
    // The values callers see, written and read from any thread; copied into the port buffers at
    // the start of each render (inputs) and out of them at its end (outputs).
    std::unique_ptr<std::atomic<float>[]> values;
    std::vector<float> controlBuffers;
    std::vector<float> stateValues; // what a state snapshot reads, filled just before
    std::vector<std::vector<float>> inputBuffers;  // per audio input
    std::vector<std::vector<float>> outputScratch; // per audio output, for lists without memory
    std::vector<std::vector<float>> otherBuffers;  // per port of any other kind
    std::vector<std::vector<std::uint8_t>> atomBuffers;
    AudioBufferList pull;

    AURenderCallbackStruct renderCallback;
    HostCallbackInfo hostCallbacks;
    /// A unit class of this process in place of a plugin: set, the plugin fields stay empty.
    /// Shared, so that a unit's own callbacks can keep it alive while they run past the handle.
    std::shared_ptr<AUAudioUnit> classUnit;
    audiotoolbox::LV2TransportPositionWriter transport;
    bool wantsPosition = false;
    AUHostVersionIdentifier hostIdentifier;
    AUPreset presentPreset{-1, QStringLiteral("Untitled")};
    QList<AUPreset> factoryPresets;
    std::vector<std::string> presetURIs;

    // What the plugin is told at instantiation; kept alive as long as it is.
    float optionRate = 0;
    std::int32_t optionMinBlock = 0, optionMaxBlock = 0;
    LV2_Options_Option options[4]{};
    LV2_Feature mapFeature{}, unmapFeature{}, optionsFeature{}, boundedFeature{};
    const LV2_Feature *features[5]{};

    std::atomic<float> reportedLatency{0};
    float announcedLatency = 0;
    QTimer *latencyWatch = nullptr; // lives on the main thread

    LV2_URID atomSequence = 0, atomChunk = 0, atomFloat = 0, atomDouble = 0, atomInt = 0, atomLong = 0, atomBool = 0;

    std::uint32_t channelsFor(AudioUnitScope scope) const
    {
        return scope == kAudioUnitScope_Input ? inputChannels : outputChannels;
    }
};

namespace audiotoolbox::detail {

/// Whether a render may go on: the run lock was had (never waited for: a rebuild or restore holds
/// it), the unit is started, the block fits and the list has a buffer per output channel.
inline OSStatus admitRender(AudioUnit unit, const std::unique_lock<std::mutex> &run, std::uint32_t frames,
                            std::uint32_t maxFrames, const AudioBufferList *ioData)
{
    if (!run.owns_lock() || !unit->initialized.load(std::memory_order_relaxed))
        return kAudioUnitErr_Uninitialized;
    if (frames > maxFrames)
        return kAudioUnitErr_TooManyFramesToProcess;
    if (ioData->mNumberBuffers != unit->outputChannels)
        return kAudio_ParamError;
    return noErr;
}

} // namespace audiotoolbox::detail
