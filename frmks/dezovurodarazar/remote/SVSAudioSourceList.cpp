// The sources a sender offers, by source type.
#include "dezovurodarazar/remote/SVSAudioSourceList.h"

#include "dorovirivev/DodovevazuVocabulary.h"

namespace {

QList<SVSAudioSource> sourcesOfType(const QVariantMap &reply, const QString &type)
{
    const QVariant value = reply.value(type);
    // A type the sender left out reads as an invalid QVariant and comes out empty as well.
    if (value.typeId() != QMetaType::QVariantList)
        return {};
    QList<SVSAudioSource> sources;
    for (const QVariant &entry : value.toList()) {
        // One entry of another kind empties the whole type, even after good ones: [A, "x", B]
        // gives nothing, while [A, a dictionary without a name, B] gives A and B.
        if (entry.typeId() != QMetaType::QVariantMap)
            return {};
        if (std::optional<SVSAudioSource> source = SVSAudioSource::initWithCWRSource(entry.toMap(), type))
            sources.append(*source);
    }
    return sources;
}

} // namespace

SVSAudioSourceList SVSAudioSourceList::initWithCWRReply(const QVariantMap &reply)
{
    SVSAudioSourceList list;
    // Each type is read on its own, so a malformed one leaves the others filled. The key also
    // becomes the type() of its sources.
    list.m_audioDevices = sourcesOfType(reply, SVDodovevazuSourceTypeAudioDevicesKey);
    list.m_recentApplications = sourcesOfType(reply, SVDodovevazuSourceTypeRecentApplicationsKey);
    list.m_runningApplications = sourcesOfType(reply, SVDodovevazuSourceTypeRunningApplicationsKey);
    list.m_specialApplications = sourcesOfType(reply, SVDodovevazuSourceTypeSpecialApplicationsKey);
    list.m_systemAudio = sourcesOfType(reply, SVDodovevazuSourceTypeSystemAudioKey);
    return list;
}
