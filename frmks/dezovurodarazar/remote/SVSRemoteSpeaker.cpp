// One speaker of a sender, as the sender reports it.
#include "dezovurodarazar/remote/SVSRemoteSpeaker.h"

#include "dezovurodarazar/remote/SVSRemoteValues.h"

#include <QHash>

#include <cmath>

// Only the name is cut to the receiver's limit; the identifier and type are stored whole, so a
// caller that wants them bounded has to check their length first.
SVSRemoteSpeaker::SVSRemoteSpeaker(const QString &longIdentifier, const QString &name, const QString &type)
    : m_longIdentifier(longIdentifier), m_name(svs_remote::boundedText(name)), m_type(type)
{
}

std::shared_ptr<SVSRemoteSpeaker> SVSRemoteSpeaker::initWithLongIdentifier(const QString &longIdentifier,
                                                                           const QString &name, const QString &type)
{
    if (longIdentifier.isEmpty() || name.isEmpty() || type.isEmpty())
        return nullptr;
    return std::make_shared<SVSRemoteSpeaker>(longIdentifier, name, type);
}

void SVSRemoteSpeaker::setVolume(float volume)
{
    // The negated test also refuses NaN, which compares false with everything.
    if (!(volume >= 0.0f && volume <= 1.0f)) {
        svs_remote::logFromSender(QString::asprintf("Invalid volume: %f", double(volume)));
        return;
    }
    m_volume = volume;
}

void SVSRemoteSpeaker::setName(const QString &name)
{
    m_name = svs_remote::boundedText(name);
}

// Built from the identifier alone, as isEqual is, so equal speakers hash alike and a change of
// name, volume or flags leaves the hash as it was.
size_t SVSRemoteSpeaker::hash() const
{
    return qHash(m_longIdentifier);
}
