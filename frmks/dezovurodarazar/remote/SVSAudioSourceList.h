#pragma once
/// The sources a sender offers, by source type: its input devices, recent, running and special
/// applications, and the whole system output.

#include "dezovurodarazar/remote/SVSAudioSource.h"

#include <QList>
#include <QVariantMap>

class SVSAudioSourceList
{
public:
    SVSAudioSourceList() = default;
    /// From the data of a getSourceList reply. A type whose value is not a list, or whose list holds
    /// anything but dictionaries, is empty; entries that are not sources are skipped.
    static SVSAudioSourceList initWithCWRReply(const QVariantMap &reply);

    const QList<SVSAudioSource> &audioDevices() const { return m_audioDevices; }
    const QList<SVSAudioSource> &recentApplications() const { return m_recentApplications; }
    const QList<SVSAudioSource> &runningApplications() const { return m_runningApplications; }
    const QList<SVSAudioSource> &specialApplications() const { return m_specialApplications; }
    const QList<SVSAudioSource> &systemAudio() const { return m_systemAudio; }

private:
    QList<SVSAudioSource> m_audioDevices;
    QList<SVSAudioSource> m_recentApplications;
    QList<SVSAudioSource> m_runningApplications;
    QList<SVSAudioSource> m_specialApplications;
    QList<SVSAudioSource> m_systemAudio;
};
