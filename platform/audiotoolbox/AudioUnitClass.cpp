// Opened units that are classes of this process.

#include "AudioUnitClass.h"

#include <cmath>

namespace audiotoolbox::detail {

namespace {

// The result is null both when the unit has no parameter tree and when no parameter has this
// address, so callers report the two cases alike. The tree is asked for on each call and held by a
// shared pointer for the length of the lookup, and the returned pointer keeps the parameter alive
// for the caller.
std::shared_ptr<AUParameter> parameterOf(AudioUnit unit, AudioUnitParameterID parameter)
{
    const std::shared_ptr<AUParameterTree> tree = unit->classUnit->parameterTree();
    return tree ? tree->parameterWithAddress(parameter) : nullptr;
}

/// The handle's render callback as the unit's pull-input block: the callback fills the buffers
/// it is given, so the unit supplies their memory.
OSStatus pullThroughRenderCallback(void *context, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp,
                                   std::uint32_t frames, std::int64_t bus, AudioBufferList *input)
{
    // The context is the handle that classRender puts into the pull block.
    auto *unit = static_cast<AudioUnit>(context);
    if (!input || bus != 0)
        return kAudioUnitErr_InvalidElement;
    // The callback writes into memory it is handed, so a single buffer without data refuses the
    // whole pull before the callback runs.
    for (std::uint32_t c = 0; c < input->mNumberBuffers; ++c)
        if (!input->mBuffers[c].mData)
            return kAudio_ParamError;
    // inputProc needs no test here because classRender builds the pull block only when it is set.
    // The bus is always 0, the only one let through above.
    return unit->renderCallback.inputProc(unit->renderCallback.inputProcRefCon, flags, stamp, 0, frames, input);
}

} // namespace

// The change is reported on global scope, element 0, whichever scope the property was set on, so a
// listener has to be registered for that address to match it.
void announceProperty(AudioUnit unit, AudioUnitPropertyID property)
{
    AudioUnitEvent event;
    event.mEventType = kAudioUnitEvent_PropertyChange;
    event.mProperty = AudioUnitProperty{unit, property, kAudioUnitScope_Global, 0};
    AUEventListenerNotify(nullptr, event);
}

// The entry must hold an AUAudioUnit::Factory: the cast from void is unchecked. outInstance is
// written only on success, and the caller then owns the handle.
OSStatus openClassUnit(AudioComponent component, const std::shared_ptr<void> &entry, AudioUnit *outInstance)
{
    const auto &factory = *static_cast<const AUAudioUnit::Factory *>(entry.get());
    AudioComponentDescription description;
    if (OSStatus status = AudioComponentGetDescription(component, &description); status != noErr)
        return status;
    std::unique_ptr<AUAudioUnit> made = factory(description);
    if (!made)
        return kAudioUnitErr_FailedInitialization;
    // The handle starts with the shape the new unit reports. From then on the handle's copy
    // counts: classInitialize pushes these fields back into the unit, including whatever was
    // changed in between.
    auto unit = std::make_unique<OpaqueAudioComponentInstance>();
    unit->component = component;
    unit->rate = made->outputFormat().mSampleRate;
    unit->inputChannels = made->inputFormat().mChannelsPerFrame;
    unit->outputChannels = made->outputFormat().mChannelsPerFrame;
    unit->maxFrames = made->maximumFramesToRender();
    AudioUnit handle = unit.get();
    // The announcer keeps the raw handle address. That address stays the same when release()
    // passes ownership to the caller, so the announcer must not outlive the handle.
    made->setAnnouncer([handle](AudioUnitPropertyID property) { announceProperty(handle, property); });
    unit->classUnit = std::move(made);
    *outInstance = unit.release();
    return noErr;
}

std::size_t classParameterCount(AudioUnit unit)
{
    const std::shared_ptr<AUParameterTree> tree = unit->classUnit->parameterTree();
    return tree ? std::size_t(tree->allParameters().size()) : 0;
}

bool classHasParameter(AudioUnit unit, AudioUnitParameterID parameter)
{
    return parameterOf(unit, parameter) != nullptr;
}

// The caller provides room for as many identifiers as classParameterCount returns; nothing here
// limits the writing. Without a tree nothing is written, which matches a count of 0.
void classParameterList(AudioUnit unit, AudioUnitParameterID *out)
{
    if (const std::shared_ptr<AUParameterTree> tree = unit->classUnit->parameterTree())
        for (const std::shared_ptr<AUParameter> &parameter : tree->allParameters())
            *out++ = AudioUnitParameterID(parameter->address());
}

// The parameter must exist, since the lookup result is used untested: ask classHasParameter first.
void classParameterInfo(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitParameterInfo *info)
{
    const std::shared_ptr<AUParameter> found = parameterOf(unit, parameter);
    const AUParameterDescription &d = found->description();
    info->name = d.name;
    info->unitName = d.unitName;
    info->unit = AudioUnitParameterUnit(d.unit);
    info->minValue = d.minValue;
    info->maxValue = d.maxValue;
    info->defaultValue = found->storedValue();
    // The name is always filled in as a string, so the flag saying so is added to whatever flags
    // the description carries.
    info->flags = d.flags | kAudioUnitParameterFlag_HasCFNameString;
}

OSStatus classGetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitParameterValue *value)
{
    const std::shared_ptr<AUParameter> found = parameterOf(unit, parameter);
    if (!found)
        return kAudioUnitErr_InvalidParameter;
    *value = found->value();
    return noErr;
}

