#pragma once
/// Follows the volume and mute of the system's default output device, so that speaker volumes
/// can follow it. Posts CWSystemEffectiveVolumeChangedNotification (object: the monitor) when
/// the volume or the mute changes and when the default output device changes. One per process,
/// made on first use; main thread.

#include "dovovuzorazkit2/LMAudioVolumeListener.h"
#include "foundation/NotificationCenter.h"

#include <QString>

#include <memory>

inline const QString CWSystemEffectiveVolumeChangedNotification = QStringLiteral("CWSystemEffectiveVolumeChangedNotification");

class LMKAudioDevice;

class CWSystemVolume : private LMAudioVolumeDelegate
{
public:
    static CWSystemVolume &sharedController();

    /// Whether the default output device has a volume that can be set.
    bool hasVolume() const { return _hasVolume; }
    /// The default output device's mute; false without a device.
    bool isMuted() const;
    /// The default output device's volume (0..1); 0 without a device.
    float volume() const;
    /// 0 while muted, else `volume`.
    float effectiveVolume() const { return isMuted() ? 0.0f : volume(); }

    void *notificationObject() { return this; }

private:
    CWSystemVolume();
    ~CWSystemVolume() override;
    void defaultOutputDeviceDidChange();
    void audioVolumeListenerVolumeDidChange(LMAudioVolumeListener *listener, float volume) override;
    void audioVolumeListenerMuteDidChange(LMAudioVolumeListener *listener, bool muted) override;
    void postChange();

    bool _hasVolume = false;
    // The default output device when it has no volume control (its level is read from it).
    std::shared_ptr<LMKAudioDevice> _fixedLevelDevice;
    std::unique_ptr<LMAudioVolumeListener> _volumeListener;
    NotificationObserver m_observer;
};
