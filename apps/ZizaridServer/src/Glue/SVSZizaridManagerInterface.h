#pragma once
/// What the controller uses of the senders on the network: the sender manager that browses them
/// and keeps the one this receiver is linked to, and each sender's remote-control client (its
/// name, whether it can connect back to this receiver, the speaker requests, the track it plays
/// and its remote-control commands). The controller follows both through their notifications,
/// posted on the main thread with the manager or the client as object.

#include "dezovurodarazar/remote/CWRClient.h"
#include "dezovurodarazar/remote/SVSZizaridManager.h"

#include <QImage>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

// The notification names, user-info keys and the client's error domain and codes are the sender
// manager's and the client's own (their headers above).

/// The track a sender plays, as the receiving application shows it.
struct SVSSenderMetadata
{
    bool isTrackMetadataAvailable = false;
    QString trackTitle;
    QString album;
    QString artist;
    // What the main window shows of the source and the machine.
    QString sourceName;
    QString bundleID;
    QImage albumArt;
    QImage icon;
    QImage machineIconAndScreenshot;
    bool isRemoteControlAvailable = false;

    /// The sender's metadata as the window reads it.
    static SVSSenderMetadata fromMetadata(const SVSMetadata &metadata)
    {
        return {metadata.isTrackMetadataAvailable(), metadata.trackTitle(), metadata.album(), metadata.artist(),
                metadata.sourceName(), metadata.bundleID(), metadata.albumArt(), metadata.icon(),
                metadata.machineIconAndScreenshot(), metadata.isRemoteControlAvailable()};
    }
    /// Nothing said yet: no track, source, images or remote control.
    bool isEmpty() const
    {
        return !isTrackMetadataAvailable && !isRemoteControlAvailable && sourceName.isEmpty() && bundleID.isEmpty()
            && icon.isNull() && machineIconAndScreenshot.isNull();
    }
};

/// One sender's remote-control client.
class SVSZizaridClientInterface
{
public:
    virtual ~SVSZizaridClientInterface() = default;
    virtual QString name() const = 0;
    /// The identifier the sender's sessions carry as their client instance.
    virtual QString clientInstanceID() const = 0;
    /// Whether the sender can be asked to start and stop sending to a receiver.
    virtual bool canReverseConnect() const = 0;
    /// Asks the sender to play to (stop playing to) the speaker; false when the request could not
    /// be made. The outcome of a request that was made comes later (an error notification on
    /// failure).
    virtual bool connectToSpeakerWithIdentifier(const QString &identifier) = 0;
    virtual bool disconnectSpeakerWithIdentifier(const QString &identifier) = 0;
    virtual SVSSenderMetadata currentMetadata() const = 0;
    /// One of the remote-control command names (play/pause, next, previous).
    virtual void remoteControlCommand(const QString &command) = 0;

    // What the main window shows and sets of the linked sender: its speakers and their volume,
    // its sources. A sender that is not linked has none of them.
    virtual bool canRemoteControl() const { return false; }
    /// A sender of the older protocol that lists no speakers and no source pull-down.
    virtual bool isUpgradableVersion() const { return false; }
    virtual SVSRemoteSpeakerList remoteSpeakerList() const { return {}; }
    virtual void setSpeakerVolume(double volume, const QString &identifier) { (void)volume, (void)identifier; }
    virtual std::optional<SVSAudioSourceList> sourceList() const { return std::nullopt; }
    virtual void selectSource(const SVSAudioSource &source) { (void)source; }
};

/// The senders on the network and the one linked.
class SVSZizaridManagerInterface
{
public:
    virtual ~SVSZizaridManagerInterface() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual std::shared_ptr<SVSZizaridClientInterface> currentZizarid() const = 0;
    virtual QList<std::shared_ptr<SVSZizaridClientInterface>> zizaridsIncludingClosed(bool includingClosed) const = 0;
    virtual std::shared_ptr<SVSZizaridClientInterface> zizaridWithClientInstanceID(const QString &identifier) const = 0;
    /// Links the sender (null: none); answers whether it is linked now.
    virtual bool selectZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) = 0;
    /// What a sender (not linked) says it plays in its advertisement; none without one.
    virtual std::optional<SVSSenderMetadata> metadataForZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) const
    {
        (void)zizarid;
        return std::nullopt;
    }
};

/// No senders are browsed: every session is an AirPlay sender's, reached back over DACP.
class SVSNoZizaridManager final : public SVSZizaridManagerInterface
{
public:
    void start() override {}
    void stop() override {}
    std::shared_ptr<SVSZizaridClientInterface> currentZizarid() const override { return nullptr; }
    QList<std::shared_ptr<SVSZizaridClientInterface>> zizaridsIncludingClosed(bool) const override { return {}; }
    std::shared_ptr<SVSZizaridClientInterface> zizaridWithClientInstanceID(const QString &) const override { return nullptr; }
    bool selectZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid) override { return zizarid == nullptr; }
};