// An unknown parameter is reported before a bad value. NaN and infinities never reach the unit,
// but a finite value outside minValue to maxValue is passed on as it is.
OSStatus classSetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitParameterValue value)
{
    const std::shared_ptr<AUParameter> found = parameterOf(unit, parameter);
    if (!found)
        return kAudioUnitErr_InvalidParameter;
    if (!std::isfinite(value))
        return kAudioUnitErr_InvalidPropertyValue;
    found->setValue(value);
    return noErr;
}

QVariant classState(AudioUnit unit)
{
    return unit->classUnit->fullState();
}

// The type is tested first because toMap() turns a variant that holds no map into an empty one,
// which would then be applied as a state. noErr says only that the map was handed over.
OSStatus classSetState(AudioUnit unit, const QVariant &state)
{
    if (state.typeId() != QMetaType::QVariantMap)
        return kAudioUnitErr_InvalidPropertyValue;
    unit->classUnit->setFullState(state.toMap());
    return noErr;
}

QList<AUPreset> classFactoryPresets(AudioUnit unit)
{
    QList<AUPreset> presets;
    for (const AUAudioUnitPreset &preset : unit->classUnit->factoryPresets())
        presets.append(AUPreset{std::int32_t(preset.number), preset.name});
    return presets;
}

// With no current preset the answer is number -1 with the name "Untitled", so callers always get a
// filled record.
AUPreset classPresentPreset(AudioUnit unit)
{
    const std::optional<AUAudioUnitPreset> preset = unit->classUnit->currentPreset();
    return preset ? AUPreset{std::int32_t(preset->number), preset->name} : AUPreset{-1, QStringLiteral("Untitled")};
}

OSStatus classSetPresentPreset(AudioUnit unit, const AUPreset &preset)
{
    unit->classUnit->setCurrentPreset(AUAudioUnitPreset{preset.presetNumber, preset.presetName});
    return noErr;
}

double classLatency(AudioUnit unit)
{
    return unit->classUnit->latency();
}

// Holding runMutex throughout waits for a render in progress to end and makes renders that start
// meanwhile fail their try-lock. Any step that fails returns its status at once, skipping the
// steps after it.
OSStatus classInitialize(AudioUnit unit)
{
    AUAudioUnit &au = *unit->classUnit;
    std::lock_guard run(unit->runMutex);
    // Resources from an earlier initialise go back first, so the frame limit and formats are
    // changed only while the unit holds none.
    if (au.renderResourcesAllocated())
        au.deallocateRenderResources();
    au.setMusicalContext(unit->hostCallbacks);
    if (OSStatus status = au.setMaximumFramesToRender(unit->maxFrames); status != noErr)
        return status;
    if (OSStatus status = au.setFormat(kAudioUnitScope_Input, floatNonInterleavedFormat(unit->rate, unit->inputChannels));
        status != noErr)
        return status;
    if (OSStatus status = au.setFormat(kAudioUnitScope_Output, floatNonInterleavedFormat(unit->rate, unit->outputChannels));
        status != noErr)
        return status;
    // Memory for output lists that come without any, made before the first render.
    unit->outputScratch.assign(unit->outputChannels, std::vector<float>(unit->maxFrames, 0.0f));
    if (OSStatus status = au.allocateRenderResources(); status != noErr)
        return status;
    // Raised last, once scratch memory and render resources both exist.
    unit->initialized.store(true);
    return noErr;
}

void classUninitialize(AudioUnit unit)
{
    // Unlike a render, this waits for the lock, so resources are not freed under a running render.
    // A second call finds none allocated and frees nothing.
    std::lock_guard run(unit->runMutex);
    unit->initialized.store(false);
    if (unit->classUnit->renderResourcesAllocated())
        unit->classUnit->deallocateRenderResources();
}

OSStatus classRender(AudioUnit unit, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp,
                     std::uint32_t outputBus, std::uint32_t frames, AudioBufferList *ioData)
{
    // The audio thread must not wait, so the lock is only tried. admitRender receives the lock
    // object whether or not it was taken, and a refusal returns before the loop below changes a
    // buffer.
    std::unique_lock run(unit->runMutex, std::try_to_lock);
    if (OSStatus status = admitRender(unit, run, frames, unit->maxFrames, ioData); status != noErr)
        return status;
    for (std::uint32_t c = 0; c < ioData->mNumberBuffers; ++c) {
        AudioBuffer &buffer = ioData->mBuffers[c];
        // A buffer that is too small is treated like one without data: 512 frames need 2048 bytes,
        // so one of 1024 is pointed at the scratch memory. The caller must therefore read the
        // result through mData after the call, not through its own earlier pointer.
        if (!buffer.mData || buffer.mDataByteSize < frames * sizeof(float))
            buffer.mData = unit->outputScratch[c].data();
        // The size becomes exactly what is rendered: a 4096-byte buffer given 256 frames comes
        // back marked 1024.
        buffer.mDataByteSize = frames * std::uint32_t(sizeof(float));
    }
    // Without a render callback the block stays in its default state, and the unit is rendered
    // with no input source from here.
    AUAudioUnit::PullInputBlock pull;
    if (unit->renderCallback.inputProc)
        pull = AUAudioUnit::PullInputBlock{&pullThroughRenderCallback, unit};
    // Stands in when the caller passes no flags, so the unit always has a word to write to; what
    // it writes there is dropped.
    AudioUnitRenderActionFlags none = 0;
    return unit->classUnit->internalRender(flags ? flags : &none, stamp, frames, outputBus, ioData, pull);
}

// Waits for a render in progress, so past audio is not cleared halfway through a slice. A render
// starting meanwhile does not get the lock.
void classReset(AudioUnit unit)
{
    std::lock_guard run(unit->runMutex);
    unit->classUnit->reset();
}

} // namespace audiotoolbox::detail
