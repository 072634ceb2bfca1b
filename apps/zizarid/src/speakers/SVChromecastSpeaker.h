#pragma once
/// A Google Cast device as a speaker (type 5): while connected it plays through a Cast node that
/// the device-speaker manager hangs on the source's graph. The speaker gives the node the record,
/// the badge, the volume, the mute state, the sync offset and the track information, and words the
/// node's errors for the user. Main thread, the node's delegate call included.

#include "Cast/CXCastvaleNode.h"
#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/NotificationCenter.h"
#include "speakers/ASDSpeakerCabinet.h"
#include "speakers/CWSpeaker.h"
#include "speakers/SVDeviceSpeakerManager.h"

#include <QString>
#include <QVariantMap>

#include <memory>

class SVChromecastSpeaker : public CWSpeaker,
                            public ASDChromecastSpeakerRecord,
                            public SVCastNodeSpeaker,
                            public CXCastvaleNodeDelegate
{
public:
    /// A null record is a programming error.
    SVChromecastSpeaker(ASDNetServiceRef service, std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider);
    ~SVChromecastSpeaker() override;

    QStringList surveyDeviceTags() const override;
    void connect() override;
    void disconnect() override;
    QIcon icon() const override;
    QString longIdentifier() const override;
    QString name() const override;
    void noteVolumeChanged() override;
    /// Cast errors the user can act on get their own title and text; others pass unchanged.
    void reportErrorToDelegate(const Error &error) override;
    void setSyncOffset(float syncOffset) override;
    unsigned speakerType() const override { return CWSpeakerTypeChromecast; }
    void willTerminate() override;

    // ASDChromecastSpeakerRecord
    ASDNetServiceRef netService() const override { return _service; }
    void setNetService(const ASDNetServiceRef &service) override;
    bool isBonjourZombie() const override { return _isBonjourZombie; }
    void setBonjourZombie(bool zombie) override { _isBonjourZombie = zombie; }

    // SVCastNodeSpeaker
    std::shared_ptr<LMInOutAudioNode> castvaleNode() const override { return _castvaleNode; }

    // CXCastvaleNodeDelegate
    void castvaleNode(CXCastvaleNode *node, bool displaySupported) override;

    /// The badge and metadata given to the node (for tests).
    QVariantMap badge() const;
    QVariantMap metadata() const;
    /// The wording of a Cast error (an unchanged error when it has none).
    Error wordedError(const Error &error);
    QString model() const { return _model; }

private:
    void audioNodeDidStop(const Notification &notification);
    void metadataProviderDidUpdate(const Notification &notification);

    bool _isBonjourZombie = false;
    std::shared_ptr<CXCastvaleNode> _castvaleNode;
    std::shared_ptr<CWSpeakerMetadataProvider> _metadataProvider;
    QString _model;
    QString _name;
    ASDNetServiceRef _service;
    NotificationObserver m_nodeObserver;
    NotificationObserver m_providerObserver;
};
