/*
 * Watches one property of one device by comparing values: each change notice from the device
 * centre makes it read the property again, and the delegate hears of it only if the value differs
 * from the last one seen. The centre's observer captures this object, so stopListening() must
 * remove it before the object dies, as the destructor does.
 */
#include "dovovuzorazkit2/LMKAudioPropertyListener.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"

LMKAudioPropertyListener::LMKAudioPropertyListener(std::shared_ptr<LMKAudioDevice> device, uint32_t selector)
    : m_device(std::move(device)), m_selector(selector)
{}

LMKAudioPropertyListener::LMKAudioPropertyListener(uint32_t deviceID, uint32_t selector, uint32_t scope, uint32_t)
    : m_selector(selector)
{
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    // Scopes other than input, the global one included, look among the output devices.
    const bool isInput = scope == LMKAudioPropertyScopeInput;
    if (deviceID == 0)
        m_device = isInput ? center.defaultInputDevice() : center.defaultOutputDevice();
    else
        m_device = center.deviceWithID(deviceID, isInput);
}

LMKAudioPropertyListener::~LMKAudioPropertyListener()
{
    stopListening();
}

// With no device or an unlisted selector the value is invalid, which compares equal each time, so
// the delegate is not called.
QVariant LMKAudioPropertyListener::currentValue() const
{
    if (!m_device)
        return {};
    switch (m_selector) {
    case LMKAudioPropertyLatency:
        return m_device->latency();
    case LMKAudioPropertyDataSource:
        return m_device->dataSource();
    case LMKAudioPropertyNominalSampleRate:
        return m_device->sampleRate();
    case LMKAudioPropertyName:
        return m_device->deviceName();
    case LMKAudioPropertyDeviceIsAlive:
        return m_device->isConnected();
    default:
        return {};
    }
}

void LMKAudioPropertyListener::startListeningWithDelegate(LMKAudioPropertyListenerDelegate *delegate)
{
    stopListening();
    if (!m_device || !delegate)
        return;
    m_delegate = delegate;
    // Read before observing, so that the first notice is compared with the value at start.
    m_lastValue = currentValue();
    m_token = LMKAudioDeviceCenter::sharedCenter().addChangeObserver([this] {
        const QVariant value = currentValue();
        if (value == m_lastValue)
            return;
        m_lastValue = value;
        // Last thing we do: the delegate may stop or free this listener.
        m_delegate->audioPropertyListenerCallback(this);
    });
}

void LMKAudioPropertyListener::stopListening()
{
    if (m_token)
        LMKAudioDeviceCenter::sharedCenter().removeChangeObserver(m_token);
    m_token = 0;
    m_delegate = nullptr;
}
