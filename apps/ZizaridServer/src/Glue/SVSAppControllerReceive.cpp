// The receiving application's controller while the server runs: the receive state, the sender
// choice, metadata, volume and mute, and the playback device.

#include "Glue/SVSAppController.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dezovurodarazar/SVSTrackInfo.h"
#include "dorovirivev/DodovevazuVocabulary.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "foundation/Assert.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNErrorWindow.h"
#include "zirorez/aumeter.h"

#include <QCoreApplication>
#include <QImage>
#include <QTimer>

#include <algorithm>

namespace {

// Remote-control command names (shared with the sending application's remote control).

QString trAppController(const char *text)
{
    return QCoreApplication::translate("SVSAppController", text);
}

QVariantMap infoFromTrack(const QString &title, const QString &album, const QString &artist)
{
    QVariantMap info;
    if (!title.isEmpty())
        info.insert(QStringLiteral("title"), title);
    if (!album.isEmpty())
        info.insert(QStringLiteral("album"), album);
    if (!artist.isEmpty())
        info.insert(QStringLiteral("artist"), artist);
    return info;
}

} // namespace

QString SVSConnectionStatisticsText(uint64_t received, uint64_t lost)
{
    const uint64_t total = received + lost;
    // Before the first packet nothing was lost: 0.0 %, not a division by zero.
    const double rate = total == 0 ? 0.0 : double(lost) / double(total) * 100.0;
    return QString::asprintf("%llu total audio packets, %llu lost, loss rate %.1f%%", (unsigned long long)total,
                             (unsigned long long)lost, rate);
}

QString SVSAppController::connectionStatisticsText() const
{
    if (!mCurrentConnection)
        return trAppController("No connection present");
    return SVSConnectionStatisticsText(mCurrentConnection->audioPacketsReceived(), mCurrentConnection->audioPacketsLost());
}

// ---- Receive state ----

void SVSAppController::stopAfterDelay()
{
    mStopTimer->start();
}

void SVSAppController::cancelStopAfterDelay()
{
    mStopTimer->stop();
}

void SVSAppController::_stopCurrentConnectionNow()
{
    cancelStopAfterDelay();
    if (mCurrentConnection)
        mCurrentConnection->stop();
}

void SVSAppController::receiveButtonAction()
{
    const auto zizarid = mZizaridManager->currentZizarid();
    if (_state == StateRequested || _state == StateReceiving) {
        _state = StateStopping;
        if (zizarid) {
            if (zizarid->canReverseConnect() && zizarid->disconnectSpeakerWithIdentifier(mServer->longIdentifier()))
                stopAfterDelay();
            else
                _stopCurrentConnectionNow();
        } else if (hasDACPConnection()) {
            mDACPManager->sendCommand(SVSDACPCommandStop);
            stopAfterDelay();
        } else {
            _stopCurrentConnectionNow();
        }
    } else if (_state == StateIdle) {
        _state = StateRequested;
        if (zizarid) {
            if (!zizarid->connectToSpeakerWithIdentifier(mServer->longIdentifier())) {
                _state = StateIdle;
                FNErrorWindow::registerAlertWithMessage(trAppController("Cannot Receive"),
                                                        trAppController("There was a problem receving audio from Zizarid.\n\nPlease "
                                                           "check whether you can connect directly from Zizarid."));
            }
        } else {
            mDACPManager->sendCommand(SVSDACPCommandPlayPause);
        }
    }
    mUserInterface->updateInterface();
}

SVSAppController::MenuItemState SVSAppController::receiveMenuItemState() const
{
    MenuItemState item;
    item.title = _state == StateIdle ? trAppController("Receive Audio") : trAppController("Stop Audio");
    if (_state == StateStopping)
        return item;
    if (const auto zizarid = mZizaridManager->currentZizarid())
        item.enabled = zizarid->canReverseConnect();
    else
        item.enabled = mCurrentConnection != nullptr || hasDACPConnection();
    return item;
}

void SVSAppController::linkZizarid(const std::shared_ptr<SVSZizaridClientInterface> &zizarid)
{
    if (!zizarid)
        return;
    if (_state == StateRequested || _state == StateReceiving)
        receiveButtonAction();
    selectZizaridAndRemember(zizarid);
    mUserInterface->updateInterface();
}

