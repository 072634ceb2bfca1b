// One source a sender offers to play from.
#include "dezovurodarazar/remote/SVSAudioSource.h"

#include "dezovurodarazar/remote/SVSRemoteValues.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Assert.h"

std::optional<SVSAudioSource> SVSAudioSource::initWithCWRSource(const QVariantMap &source, const QString &type)
{
    FN_PARAMETER_ASSERT(!type.isEmpty());
    const QVariant name = source.value(SVDodovevazuFriendlyNameKey);
    const QVariant identifier = source.value(SVDodovevazuIdentifierKey);
    // The types are tested, not converted, so a number is not taken for its text. A missing key
    // gives an invalid QVariant and fails here too; an empty string passes.
    if (name.typeId() != QMetaType::QString || identifier.typeId() != QMetaType::QString)
        return std::nullopt;
    SVSAudioSource s;
    s.m_friendlyName = svs_remote::boundedText(name.toString());
    s.m_identifier = identifier.toString();
    // The icon decides nothing: an entry without one is still a source.
    s.m_icon = svs_remote::imageFromBase64(source.value(SVDodovevazuIconMetadata), svs_remote::kMaximumIconPixels);
    s.m_type = type;
    return s;
}
