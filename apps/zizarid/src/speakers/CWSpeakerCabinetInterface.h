#pragma once
/// What the rest of the application asks of the speaker cabinet: group speakers its speakers, the
/// application's menus and quit its collection commands and volume linking. The cabinet
/// implements it; the application controller hands it out (`speakerCabinet`). The collection
/// commands have their plain form here, over `allSpeakers`; the cabinet adds volume linking.

#include <QList>

#include <memory>

class CWSpeaker;

class CWSpeakerCabinetInterface
{
public:
    /// What `volumeUp` and `volumeDown` add to every speaker's volume.
    static constexpr float kVolumeStep = 0.05f;

    virtual ~CWSpeakerCabinetInterface();
    /// Every speaker, in list order.
    virtual QList<std::shared_ptr<CWSpeaker>> allSpeakers() const = 0;
    /// The speakers in state 0xCAFE, in list order.
    virtual QList<std::shared_ptr<CWSpeaker>> connectedSpeakers() const;
    virtual bool hasConnectedSpeakers() const;
    /// Any speaker but the computer's own output connecting or connected.
    virtual bool isTransmittingToSpeakers() const;
    virtual void disconnectAllSpeakers();

    /// Whether speaker volumes can follow the system volume (there is one to follow).
    virtual bool canLinkVolumeToSystem() const;
    virtual bool linksVolumeToSystem() const;
    virtual void setLinksVolumeToSystem(bool links);
    /// Each switches linking off, then changes every speaker: +kVolumeStep, -kVolumeStep, mute
    /// all (or unmute all when all are muted).
    virtual void volumeUp();
    virtual void volumeDown();
    virtual void volumeMute();
    /// Every speaker muted (also with none).
    virtual bool volumeIsMuted() const;

private:
    void changeVolumes(float step);
};