void SVSAppController::remoteControlCommand(const QString &command)
{
    if (const auto zizarid = mZizaridManager->currentZizarid()) {
        zizarid->remoteControlCommand(command);
        return;
    }
    int dacpCommand = 0;
    if (command == SVDodovevazuPlayPause)
        dacpCommand = SVSDACPCommandPlayPause;
    else if (command == SVDodovevazuNextTrack)
        dacpCommand = SVSDACPCommandNextItem;
    else if (command == SVDodovevazuPreviousTrack)
        dacpCommand = SVSDACPCommandPreviousItem;
    FN_ASSERT(dacpCommand != 0, "Unknown remote-control command");
    if (hasDACPConnection())
        mDACPManager->sendCommand(dacpCommand);
}

// ---- Session events ----

QString SVSAppController::nameForServer(SVSServer &)
{
    return mPreferences->serverName();
}

SVSMetersBlock SVSAppController::metersBlockForServer(SVSServer &)
{
    aumeter *meter = _meter;
    if (!meter)
        return {};
    return [meter](const float *interleaved, uint32_t frames) {
        // The meter takes the channels apart; a small stack buffer at a time keeps the render
        // thread free of allocation.
        constexpr uint32_t kChunk = 256;
        float left[kChunk], right[kChunk];
        while (frames > 0) {
            const uint32_t n = std::min(frames, kChunk);
            for (uint32_t i = 0; i < n; ++i) {
                left[i] = interleaved[2 * i];
                right[i] = interleaved[2 * i + 1];
            }
            aumeter_process_ni2ch(meter, left, right, n, SVSRTPAudioPacketPlayer::kTimestampsPerSec);
            interleaved += 2 * n;
            frames -= n;
        }
    };
}

std::shared_ptr<SVSRTPAudioPacketConsumer> SVSAppController::playerForServer(SVSServer &, const SVSMetersBlock &metersBlock)
{
    SVSAudioOutputOptions output = mEnvironment.output;
    // A session starts on the chosen device, so that its first frames do not sound elsewhere.
    // (the default by its name too: the session is moved by name when the default changes).
    if (output.kind == SVSAudioOutputOptions::Kind::Device && output.deviceUID.isEmpty()) {
        LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
        auto device = center.deviceWithArchive(mPreferences->playbackDeviceArchive());
        if (!device)
            device = center.defaultOutputDevice();
        if (device)
            output.deviceUID = device->deviceUID();
    }
    return SVSRTPAudioPacketPlayer::playerWithOutput(output, metersBlock);
}

void SVSAppController::serverDidAcceptConnection(SVSServer &, const std::shared_ptr<SVSConnection> &connection)
{
    std::weak_ptr<SVSConnection> weak = connection;
    NotificationCenter::defaultCenter().addObserver(&mReadyObservers, SVSConnectionIsReadyNotification, connection.get(),
                                                    [this, weak](const Notification &) {
                                                        if (const auto ready = weak.lock())
                                                            _connectionIsReady(ready);
                                                    });
}

void SVSAppController::_connectionIsReady(const std::shared_ptr<SVSConnection> &connection)
{
    FN_ASSERT(!mCurrentConnection, "Observing for ready connection when there is already a connection");
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.removeObserver(&mReadyObservers, SVSConnectionIsReadyNotification, connection.get());
    mCurrentConnection = connection;
    mUserInterface->enableSpeakerEditing(false);
    center.addObserver(&mSessionObservers, SVSConnectionDAAPMetadataDidChangeNotification, connection.get(),
                       [this](const Notification &notification) {
                           if (showsLinkedSenderTrack())
                               return;
                           const auto track = notification.userInfo.value(SVSConnectionDAAPMetadataUserInfoKey)
                                                  .value<std::shared_ptr<SVSTrackInfo>>();
                           QVariantMap info;
                           if (track) {
                               mUserInterface->setTrackInfo(track);
                               info = infoFromTrack(track->title(), track->album(), track->artist());
                           }
                           postDistributedNotificationForZiriruve(info);
                       });
    center.addObserver(&mSessionObservers, SVSConnectionMetadataImageDidChangeNotification, connection.get(),
                       [this](const Notification &notification) {
                           if (showsLinkedSenderTrack())
                               return;
                           mUserInterface->setArtwork(notification.userInfo.value(SVSConnectionMetadataImageUserInfoKey).value<QImage>());
                           artworkMayHaveChanged();
                       });
    center.addObserver(&mSessionObservers, SVSConnectionPeerNameDidChangeNotification, connection.get(),
                       [this](const Notification &) {
                           mUserInterface->connectionPeerNameDidChange();
                           mUserInterface->updateStatus();
                       });
    if (_state == StateStopping)
        cancelStopAfterDelay();
    _state = StateReceiving;
    connection->setMonitorVolume(_isMuted ? 0.0f : mPreferences->playbackVolume());
    _playbackDeviceChanged();
    center.addObserver(&mDeviceObservers, SVSPreferencesPlaybackDeviceUUIDDidChangeNotification, mPreferences,
                       [this](const Notification &) { _playbackDeviceChanged(); });

    if (const auto zizarid = mZizaridManager->zizaridWithClientInstanceID(connection->clientInstanceID())) {
        selectZizaridAndRemember(zizarid);
    } else {
        if (mZizaridManager->currentZizarid())
            mZizaridManager->selectZizarid(nullptr);
        // What was shown belonged to the sender linked before (or to no one): this session's
        // own track replaces it.
        resetCurrentZizarid();
        mDACPManager->loadDACPForConnection(connection);
    }
    mUserInterface->updateInterface();
    mUserInterface->updateStatus();
}

