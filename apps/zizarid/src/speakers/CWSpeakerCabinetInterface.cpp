/*
 * Builds the commands and queries for the whole collection on allSpeakers and each speaker's own
 * state. Linking to the system volume is off by default here, and a subclass that supports it
 * overrides those three methods. The volume commands switch linking off first, so that the next
 * system volume change does not overwrite them.
 */
#include "speakers/CWSpeakerCabinetInterface.h"

#include "speakers/CWSpeaker.h"

CWSpeakerCabinetInterface::~CWSpeakerCabinetInterface() = default;

QList<std::shared_ptr<CWSpeaker>> CWSpeakerCabinetInterface::connectedSpeakers() const
{
    QList<std::shared_ptr<CWSpeaker>> connected;
    for (const auto &speaker : allSpeakers()) {
        if (speaker && speaker->state() == CWSpeakerStateConnected)
            connected << speaker;
    }
    return connected;
}

bool CWSpeakerCabinetInterface::hasConnectedSpeakers() const
{
    return !connectedSpeakers().isEmpty();
}

bool CWSpeakerCabinetInterface::isTransmittingToSpeakers() const
{
    for (const auto &speaker : allSpeakers()) {
        // The local speaker needs no transmission, so it does not count, even when connected.
        if (!speaker || speaker->speakerType() == CWSpeakerTypeLocal)
            continue;
        const auto state = speaker->state();
        if (state == CWSpeakerStateConnecting || state == CWSpeakerStateConnected)
            return true;
    }
    return false;
}

void CWSpeakerCabinetInterface::disconnectAllSpeakers()
{
    for (const auto &speaker : allSpeakers()) {
        // Everything not idle is disconnected, including speakers that are still connecting.
        if (speaker && speaker->state() != CWSpeakerStateIdle)
            speaker->disconnect();
    }
}

bool CWSpeakerCabinetInterface::canLinkVolumeToSystem() const
{
    return false;
}

bool CWSpeakerCabinetInterface::linksVolumeToSystem() const
{
    return false;
}

void CWSpeakerCabinetInterface::setLinksVolumeToSystem(bool) {}

void CWSpeakerCabinetInterface::changeVolumes(float step)
{
    setLinksVolumeToSystem(false);
    for (const auto &speaker : allSpeakers()) {
        // The step is added to each speaker's own volume, which keeps their differences; the sum
        // is not limited here.
        if (speaker)
            speaker->setVolume(speaker->volume() + step);
    }
}

void CWSpeakerCabinetInterface::volumeUp()
{
    changeVolumes(kVolumeStep);
}

void CWSpeakerCabinetInterface::volumeDown()
{
    changeVolumes(-kVolumeStep);
}

void CWSpeakerCabinetInterface::volumeMute()
{
    setLinksVolumeToSystem(false);
    // If even one speaker is audible, all are muted; only when all are muted are they unmuted.
    const bool mute = !volumeIsMuted();
    for (const auto &speaker : allSpeakers()) {
        if (speaker)
            speaker->setMuted(mute);
    }
}

bool CWSpeakerCabinetInterface::volumeIsMuted() const
{
    for (const auto &speaker : allSpeakers()) {
        if (speaker && !speaker->muted())
            return false;
    }
    // An empty list counts as muted.
    return true;
}
