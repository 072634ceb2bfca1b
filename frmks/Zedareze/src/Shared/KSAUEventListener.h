#pragma once
/// Hears an audio unit's property or parameter changes on the run loop of the thread that made it,
/// and passes each to a callback that can be replaced at any time.

#include "audiotoolbox/AUEventListener.h"

#include <QList>

#include <functional>
#include <memory>
#include <mutex>

class KSAUEventListener : public std::enable_shared_from_this<KSAUEventListener>
{
public:
    using EventCallback = std::function<void(KSAUEventListener *listener, const AudioUnitEvent &event,
                                             AudioUnitParameterValue value)>;

    /// Listens for changes of the given properties of the unit (global scope, element 0).
    static std::shared_ptr<KSAUEventListener> initWithAudioUnit(AudioUnit audioUnit, const QList<AudioUnitPropertyID> &properties,
                                                                EventCallback callback);
    /// Listens for value changes of the given parameters of the unit (global scope, element 0).
    static std::shared_ptr<KSAUEventListener> initWithAudioUnitParameters(AudioUnit audioUnit,
                                                                          const QList<AudioUnitParameterID> &parameters,
                                                                          EventCallback callback);
    ~KSAUEventListener();

    EventCallback eventCallback() const;
    void setEventCallback(EventCallback callback);

private:
    KSAUEventListener(EventCallback callback);
    static std::shared_ptr<KSAUEventListener> make(AudioUnit audioUnit, AudioUnitEventType type, const QList<uint32_t> &ids,
                                                   EventCallback callback);

    mutable std::mutex m_mutex;
    EventCallback m_eventCallback;
    AUEventListenerRef m_listener;
};
