#pragma once
/// Audio-unit events: listeners that hear a unit's property and parameter changes on the run loop
/// of the thread that made them, and the calls a unit's implementation makes to announce a change.
/// A unit is known here only by its handle's identity; how units are loaded lives elsewhere.

#include "audiocomponent/AudioStatus.h"
#include "foundation/RunLoop.h"

#include <cstdint>
#include <functional>
#include <memory>

/// The opaque handle of an opened audio unit. Events match by the handle's value alone.
struct OpaqueAudioComponentInstance;
using AudioUnit = OpaqueAudioComponentInstance *;

using AudioUnitParameterID = uint32_t;
using AudioUnitPropertyID = uint32_t;
using AudioUnitScope = uint32_t;
using AudioUnitElement = uint32_t;
using AudioUnitParameterValue = float;

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;

enum AudioUnitEventType : uint32_t {
    kAudioUnitEvent_ParameterValueChange = 0,
    kAudioUnitEvent_BeginParameterChangeGesture = 1,
    kAudioUnitEvent_EndParameterChangeGesture = 2,
    kAudioUnitEvent_PropertyChange = 3,
};

struct AudioUnitParameter
{
    AudioUnit mAudioUnit = nullptr;
    AudioUnitParameterID mParameterID = 0;
    AudioUnitScope mScope = kAudioUnitScope_Global;
    AudioUnitElement mElement = 0;
};

struct AudioUnitProperty
{
    AudioUnit mAudioUnit = nullptr;
    AudioUnitPropertyID mPropertyID = 0;
    AudioUnitScope mScope = kAudioUnitScope_Global;
    AudioUnitElement mElement = 0;
};

/// A parameter event names a parameter, a property event a property; the other member is unused.
struct AudioUnitEvent
{
    AudioUnitEventType mEventType = kAudioUnitEvent_ParameterValueChange;
    AudioUnitParameter mParameter;
    AudioUnitProperty mProperty;

    /// Whether two events are about the same thing (type, unit, id, scope, element).
    bool matches(const AudioUnitEvent &other) const;
};

class AUEventListener;
using AUEventListenerRef = std::shared_ptr<AUEventListener>;
/// Called on the listener's run loop with the event and, for parameter events, the new value.
using AUEventListenerBlock = std::function<void(const AudioUnitEvent &event, AudioUnitParameterValue value)>;

/// Makes a listener whose block runs on `runLoop`. `notificationInterval` and `granularity` (seconds)
/// are accepted for callers that state them; every change is delivered. An empty block is refused
/// with kAudio_ParamError.
OSStatus AUEventListenerCreate(AUEventListenerBlock block, const RunLoop &runLoop, double notificationInterval,
                               double granularity, AUEventListenerRef *outListener);
/// Starts listening for one kind of event. A listener hears each kind once however often it is added.
OSStatus AUEventListenerAddEventType(const AUEventListenerRef &listener, const AudioUnitEvent &event);
OSStatus AUEventListenerRemoveEventType(const AUEventListenerRef &listener, const AudioUnitEvent &event);
/// Stops the listener: blocks already queued for it no longer run.
OSStatus AUListenerDispose(const AUEventListenerRef &listener);

/// Announces a change (a property change, or a gesture) to every listener of that event, except
/// `sendingListener`, which made the change itself.
OSStatus AUEventListenerNotify(const AUEventListenerRef &sendingListener, const AudioUnitEvent &event);
/// Announces a parameter's new value to its listeners (the unit's implementation has set it).
OSStatus AUParameterSet(const AUEventListenerRef &sendingListener, const AudioUnitParameter &parameter,
                        AudioUnitParameterValue value);