void SVSAppController::serverConnectionDidStop(SVSServer &, const std::shared_ptr<SVSConnection> &connection)
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    // A session that never became ready leaves nothing behind.
    center.removeObserver(&mReadyObservers, SVSConnectionIsReadyNotification, connection.get());
    if (connection != mCurrentConnection)
        return;
    center.removeObserver(&mSessionObservers);
    center.removeObserver(&mDeviceObservers);
    const bool showedSessionTrack = !showsLinkedSenderTrack();
    mCurrentConnection.reset();
    if (_dataSourceListener) {
        _dataSourceListener->stopListening();
        _dataSourceListener.reset();
    }
    cancelStopAfterDelay();
    _state = StateIdle;
    if (!mZizaridManager->currentZizarid() && !hasDACPConnection()) {
        clearMetadata();
        reselectZizarid();
    } else if (mZizaridManager->currentZizarid() && showedSessionTrack) {
        // Linked while another sender's session played: its own track shows from now on.
        showCurrentTrack();
    }
    mUserInterface->updateInterface();
    mUserInterface->updateStatus();
    mUserInterface->enableSpeakerEditing(true);
}

void SVSAppController::serverEncounteredConnectionError(SVSServer &, const Error &error)
{
    // Any sender on the network can cause this as often as it likes: one window at a time.
    FNErrorWindow::registerAlertWithMessage(trAppController("A connection error occurred"), error.localizedDescription(),
                                            FNErrorWindowOptionOnePerKind);
}

void SVSAppController::serverWillSleep(SVSServer &)
{
    mZizaridManager->stop();
    mDACPManager->stop();
    resetCurrentZizarid();
}

void SVSAppController::serverDidWake(SVSServer &)
{
    mUserInterface->updateInterface();
    mZizaridManager->start();
    mDACPManager->start();
}

// ---- Sender choice ----

void SVSAppController::reselectZizarid(bool retryClosed)
{
    // The first sender listed (closed ones too, when asked) that `matches`; selected and remembered.
    const auto selectFirst = [this](bool includingClosed, const auto &matches) {
        for (const auto &zizarid : mZizaridManager->zizaridsIncludingClosed(includingClosed)) {
            if (matches(*zizarid)) {
                selectZizaridAndRemember(zizarid);
                return true;
            }
        }
        return false;
    };
    // A sender that starts again while its old record still holds its name publishes under
    // another one ("Name (2)"): what it advertises as its instance identifier stays. The old
    // record carries the same identifier until it goes, but its connection fails at once, and a
    // closed sender is not taken by the identifier.
    const QString instance = mPreferences->lastSelectedZizaridInstance();
    if (!instance.isEmpty() && selectFirst(false, [&](const auto &zizarid) { return zizarid.clientInstanceID() == instance; }))
        return;
    const QString remembered = mPreferences->lastSelectedZizarid();
    if (!remembered.isEmpty()) {
        selectFirst(retryClosed, [&](const auto &zizarid) { return zizarid.name() == remembered; });
        return;
    }
    if (mZizaridManager->zizaridsIncludingClosed(false).size() == 1)
        mSelectTimer->start();
}

void SVSAppController::selectZizaridAfterDelay()
{
    mSelectTimer->stop();
    if (mCurrentConnection || hasDACPConnection() || mZizaridManager->currentZizarid())
        return;
    const auto zizarids = mZizaridManager->zizaridsIncludingClosed(false);
    if (zizarids.size() == 1)
        selectZizaridAndRemember(zizarids.front());
}

