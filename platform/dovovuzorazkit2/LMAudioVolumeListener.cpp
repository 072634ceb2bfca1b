/*
 * Turns the device centre's general change notices into separate volume and mute callbacks. The
 * observer added on starting rereads both values at each notice, compares them with the pair it
 * saw last and calls the delegate only for what differs. A listener has one registration at a
 * time, and starting again ends the earlier one first.
 */
#include "dovovuzorazkit2/LMAudioVolumeListener.h"

#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"

LMAudioVolumeListener::LMAudioVolumeListener(uint32_t objectID, bool isInput) : m_objectID(objectID), m_isInput(isInput)
{
    // The default output is not kept here, because device() asks the centre for it at every call
    // and so follows a change of default.
    if (objectID != LMKAudioDeviceDefaultOutputDeviceID)
        m_device = LMKAudioDeviceCenter::sharedCenter().deviceWithID(objectID, isInput);
}

LMAudioVolumeListener::~LMAudioVolumeListener()
{
    stopListening();
}

std::shared_ptr<LMKAudioDevice> LMAudioVolumeListener::device() const
{
    if (m_objectID == LMKAudioDeviceDefaultOutputDeviceID)
        return LMKAudioDeviceCenter::sharedCenter().deviceWithID(m_objectID, m_isInput);
    return m_device && m_device->isConnected() ? m_device : nullptr;
}

float LMAudioVolumeListener::volume() const
{
    auto d = device();
    return d ? d->volume() : 0.0f;
}

bool LMAudioVolumeListener::isMuted() const
{
    auto d = device();
    return d ? d->isMuted() : false;
}

void LMAudioVolumeListener::startListeningWithVolumeDelegate(LMAudioVolumeDelegate *delegate)
{
    stopListening();
    if (!delegate)
        return;
    m_delegate = delegate;
    // Read before the observer is added, so the first notice is compared with the state at the
    // start; the starting values themselves are not reported.
    m_lastVolume = volume();
    m_lastMuted = isMuted();
    m_live = std::make_shared<uint64_t>(0);
    m_token = LMKAudioDeviceCenter::sharedCenter().addChangeObserver([this] {
        const float v = volume();
        const bool muted = isMuted();
        const bool volumeChanged = v != m_lastVolume;
        const bool muteChanged = muted != m_lastMuted;
        m_lastVolume = v;
        m_lastMuted = muted;
        LMAudioVolumeDelegate *delegate = m_delegate;
        // The delegate may stop or free this listener: after calling it, look only at the
        // shared token of the registration.
        if (volumeChanged && muteChanged) {
            // This copy outlives the listener. stopListening() writes 0 through the shared token
            // before dropping it, and a restart from inside the callback makes a new token, so the
            // old one still reads 0.
            std::shared_ptr<uint64_t> live = m_live;
            delegate->audioVolumeListenerVolumeDidChange(this, v);
            if (*live == 0)
                return;
            delegate->audioVolumeListenerMuteDidChange(this, muted);
        } else if (volumeChanged) {
            delegate->audioVolumeListenerVolumeDidChange(this, v);
        } else if (muteChanged) {
            delegate->audioVolumeListenerMuteDidChange(this, muted);
        }
    });
    *m_live = m_token;
}

void LMAudioVolumeListener::stopListening()
{
    if (m_token)
        LMKAudioDeviceCenter::sharedCenter().removeChangeObserver(m_token);
    if (m_live)
        *m_live = 0;
    m_live.reset();
    m_token = 0;
    m_delegate = nullptr;
}
