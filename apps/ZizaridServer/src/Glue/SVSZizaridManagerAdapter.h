#pragma once
/// The controller's sender seam on the receiver engine's sender manager and its remote-control
/// client. Each sender the manager browses is one `SVSZizaridClientAdapter`, the same object for
/// as long as the sender is listed or anyone holds it; the one linked answers through the
/// manager's client, the others from their advertisement. The manager's notifications and the
/// linked client's are posted again under the same names and user info, with the adapter and the
/// sender's wrapper as their objects, which is what the controller observes.
///
/// Main thread only.

#include "Glue/SVSZizaridManagerInterface.h"

#include "foundation/NotificationCenter.h"

#include <QHash>

class SVSZizaridManagerAdapter;

/// One browsed sender.
class SVSZizaridClientAdapter final : public SVSZizaridClientInterface
{
public:
    SVSZizaridClientAdapter(SVSZizaridManager &manager, std::shared_ptr<NetService> service);

    QString name() const override;
    /// The advertisement's "instance-identifier".
    QString clientInstanceID() const override;
    bool canReverseConnect() const override;
    bool connectToSpeakerWithIdentifier(const QString &identifier) override;
    bool disconnectSpeakerWithIdentifier(const QString &identifier) override;
    /// The linked sender's metadata from its client; another's from its advertisement.
    SVSSenderMetadata currentMetadata() const override;
    void remoteControlCommand(const QString &command) override;
    bool canRemoteControl() const override;
    bool isUpgradableVersion() const override;
    SVSRemoteSpeakerList remoteSpeakerList() const override;
    void setSpeakerVolume(double volume, const QString &identifier) override;
    std::optional<SVSAudioSourceList> sourceList() const override;
    void selectSource(const SVSAudioSource &source) override;

    const std::shared_ptr<NetService> &netService() const { return m_service; }
    /// The manager's client when this sender is the linked one.
    CWRClient *client() const;

private:
    friend class SVSZizaridManagerAdapter;
    SVSZizaridManager &m_manager;
    /// The latest record the browser gave for this sender.
    std::shared_ptr<NetService> m_service;
};

class SVSZizaridManagerAdapter final : public SVSZizaridManagerInterface
{
public:
    /// The application's shared manager unless another is given.
    explicit SVSZizaridManagerAdapter(SVSZizaridManager &manager = SVSZizaridManager::sharedManager());

    void start() override;
    void stop() override;
    std::shared_ptr<SVSZizaridClientInterface> currentZizarid() const override;
    QList<std::shared_ptr<SVSZizaridClientInterface>> zizaridsIncludingClosed(bool includingClosed) const override;
    std::shared_ptr<SVSZizaridClientInterface> zizaridWithClientInstanceID(const QString &identifier) const override;
    bool selectZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) override;
    std::optional<SVSSenderMetadata>
    metadataForZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) const override;

    SVSZizaridManager &manager() const { return m_manager; }

private:
    /// The one wrapper of the sender (made on first use), given the latest record.
    std::shared_ptr<SVSZizaridClientAdapter> wrapperFor(const std::shared_ptr<NetService> &service) const;
    /// Forgets the wrappers of senders no longer listed that nobody else holds.
    void forgetUnlisted();
    void repost(const Notification &notification, void *object);

    SVSZizaridManager &m_manager;
    mutable QHash<QString, std::shared_ptr<SVSZizaridClientAdapter>> m_wrappers;
    NotificationObserver m_observations;
};
