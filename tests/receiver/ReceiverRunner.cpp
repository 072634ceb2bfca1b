#include "ReceiverRunner.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dezovurodarazar/SVSReceiverRSAKey.h"
#include "dezovurodarazar/SVSTrackInfo.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace receiverrunner {

namespace {
/// How long stopping waits for the sessions to finish stopping (a session gives its sender up to
/// a few seconds to notice the close).
constexpr int kSessionStopLimitMs = 10000;
} // namespace

std::optional<SVSAudioOutputOptions> outputFromText(const QString &text)
{
    const QString kind = text.section(QLatin1Char(':'), 0, 0);
    const QString rest = text.section(QLatin1Char(':'), 1);
    if (kind == QLatin1String("null") && !text.contains(QLatin1Char(':')))
        return SVSAudioOutputOptions::null();
    if (kind == QLatin1String("wav"))
        return SVSAudioOutputOptions::waveFile(rest);
    if (kind == QLatin1String("device"))
        return SVSAudioOutputOptions::device(rest);
    return std::nullopt;
}

std::unique_ptr<ReceiverRunner> ReceiverRunner::start(const ReceiverOptions &options, Error *error)
{
    std::unique_ptr<ReceiverRunner> runner(new ReceiverRunner(options));
    QVariantMap key;
    if (!options.rsaKeyPEM.isEmpty() || !options.rsaKeyFile.isEmpty()) {
        Error keyError;
        key = options.rsaKeyFile.isEmpty() ? SVSRSAKeyDictionaryFromPEM(options.rsaKeyPEM, &keyError)
                                           : SVSRSAKeyDictionaryFromPEMFile(options.rsaKeyFile, &keyError);
        // A receiver told to hold a key must not quietly come up without one.
        if (key.isEmpty()) {
            if (error)
                *error = keyError;
            return nullptr;
        }
    }
    runner->mServer = SVSServer::serverWithDelegate(runner.get());
    SVSServer &server = *runner->mServer;
    // Only ever on loopback: the senders under test are on this machine, and nothing else may
    // reach the receiver.
    server.setBindAddress(FNBindAddress::Loopback);
    server.setUsesSleepManager(false);
    server.setPreferredPort(options.port);
    server.setServiceReloadDelay(options.publishDelay);
    server.setPassword(options.password);
    server.setRSAKey(key);
    if (ErrorOr failed = server.start()) {
        if (error)
            *error = *failed;
        return nullptr;
    }
    return runner;
}

ReceiverRunner::~ReceiverRunner()
{
    stop();
}

void ReceiverRunner::stop()
{
    mObserver.removeAll();
    if (mServer && mServer->isStarted())
        mServer->stop();
    for (const Played &played : mPlayers)
        played.player->stop();
    // Sessions finish stopping on threads of their own and leave the server's list on this one:
    // wait for them, so that none is still stopping when the program that ran it ends.
    if (mServer) {
        QDeadlineTimer deadline(kSessionStopLimitMs);
        while (!mServer->connections().empty() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

QString ReceiverRunner::nameForServer(SVSServer &)
{
    return mOptions.name;
}

SVSMetersBlock ReceiverRunner::metersBlockForServer(SVSServer &)
{
    return {};
}

std::shared_ptr<SVSRTPAudioPacketConsumer> ReceiverRunner::playerForServer(SVSServer &, const SVSMetersBlock &metersBlock)
{
    auto player = SVSRTPAudioPacketPlayer::playerWithOutput(mOptions.output, metersBlock);
    if (player)
        mPlayers.push_back({player, nullptr});
    return player;
}

void ReceiverRunner::serverDidAcceptConnection(SVSServer &, const std::shared_ptr<SVSConnection> &connection)
{
    ++mAccepted;
    // The server asks for the player just before it makes the session.
    if (!mPlayers.empty() && mPlayers.back().session == nullptr)
        mPlayers.back().session = connection.get();
    mSessions.push_back(connection);
    if (onAccept)
        onAccept(connection);
    const SVSConnection *session = connection.get();
    mObserver.observe(SVSConnectionDAAPMetadataDidChangeNotification, session, [this](const Notification &notification) {
        mSeen.tracks.append(notification.userInfo.value(SVSConnectionDAAPMetadataUserInfoKey).value<std::shared_ptr<SVSTrackInfo>>());
    });
    mObserver.observe(SVSConnectionMetadataImageDidChangeNotification, session, [this](const Notification &notification) {
        mSeen.images.append(notification.userInfo.value(SVSConnectionMetadataImageUserInfoKey).value<QImage>());
    });
    mObserver.observe(SVSConnectionPlaybackVolumeDidChangeNotification, session, [this, session](const Notification &) {
        mSeen.playbackVolumes.append(session->playbackVolume());
    });
}

void ReceiverRunner::serverConnectionDidStop(SVSServer &, const std::shared_ptr<SVSConnection> &)
{
}

void ReceiverRunner::serverEncounteredConnectionError(SVSServer &, const Error &error)
{
    mErrors.push_back(error);
}

std::shared_ptr<SVSConnection> ReceiverRunner::streamingSession() const
{
    for (auto it = mSessions.rbegin(); it != mSessions.rend(); ++it)
        if ((*it)->isAudioActive())
            return *it;
    return nullptr;
}

std::shared_ptr<SVSRTPAudioPacketPlayer> ReceiverRunner::playerOf(const SVSConnection *session) const
{
    for (const Played &played : mPlayers)
        if (played.session == session)
            return played.player;
    return nullptr;
}

std::vector<std::shared_ptr<SVSRTPAudioPacketPlayer>> ReceiverRunner::players() const
{
    std::vector<std::shared_ptr<SVSRTPAudioPacketPlayer>> all;
    for (const Played &played : mPlayers)
        all.push_back(played.player);
    return all;
}

std::shared_ptr<SVSRTPAudioPacketPlayer> ReceiverRunner::playingPlayer() const
{
    for (const Played &played : mPlayers)
        if (played.player->framesRendered() > 0 || played.player->isPlaying())
            return played.player;
    return nullptr;
}

} // namespace receiverrunner