void SVSAppController::selectZizaridAndRemember(const std::shared_ptr<SVSZizaridClientInterface> &zizarid)
{
    mSelectTimer->stop();
    mDACPManager->loadDACPForConnection(nullptr);
    if (mZizaridManager->selectZizarid(zizarid) && zizarid)
        mPreferences->setLastSelectedZizarid(zizarid->name());
    resetCurrentZizarid();
}

void SVSAppController::resetCurrentZizarid()
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.removeObserver(&mZizaridObservers);
    mObservedZizarid = mZizaridManager->currentZizarid();
    if (mObservedZizarid || mCurrentConnection || !hasDACPConnection())
        showCurrentTrack();
    if (const auto zizarid = mObservedZizarid) {
        const void *object = zizarid.get();
        center.addObserver(&mZizaridObservers, CWRClientDidChangeNotification, object, [this](const Notification &) {
            // The sender answered: it is the one to know again. (A record it left behind takes
            // the name but never gets this far, so it does not overwrite what is remembered.)
            if (mObservedZizarid && !mObservedZizarid->clientInstanceID().isEmpty())
                mPreferences->setLastSelectedZizaridInstance(mObservedZizarid->clientInstanceID());
            mUserInterface->updateInterface();
        });
        center.addObserver(&mZizaridObservers, CWRMetadataDidChangeNotification, object, [this](const Notification &) {
            if (!mObservedZizarid)
                return;
            // What the sender plays elsewhere is not what another sender's session plays here.
            if (showsLinkedSenderTrack()) {
                const SVSSenderMetadata current = mObservedZizarid->currentMetadata();
                mUserInterface->updateZizaridMetadata(current);
                postDistributedNotificationForZiriruveFromMetadata(current);
            }
            mUserInterface->updateInterface();
        });
        center.addObserver(&mZizaridObservers, CWRSpeakersDidChangeNotification, object, [this](const Notification &) {
            if (!mSpeakersTimer->isActive())
                mSpeakersTimer->start();
        });
        center.addObserver(&mZizaridObservers, CWRClientErrorNotification, object,
                           [this](const Notification &n) { zizaridDidError(n); });
    }
}

bool SVSAppController::showsLinkedSenderTrack() const
{
    const auto zizarid = mZizaridManager->currentZizarid();
    if (!zizarid)
        return false;
    if (!mCurrentConnection)
        return true;
    // The session is the linked sender's when its ANNOUNCE names the instance the sender
    // advertises (the same test that links a session's sender). Senders that name none, as
    // PulseAudio's and PipeWire's RAOP sinks, are never the linked one.
    const QString instance = mCurrentConnection->clientInstanceID();
    return !instance.isEmpty() && instance == zizarid->clientInstanceID();
}

void SVSAppController::showCurrentTrack()
{
    if (const auto zizarid = linkedSenderShown()) {
        const SVSSenderMetadata metadata = zizarid->currentMetadata();
        mUserInterface->updateZizaridMetadata(metadata);
        postDistributedNotificationForZiriruveFromMetadata(metadata);
    } else if (mCurrentConnection) {
        // The session's own track as its sender described it, or nothing.
        const auto track = mCurrentConnection->daapTrackInfo();
        mUserInterface->setTrackInfo(track);
        mUserInterface->setArtwork(mCurrentConnection->daapTrackArt());
        postDistributedNotificationForZiriruve(track ? infoFromTrack(track->title(), track->album(), track->artist()) : QVariantMap());
    } else {
        clearMetadata();
    }
}

void SVSAppController::zizaridsDidChange()
{
    if (mCurrentConnection) {
        if (!mZizaridManager->currentZizarid()) {
            if (const auto zizarid = mZizaridManager->zizaridWithClientInstanceID(mCurrentConnection->clientInstanceID()))
                selectZizaridAndRemember(zizarid);
        }
    } else if (!hasDACPConnection() && !mZizaridManager->currentZizarid()) {
        reselectZizarid();
    }
    mUserInterface->updateInterface();
}

