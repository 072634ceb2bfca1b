/*
 * Carries audio-unit property, gesture and parameter events from whoever announces them to
 * listeners on their run loops. Creating a listener enters it in a process-wide registry by weak
 * reference, so the caller's reference is what keeps it alive, and it hears nothing until event
 * kinds are added. An announcement picks the matching listeners under the registry's mutex,
 * releases it, then queues one call per listener. That mutex guards both the list and the
 * listeners' event kinds, while disposal is a separate atomic flag that queued calls test before
 * they run.
 */
#include "audiotoolbox/AUEventListener.h"

#include <QList>

#include <algorithm>
#include <atomic>
#include <mutex>

// The block and run loop are const, so they can be read without the mutex. The flag is atomic
// because queued calls read it without holding the mutex.
class AUEventListener
{
public:
    AUEventListener(AUEventListenerBlock block, const RunLoop &runLoop) : block(std::move(block)), runLoop(runLoop) {}

    const AUEventListenerBlock block;
    const RunLoop runLoop;
    std::atomic<bool> disposed{false};
    QList<AudioUnitEvent> events; // guarded by the registry's mutex
};

namespace {

// Every live listener, so that a change announced on any thread reaches the ones that want it.
struct Registry
{
    std::mutex mutex;
    QList<std::weak_ptr<AUEventListener>> listeners;

    static Registry &shared()
    {
        static Registry registry;
        return registry;
    }
};

// A null sender excludes nobody. The value travels beside the event, since the event has no field
// for it.
void deliver(const AUEventListenerRef &sender, const AudioUnitEvent &event, AudioUnitParameterValue value)
{
    QList<AUEventListenerRef> targets;
    {
        Registry &registry = Registry::shared();
        std::lock_guard lock(registry.mutex);
        // Clears out listeners that were released without being disposed, so the list does not
        // keep growing.
        registry.listeners.removeIf([](const std::weak_ptr<AUEventListener> &weak) { return weak.expired(); });
        for (const std::weak_ptr<AUEventListener> &weak : registry.listeners) {
            AUEventListenerRef listener = weak.lock();
            // The lock can still fail after the clean-up: the last reference may be dropped on
            // another thread, which the mutex does not prevent.
            if (!listener || listener == sender || listener->disposed)
                continue;
            if (std::any_of(listener->events.cbegin(), listener->events.cend(),
                            [&](const AudioUnitEvent &wanted) { return wanted.matches(event); }))
                targets.append(std::move(listener));
        }
    }
    for (const AUEventListenerRef &listener : targets) {
        std::weak_ptr<AUEventListener> weak = listener;
        // Holding only a weak reference, a queued call does not prolong the listener's life. The
        // flag is tested again because disposal may happen between queueing and running; a block
        // that is already running is not waited for.
        listener->runLoop.performAfterDelay(0, [weak, event, value] {
            const AUEventListenerRef strong = weak.lock();
            if (strong && !strong->disposed)
                strong->block(event, value);
        });
    }
}

} // namespace

// Only the member that the type uses is compared, with gestures treated as parameter events. There
// are no wildcards: parameter 5 on element 0 does not match parameter 5 on element 1.
bool AudioUnitEvent::matches(const AudioUnitEvent &other) const
{
    if (mEventType != other.mEventType)
        return false;
    if (mEventType == kAudioUnitEvent_PropertyChange)
        return mProperty.mAudioUnit == other.mProperty.mAudioUnit && mProperty.mPropertyID == other.mProperty.mPropertyID
               && mProperty.mScope == other.mProperty.mScope && mProperty.mElement == other.mProperty.mElement;
    return mParameter.mAudioUnit == other.mParameter.mAudioUnit && mParameter.mParameterID == other.mParameter.mParameterID
           && mParameter.mScope == other.mParameter.mScope && mParameter.mElement == other.mParameter.mElement;
}

OSStatus AUEventListenerCreate(AUEventListenerBlock block, const RunLoop &runLoop, double notificationInterval,
                               double granularity, AUEventListenerRef *outListener)
{
    if (!block || !outListener)
        return kAudio_ParamError;
    auto listener = std::make_shared<AUEventListener>(std::move(block), runLoop);
    Registry &registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    registry.listeners.append(listener);
    *outListener = std::move(listener);
    return noErr;
}

OSStatus AUEventListenerAddEventType(const AUEventListenerRef &listener, const AudioUnitEvent &event)
{
    if (!listener)
        return kAudio_ParamError;
    Registry &registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    if (!std::any_of(listener->events.cbegin(), listener->events.cend(),
                     [&](const AudioUnitEvent &known) { return known.matches(event); }))
        listener->events.append(event);
    return noErr;
}

OSStatus AUEventListenerRemoveEventType(const AUEventListenerRef &listener, const AudioUnitEvent &event)
{
    if (!listener)
        return kAudio_ParamError;
    Registry &registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    listener->events.removeIf([&](const AudioUnitEvent &known) { return known.matches(event); });
    return noErr;
}

OSStatus AUListenerDispose(const AUEventListenerRef &listener)
{
    if (!listener)
        return kAudio_ParamError;
    // Set before waiting for the mutex, so queued calls stop running even while another thread
    // holds the registry. Disposing twice is harmless and returns noErr again.
    listener->disposed = true;
    Registry &registry = Registry::shared();
    std::lock_guard lock(registry.mutex);
    registry.listeners.removeIf([&](const std::weak_ptr<AUEventListener> &weak) {
        const AUEventListenerRef strong = weak.lock();
        return !strong || strong == listener;
    });
    return noErr;
}

OSStatus AUEventListenerNotify(const AUEventListenerRef &sendingListener, const AudioUnitEvent &event)
{
    // Property changes and gestures carry no parameter value, so listeners receive 0.
    deliver(sendingListener, event, 0);
    return noErr;
}

// Stores nothing in the unit; it only wraps the parameter in a value-change event. The event's
// property member keeps its defaults, which matching ignores for this type.
OSStatus AUParameterSet(const AUEventListenerRef &sendingListener, const AudioUnitParameter &parameter,
                        AudioUnitParameterValue value)
{
    AudioUnitEvent event;
    event.mEventType = kAudioUnitEvent_ParameterValueChange;
    event.mParameter = parameter;
    deliver(sendingListener, event, value);
    return noErr;
}
