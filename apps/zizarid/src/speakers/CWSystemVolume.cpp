#include "speakers/CWSystemVolume.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "shell/CWDebugChannels.h"
#include "virirez/FNDebugCenter.h"

CWSystemVolume &CWSystemVolume::sharedController()
{
    // Never destroyed: the device centre it listens to lives as long as the process.
    static CWSystemVolume *controller = new CWSystemVolume();
    return *controller;
}

CWSystemVolume::CWSystemVolume()
{
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    m_observer.observe(LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification, &center,
                       [this](const Notification &) { defaultOutputDeviceDidChange(); });
    defaultOutputDeviceDidChange();
}

CWSystemVolume::~CWSystemVolume() = default;

void CWSystemVolume::defaultOutputDeviceDidChange()
{
    if (_volumeListener)
        _volumeListener->stopListening();
    _volumeListener.reset();
    const std::shared_ptr<LMKAudioDevice> device =
        LMKAudioDeviceCenter::sharedCenter().deviceWithUID(LMKAudioDeviceDefaultOutputDeviceUID, false);
    _hasVolume = device && device->hasVolume();
    // A device without a volume control still plays at a level of its own: that is read from it.
    _fixedLevelDevice = device && !_hasVolume ? device : nullptr;
    if (_hasVolume) {
        // Listen to this device itself: a change of default comes through the centre's own
        // notification, once, rather than again as the listener's volume and mute.
        _volumeListener = std::make_unique<LMAudioVolumeListener>(device->deviceID(), false);
        _volumeListener->startListeningWithVolumeDelegate(this);
    }
    postChange();
}

bool CWSystemVolume::isMuted() const
{
    if (_volumeListener)
        return _volumeListener->isMuted();
    return _fixedLevelDevice ? _fixedLevelDevice->isMuted() : false;
}

float CWSystemVolume::volume() const
{
    if (_volumeListener)
        return _volumeListener->volume();
    return _fixedLevelDevice ? _fixedLevelDevice->volume() : 0.0f;
}

void CWSystemVolume::audioVolumeListenerVolumeDidChange(LMAudioVolumeListener *, float volume)
{
    FN_DEBUG_LOG(kZizaridChannel, "CWSystemVolume %s: volume: %f", __func__, double(volume));
    postChange();
}

void CWSystemVolume::audioVolumeListenerMuteDidChange(LMAudioVolumeListener *, bool muted)
{
    FN_DEBUG_LOG(kZizaridChannel, "CWSystemVolume %s: muted: %i", __func__, int(muted));
    postChange();
}

void CWSystemVolume::postChange()
{
    NotificationCenter::defaultCenter().postNotification(CWSystemEffectiveVolumeChangedNotification, notificationObject());
}
