/*
 * Turns change notices of an audio unit into calls of one replaceable callback. Both factories go
 * through make(), which creates the platform listener on the current thread's run loop and
 * registers one event per id. When an event arrives, the object is locked from a weak pointer, the
 * current callback is copied out under the mutex and then run without it. The mutex guards just
 * the callback.
 */
#include "Shared/KSAUEventListener.h"

#include "Shared/KSAUPortLog.h"

KSAUEventListener::KSAUEventListener(EventCallback callback) : m_eventCallback(std::move(callback)) {}

std::shared_ptr<KSAUEventListener> KSAUEventListener::initWithAudioUnit(AudioUnit audioUnit,
                                                                        const QList<AudioUnitPropertyID> &properties,
                                                                        EventCallback callback)
{
    return make(audioUnit, kAudioUnitEvent_PropertyChange, properties, std::move(callback));
}

std::shared_ptr<KSAUEventListener> KSAUEventListener::initWithAudioUnitParameters(AudioUnit audioUnit,
                                                                                  const QList<AudioUnitParameterID> &parameters,
                                                                                  EventCallback callback)
{
    return make(audioUnit, kAudioUnitEvent_ParameterValueChange, parameters, std::move(callback));
}

std::shared_ptr<KSAUEventListener> KSAUEventListener::make(AudioUnit audioUnit, AudioUnitEventType type,
                                                           const QList<uint32_t> &ids, EventCallback callback)
{
    // The constructor is private, out of reach of std::make_shared, hence the plain new.
    std::shared_ptr<KSAUEventListener> listener(new KSAUEventListener(std::move(callback)));
    // A strong pointer in the lambda would let the platform listener keep its own owner alive, and
    // the destructor would not run.
    std::weak_ptr<KSAUEventListener> weak = listener;
    // The platform listener holds this object weakly: releasing it ends the events.
    const OSStatus status = AUEventListenerCreate(
        [weak](const AudioUnitEvent &event, AudioUnitParameterValue value) {
            const std::shared_ptr<KSAUEventListener> strong = weak.lock();
            if (!strong)
                return;
            // Works on a copy, so the callback may itself call setEventCallback without locking
            // the mutex twice; strong keeps the object alive until it returns.
            const EventCallback callback = strong->eventCallback();
            if (callback)
                callback(strong.get(), event, value);
        },
        RunLoop::current(), 0, 0, &listener->m_listener);
    if (status != noErr) {
        KSAU_PORT_LOG("AUEventListenerCreate failed with %i", int(status));
        return listener;
    }
    for (const uint32_t id : ids) {
        AudioUnitEvent event;
        event.mEventType = type;
        if (type == kAudioUnitEvent_PropertyChange)
            event.mProperty = {audioUnit, id, kAudioUnitScope_Global, 0};
        else
            event.mParameter = {audioUnit, id, kAudioUnitScope_Global, 0};
        AUEventListenerAddEventType(listener->m_listener, event);
    }
    return listener;
}

KSAUEventListener::~KSAUEventListener()
{
    if (m_listener)
        AUListenerDispose(m_listener);
}

KSAUEventListener::EventCallback KSAUEventListener::eventCallback() const
{
    std::lock_guard lock(m_mutex);
    return m_eventCallback;
}

// Takes effect with the next event; a call already running on another thread finishes with the old
// callback.
void KSAUEventListener::setEventCallback(EventCallback callback)
{
    std::lock_guard lock(m_mutex);
    m_eventCallback = std::move(callback);
}
