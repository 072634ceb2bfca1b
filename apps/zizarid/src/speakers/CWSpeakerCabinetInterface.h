#pragma once
/// What group speakers ask of the speaker cabinet: its speakers, in list order. The cabinet
/// implements it; the application controller hands it out (`speakerCabinet`).

#include <QList>

#include <memory>

class CWSpeaker;

class CWSpeakerCabinetInterface
{
public:
    virtual ~CWSpeakerCabinetInterface();
    /// Every speaker, in list order.
    virtual QList<std::shared_ptr<CWSpeaker>> allSpeakers() const = 0;
    /// The speakers in state 0xCAFE, in list order.
    virtual QList<std::shared_ptr<CWSpeaker>> connectedSpeakers() const;
};