void SVSAppController::currentZizaridDidClose(const Notification &notification)
{
    const QVariant error = notification.userInfo.value(SVSZizaridManagerErrorUserInfoKey);
    FN_DEBUG_LOG(FNApplicationChannel, "currentZizaridDidClose: %s",
                 qUtf8Printable(error.isValid() ? error.value<Error>().debugDescription() : QStringLiteral("(null)")));
    if (_state == StateStopping)
        _stopCurrentConnectionNow();
    else if (_state == StateRequested)
        _state = StateIdle;
    resetCurrentZizarid();
    // The sender may be listed again already, under another record (it started again while its
    // old one lingered): that one is linked now, as nothing else would ask again. The one that
    // just closed is tried again when the network says something new about it, or once the
    // manager's back-off for it has passed.
    if (!mCurrentConnection && !hasDACPConnection() && !mZizaridManager->currentZizarid()) {
        reselectZizarid(false);
        // A sender that never finished introducing itself was given up on: the next one listed is
        // tried rather than nothing until it answers (it stays the one remembered).
        const Error closeError = error.value<Error>();
        if (!mZizaridManager->currentZizarid() && !mSelectTimer->isActive() && closeError.domain() == CWRClientErrorDomain
            && closeError.code() == CWRClientIntroductionTimedOutError)
            linkFirstOpenZizarid();
    }
    mUserInterface->updateInterface();
}

bool SVSAppController::linkFirstOpenZizarid()
{
    const auto zizarids = mZizaridManager->zizaridsIncludingClosed(false);
    if (zizarids.isEmpty())
        return false;
    mDACPManager->loadDACPForConnection(nullptr);
    const bool linked = mZizaridManager->selectZizarid(zizarids.front());
    resetCurrentZizarid();
    return linked;
}

void SVSAppController::dacpDidChange()
{
    if (!hasDACPConnection() && !mZizaridManager->currentZizarid()) {
        if (!mCurrentConnection) {
            clearMetadata();
            reselectZizarid();
        }
        if (_state == StateStopping)
            _stopCurrentConnectionNow();
        else if (_state == StateRequested)
            _state = StateIdle;
    }
    mUserInterface->updateInterface();
}

void SVSAppController::zizaridDidError(const Notification &notification)
{
    const Error error = notification.userInfo.value(CWRClientErrorUserInfoKey).value<Error>();
    const QString identifier = notification.userInfo.value(CWRClientLongIdentifierUserInfoKey).toString();
    if (error.domain() == CWRClientErrorDomain && mServer && identifier == mServer->longIdentifier()) {
        if (error.code() == CWRClientDisconnectFromSpeakerError && _state == StateStopping) {
            _stopCurrentConnectionNow();
        } else if (error.code() == CWRClientConnectToSpeakerError && _state == StateRequested) {
            _state = StateIdle;
            mUserInterface->updateInterface();
        }
    }
    // A sender decides how many of these come (each request it leaves unanswered is one): one
    // window of a kind at a time, the rest counted in the log.
    FNErrorWindow::registerError(error, FNErrorWindowOptionOnePerKind, {});
}

// ---- Metadata ----

void SVSAppController::postDistributedNotificationForZiriruve(const QVariantMap &info)
{
    mLastNowPlaying = info;
    artworkMayHaveChanged();
    mEnvironment.postDistributedNotification(kNowPlayingNotification, info);
}

void SVSAppController::postDistributedNotificationForZiriruveFromMetadata(const SVSSenderMetadata &metadata)
{
    postDistributedNotificationForZiriruve(metadata.isTrackMetadataAvailable
                                               ? infoFromTrack(metadata.trackTitle, metadata.album, metadata.artist)
                                               : QVariantMap());
}

void SVSAppController::clearMetadata()
{
    mUserInterface->clearMetadata();
    postDistributedNotificationForZiriruve({});
}

// ---- Volume and mute ----

void SVSAppController::setVolume(float volume)
{
    mPreferences->setPlaybackVolume(volume);
    if (!_isMuted && mCurrentConnection)
        mCurrentConnection->setMonitorVolume(mPreferences->playbackVolume());
}

void SVSAppController::volumeDown()
{
    const float volume = mPreferences->playbackVolume();
    if (volume <= 0.0f)
        return;
    setVolume(std::max(0.0f, volume - 0.05f));
    mUserInterface->updateVolume();
}

void SVSAppController::volumeUp()
{
    const float volume = mPreferences->playbackVolume();
    if (volume >= 1.0f)
        return;
    setVolume(std::min(1.0f, volume + 0.05f));
    mUserInterface->updateVolume();
}

