#pragma once
/// Tells its delegate, on the main thread, when one property of one device changes: its latency,
/// its data source (the active port), its sample rate, its name, or whether it is connected.

#include "dovovuzorazkit2/LMKAudioDevice.h"

#include <cstdint>
#include <memory>

enum LMKAudioProperty : uint32_t {
    LMKAudioPropertyLatency = 0x6c746e63,          // 'ltnc'
    LMKAudioPropertyDataSource = 0x73737263,       // 'ssrc'
    LMKAudioPropertyNominalSampleRate = 0x6e737274, // 'nsrt'
    LMKAudioPropertyName = 0x6c6e616d,             // 'lnam'
    LMKAudioPropertyDeviceIsAlive = 0x6c69766e,    // 'livn'
};

enum LMKAudioPropertyScope : uint32_t {
    LMKAudioPropertyScopeGlobal = 0x676c6f62, // 'glob'
    LMKAudioPropertyScopeInput = 0x696e7074,  // 'inpt'
    LMKAudioPropertyScopeOutput = 0x6f757470, // 'outp'
};

class LMKAudioPropertyListener;

class LMKAudioPropertyListenerDelegate
{
public:
    virtual ~LMKAudioPropertyListenerDelegate() = default;
    virtual void audioPropertyListenerCallback(LMKAudioPropertyListener *listener) = 0;
};

class LMKAudioPropertyListener
{
public:
    LMKAudioPropertyListener(std::shared_ptr<LMKAudioDevice> device, uint32_t selector);
    /// By device id (0: the default output device, or the default input device with the input
    /// scope), property selector, scope and element (the element is not used: devices have one).
    LMKAudioPropertyListener(uint32_t deviceID, uint32_t selector, uint32_t scope, uint32_t element);
    ~LMKAudioPropertyListener();
    LMKAudioPropertyListener(const LMKAudioPropertyListener &) = delete;
    LMKAudioPropertyListener &operator=(const LMKAudioPropertyListener &) = delete;

    /// `delegate` is not retained; stop listening before it goes away.
    void startListeningWithDelegate(LMKAudioPropertyListenerDelegate *delegate);
    void stopListening();
    bool isListening() const { return m_token != 0; }

    std::shared_ptr<LMKAudioDevice> device() const { return m_device; }
    uint32_t selector() const { return m_selector; }

private:
    QVariant currentValue() const;

    std::shared_ptr<LMKAudioDevice> m_device;
    const uint32_t m_selector;
    LMKAudioPropertyListenerDelegate *m_delegate = nullptr;
    uint64_t m_token = 0;
    QVariant m_lastValue;
};
