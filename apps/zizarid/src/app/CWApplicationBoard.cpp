#include "app/CWApplicationBoard.h"

#include "speakers/CWAudioBoardMetadata.h"
#include "speakers/CWAudioSource.h"
#include "speakers/CWSpeakerCabinetInterface.h"

#include <stdexcept>

namespace {

class EmptyCabinet : public CWSpeakerCabinetInterface
{
public:
    QList<std::shared_ptr<CWSpeaker>> allSpeakers() const override { return {}; }
};

// The source and its track information, without speakers yet.
class SourceBoard : public CWAudioBoardInterface
{
public:
    explicit SourceBoard(const std::optional<QVariantMap> &representation)
    {
        const QVariant source = representation ? representation->value(QStringLiteral("audioSource")) : QVariant();
        if (source.isValid() && source.typeId() != QMetaType::QVariantMap)
            throw std::runtime_error("audioSource is not a dictionary");
        m_source = std::make_unique<CWAudioSource>(source);
    }
    QVariantMap plistRepresentation() const override
    {
        return {{QStringLiteral("audioSource"), m_source->plistRepresentation()}};
    }
    void willTerminate() override { m_source->willTerminate(); }
    std::shared_ptr<CWSpeakerCabinetInterface> speakerCabinet() const override { return m_cabinet; }
    CWSpeakerMetadataProvider *metadataProvider() const override { return &m_metadata; }
    std::shared_ptr<CWAudioTarget> sourceTarget() const override { return m_source->target(); }
    void setSourceTarget(std::shared_ptr<CWAudioTarget> target) override { m_source->setTarget(std::move(target)); }
    void setInitialSourceTarget(std::shared_ptr<CWAudioTarget> target) override { m_source->setInitialTarget(std::move(target)); }
    bool isSourceStarted() const override { return m_source->isStarted(); }

private:
    std::unique_ptr<CWAudioSource> m_source;
    mutable CWAudioBoardMetadata m_metadata;
    std::shared_ptr<EmptyCabinet> m_cabinet = std::make_shared<EmptyCabinet>();
};

} // namespace

std::shared_ptr<CWAudioBoardInterface> CWMakeApplicationBoard(const std::optional<QVariantMap> &representation)
{
    return std::make_shared<SourceBoard>(representation);
}
