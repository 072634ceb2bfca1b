#pragma once
/// Tells its delegate, on the main thread, when the volume or the mute of one device changes.
/// Made with LMKAudioDeviceDefaultOutputDeviceID it follows whichever device is the default
/// output, and reports the new device's volume and mute when the default changes.

#include <cstdint>
#include <memory>

class LMAudioVolumeListener;
class LMKAudioDevice;

class LMAudioVolumeDelegate
{
public:
    virtual ~LMAudioVolumeDelegate() = default;
    virtual void audioVolumeListenerVolumeDidChange(LMAudioVolumeListener *listener, float volume) {}
    virtual void audioVolumeListenerMuteDidChange(LMAudioVolumeListener *listener, bool muted) {}
};

class LMAudioVolumeListener
{
public:
    LMAudioVolumeListener(uint32_t objectID, bool isInput);
    ~LMAudioVolumeListener();
    LMAudioVolumeListener(const LMAudioVolumeListener &) = delete;
    LMAudioVolumeListener &operator=(const LMAudioVolumeListener &) = delete;

    /// `delegate` is not retained; stop listening before it goes away.
    void startListeningWithVolumeDelegate(LMAudioVolumeDelegate *delegate);
    void stopListening();

    uint32_t objectID() const { return m_objectID; }
    bool isInput() const { return m_isInput; }
    /// The device's present volume (0..1) and mute; 0 and false without a device.
    float volume() const;
    bool isMuted() const;

private:
    std::shared_ptr<LMKAudioDevice> device() const;

    const uint32_t m_objectID;
    const bool m_isInput;
    std::shared_ptr<LMKAudioDevice> m_device; // fixed devices only
    LMAudioVolumeDelegate *m_delegate = nullptr;
    uint64_t m_token = 0;
    std::shared_ptr<uint64_t> m_live; // zero once the registration ends
    float m_lastVolume = 0;
    bool m_lastMuted = false;
};
