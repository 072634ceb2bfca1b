#pragma once
/// Audio units written as classes of this process. A subclass registered under a component
/// description is opened, shaped, rendered and asked for its state through the same handle calls
/// as a plugin, so that callers need not know which of the two they hold.
///
/// Threads: everything but `internalRender` and the parameter values belongs to ordinary threads;
/// `internalRender` runs on the caller's audio thread and must neither allocate nor wait.

#include "audiotoolbox/AUAudioUnitPreset.h"
#include "audiotoolbox/AUParameterTree.h"
#include "audiotoolbox/AudioUnit.h"

#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

/// Held shared by the handle that opened it, so that a subclass's callbacks can hold it weakly.
class AUAudioUnit : public std::enable_shared_from_this<AUAudioUnit>
{
public:
    /// Fetches a bus's input into `input` (the unit's output buffers when it works in place).
    struct PullInputBlock
    {
        OSStatus (*call)(void *context, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp,
                         std::uint32_t frames, std::int64_t bus, AudioBufferList *input) = nullptr;
        void *context = nullptr;
        explicit operator bool() const { return call != nullptr; }
        OSStatus operator()(AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp, std::uint32_t frames,
                            std::int64_t bus, AudioBufferList *input) const
        {
            return call(context, flags, stamp, frames, bus, input);
        }
    };

    using Factory = std::function<std::unique_ptr<AUAudioUnit>(const AudioComponentDescription &description)>;

    /// Lists the class under `description`; opening that component makes a unit with `factory`.
    static AudioComponent registerSubclass(Factory factory, const AudioComponentDescription &description,
                                           const QString &name, std::uint32_t version);

    explicit AUAudioUnit(const AudioComponentDescription &description);
    virtual ~AUAudioUnit();
    AUAudioUnit(const AUAudioUnit &) = delete;
    AUAudioUnit &operator=(const AUAudioUnit &) = delete;

    const AudioComponentDescription &componentDescription() const { return m_description; }

    /// One input and one output bus, each with a format of float channels (1 up to
    /// `maximumChannels`), 44.1 kHz stereo at first. Refused while render resources are allocated.
    const AudioStreamBasicDescription &inputFormat() const { return m_input; }
    const AudioStreamBasicDescription &outputFormat() const { return m_output; }
    OSStatus setFormat(AudioUnitScope scope, const AudioStreamBasicDescription &format);
    std::uint32_t maximumChannels() const { return m_maximumChannels; }
    void setMaximumChannels(std::uint32_t channels) { m_maximumChannels = channels; }
    std::uint32_t maximumFramesToRender() const { return m_maximumFrames; }
    OSStatus setMaximumFramesToRender(std::uint32_t frames);

    bool renderResourcesAllocated() const { return m_allocated; }
    /// Subclasses call these first when they override them.
    virtual OSStatus allocateRenderResources();
    virtual void deallocateRenderResources();

    /// Renders `frames` of output bus `outputBus` into `output`, pulling its input through `pullInput`.
    virtual OSStatus internalRender(AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp, std::uint32_t frames,
                                    std::int64_t outputBus, AudioBufferList *output, const PullInputBlock &pullInput) = 0;
    virtual bool canProcessInPlace() const { return false; }
    virtual void reset() {}
    /// Seconds.
    virtual double latency() const { return 0; }

    virtual QVariantMap fullState() const { return {}; }
    virtual void setFullState(const QVariantMap &state) { Q_UNUSED(state); }
    virtual QList<AUAudioUnitPreset> factoryPresets() const { return {}; }
    virtual std::optional<AUAudioUnitPreset> currentPreset() const { return std::nullopt; }
    virtual void setCurrentPreset(const std::optional<AUAudioUnitPreset> &preset) { Q_UNUSED(preset); }
    virtual std::shared_ptr<AUParameterTree> parameterTree() const { return nullptr; }

    /// The host's musical clock as the handle was given it.
    const HostCallbackInfo &musicalContext() const { return m_hostCallbacks; }
    void setMusicalContext(const HostCallbackInfo &callbacks) { m_hostCallbacks = callbacks; }

protected:
    /// Tells the handle's listeners that a property changed: the latency, the parameter list,
    /// the class information (the state) or the present preset.
    void announce(AudioUnitPropertyID property);

private:
    AudioComponentDescription m_description;
    AudioStreamBasicDescription m_input, m_output;
    std::uint32_t m_maximumChannels = 16;
    std::uint32_t m_maximumFrames = 4096;
    bool m_allocated = false;
    HostCallbackInfo m_hostCallbacks;
    // A unit may announce from its own threads while its handle goes away.
    std::mutex m_announceLock;
    std::function<void(AudioUnitPropertyID)> m_announce;

public:
    /// For the handle that opened this unit: where `announce` goes (none: nowhere).
    void setAnnouncer(std::function<void(AudioUnitPropertyID)> announcer);
};
