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
