#pragma once
// The handle calls for a unit class of this process (an AUAudioUnit subclass) in place of an LV2
// plugin: the handle keeps its own shape, callbacks and identifier, and asks the unit for the rest.
// Private to this library.

#include "AudioUnitInstance.h"

#include <QList>
#include <QVariant>

namespace audiotoolbox::detail {

/// Tells the handle's listeners that one of its properties changed.
void announceProperty(AudioUnit unit, AudioUnitPropertyID property);

/// Makes the unit of a class component registered with `entry`.
OSStatus openClassUnit(AudioComponent component, const std::shared_ptr<void> &entry, AudioUnit *outInstance);

std::size_t classParameterCount(AudioUnit unit);
bool classHasParameter(AudioUnit unit, AudioUnitParameterID parameter);
void classParameterList(AudioUnit unit, AudioUnitParameterID *out);
void classParameterInfo(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitParameterInfo *info);
OSStatus classGetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitParameterValue *value);
OSStatus classSetParameter(AudioUnit unit, AudioUnitParameterID parameter, AudioUnitParameterValue value);

QVariant classState(AudioUnit unit);
OSStatus classSetState(AudioUnit unit, const QVariant &state);
QList<AUPreset> classFactoryPresets(AudioUnit unit);
AUPreset classPresentPreset(AudioUnit unit);
OSStatus classSetPresentPreset(AudioUnit unit, const AUPreset &preset);
double classLatency(AudioUnit unit);

/// Hands the handle's shape to the unit and allocates its render resources.
OSStatus classInitialize(AudioUnit unit);
void classUninitialize(AudioUnit unit);
OSStatus classRender(AudioUnit unit, AudioUnitRenderActionFlags *flags, const AudioTimeStamp *stamp,
                     std::uint32_t outputBus, std::uint32_t frames, AudioBufferList *ioData);
void classReset(AudioUnit unit);

} // namespace audiotoolbox::detail