void SVSAppController::mute()
{
    _isMuted = !_isMuted;
    if (mCurrentConnection)
        mCurrentConnection->setMonitorVolume(_isMuted ? 0.0f : mPreferences->playbackVolume());
    mUserInterface->setMuted(_isMuted);
}

// ---- Meters ----

void SVSAppController::getPeakLeft(float *left, float *right) const
{
    if (_meter)
        aumeter_get_peak_metered(_meter, left, right);
}

void SVSAppController::getRMSLeft(float *left, float *right) const
{
    if (_meter)
        aumeter_get_rms_metered(_meter, left, right);
}

void SVSAppController::getRMSDecibelsLeft(float *left, float *right) const
{
    if (_meter)
        aumeter_get_rms_decibels(_meter, left, right);
}

void SVSAppController::getClipLeft(float *left, float *right) const
{
    if (_meter)
        aumeter_get_clip(_meter, left, right);
}

// ---- Playback device ----

void SVSAppController::_playbackDeviceChanged()
{
    NotificationCenter &center = NotificationCenter::defaultCenter();
    center.removeObserver(&mDeviceObservers, LMKAudioDeviceConnectedDidChangeNotification, nullptr);
    center.removeObserver(&mDeviceObservers, LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification, nullptr);
    LMKAudioDeviceCenter &deviceCenter = LMKAudioDeviceCenter::sharedCenter();
    const QVariant archive = mPreferences->playbackDeviceArchive();
    // The device object stays the same for the life of the process, connected or not: look it up
    // among all the centre knows, so that a device that is gone now can be followed back.
    std::shared_ptr<LMKAudioDevice> device = archive.isValid() ? deviceCenter.deviceWithArchive(archive) : nullptr;
    if (!device && archive.isValid()) {
        // Chosen but not connected now: the default plays until it comes back.
        const QString uid = archive.toMap().value(QStringLiteral("uid")).toString();
        FN_DEBUG_LOG(FNApplicationChannel, "The playback device %s is not connected", qUtf8Printable(uid));
    }
    if (device) {
        center.addObserver(&mDeviceObservers, LMKAudioDeviceConnectedDidChangeNotification, device.get(),
                           [this](const Notification &) { deviceConnectedDidChange(); });
    }
    // The default is followed too: a session on a device that went away plays on the default,
    // which may change meanwhile.
    center.addObserver(&mDeviceObservers, LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification, &deviceCenter,
                       [this](const Notification &) {
                           if (!_device || !_device->isConnected())
                               setAudioDevice(_device);
                       });
    setAudioDevice(device);
}

void SVSAppController::setAudioDevice(const std::shared_ptr<LMKAudioDevice> &device)
{
    _device = device;
    if (_dataSourceListener) {
        _dataSourceListener->stopListening();
        _dataSourceListener.reset();
    }
    const auto playing = device && device->isConnected() ? device : LMKAudioDeviceCenter::sharedCenter().defaultOutputDevice();
    if (playing) {
        _dataSourceListener = std::make_unique<LMKAudioPropertyListener>(playing, LMKAudioPropertyDataSource);
        _dataSourceListener->startListeningWithDelegate(this);
    }
    _resetPlaybackDevice(playing);
}

void SVSAppController::_resetPlaybackDevice(const std::shared_ptr<LMKAudioDevice> &device)
{
    if (!mCurrentConnection || mEnvironment.output.kind != SVSAudioOutputOptions::Kind::Device)
        return;
    mCurrentConnection->setPlaybackDevice(device ? device->deviceID() : LMKAudioDeviceDefaultOutputDeviceID);
}

void SVSAppController::audioPropertyListenerCallback(LMKAudioPropertyListener *)
{
    // Another port of the same device: what was queued for the old one would sound late.
    if (mCurrentConnection)
        mCurrentConnection->flushAudio();
}

void SVSAppController::deviceConnectedDidChange()
{
    if (!_device)
        return;
    if (_device->isConnected()) {
        setAudioDevice(_device);
        return;
    }
    setAudioDevice(_device); // plays on the default while the device is gone
    FNErrorWindow::registerAlertWithMessage(
        trAppController("%1 Playback Device Disconnected").arg(SVSPreferences::kBundleName),
        trAppController("The \"%1\" audio device is not connected to this computer.\n\nReconnect the device, or switch to a "
                        "different device for local audio playback in the %2 Settings window.")
            .arg(_device->shortName(), SVSPreferences::kBundleName));
}
