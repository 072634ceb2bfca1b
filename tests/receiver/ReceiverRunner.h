#pragma once
/// A small receiver made of the receiver engine, for the end-to-end tests and for trying senders
/// by hand: the server with a name, an optional password and RSA key, advertised over DNS-SD as
/// the engine advertises itself, each session's audio played by a packet player on one output
/// (a sound-server sink, a WAV file, or nothing). It stands where the receiving application's
/// controller will: it is the server's delegate, and it keeps what the sessions told their owner
/// (track information, artwork, the sender's volume) for a test to look at. Main thread.

#include "dezovurodarazar/SVSAudioOutputOptions.h"
#include "dezovurodarazar/SVSServer.h"
#include "foundation/Error.h"
#include "foundation/NotificationCenter.h"

#include <QImage>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class SVSConnection;
class SVSRTPAudioPacketPlayer;
class SVSTrackInfo;

namespace receiverrunner {

struct ReceiverOptions
{
    QString name = QStringLiteral("Zizarid Test Receiver");
    /// Empty: no password.
    QString password;
    /// The receiver's RSA private key as PEM text (tests) or as a file of mode 0600 (by hand);
    /// neither: no challenge answer and only unencrypted streams.
    QByteArray rsaKeyPEM;
    QString rsaKeyFile;
    SVSAudioOutputOptions output = SVSAudioOutputOptions::null();
    /// The first port tried; the next free one is taken when it is busy.
    int port = SVSServer::kPreferredPort;
    /// Seconds before the service is published.
    double publishDelay = 0.2;
};

/// An output written as on the command line: "null", "wav:PATH" (PATH may be empty: kept in
/// memory), "device" (the default output) or "device:SINK". None for anything else.
std::optional<SVSAudioOutputOptions> outputFromText(const QString &text);

class ReceiverRunner final : public SVSServerDelegate
{
public:
    /// What the sessions told their owner, in order.
    struct Seen
    {
        QList<std::shared_ptr<SVSTrackInfo>> tracks;
        QList<QImage> images;
        QList<float> playbackVolumes;
    };

    /// A started receiver, or none with `*error` set (a key that cannot be read, no listener).
    static std::unique_ptr<ReceiverRunner> start(const ReceiverOptions &options, Error *error = nullptr);
    ~ReceiverRunner() override;
    ReceiverRunner(const ReceiverRunner &) = delete;
    ReceiverRunner &operator=(const ReceiverRunner &) = delete;

    SVSServer &server() const { return *mServer; }
    int port() const { return mServer->port(); }
    /// The name the service is published under now; empty until it is.
    QString publishedName() const { return mServer->publishedName(); }
    /// The name the service is meant to be published under ("MAC@name").
    QString serviceName() const { return mServer->longIdentifier(); }

    /// The session that plays audio now (the newest one whose audio is active), or null.
    std::shared_ptr<SVSConnection> streamingSession() const;
    /// The player of a session of this receiver, or null.
    std::shared_ptr<SVSRTPAudioPacketPlayer> playerOf(const SVSConnection *session) const;
    /// Every player made so far, in order (a sender's probe sessions get one too).
    std::vector<std::shared_ptr<SVSRTPAudioPacketPlayer>> players() const;
    /// The first player that started playing, or null.
    std::shared_ptr<SVSRTPAudioPacketPlayer> playingPlayer() const;

    const Seen &seen() const { return mSeen; }
    int sessionsAccepted() const { return mAccepted; }
    const std::vector<Error> &errors() const { return mErrors; }

    /// Withdraws the service and ends every session.
    void stop();

    /// Called on the main thread for each session as it is admitted, before it runs: before
    /// its sender can have sent anything on its RTP ports.
    std::function<void(const std::shared_ptr<SVSConnection> &)> onAccept;

    // SVSServerDelegate
    QString nameForServer(SVSServer &server) override;
    SVSMetersBlock metersBlockForServer(SVSServer &server) override;
    std::shared_ptr<SVSRTPAudioPacketConsumer> playerForServer(SVSServer &server, const SVSMetersBlock &metersBlock) override;
    void serverDidAcceptConnection(SVSServer &server, const std::shared_ptr<SVSConnection> &connection) override;
    void serverConnectionDidStop(SVSServer &server, const std::shared_ptr<SVSConnection> &connection) override;
    void serverEncounteredConnectionError(SVSServer &server, const Error &error) override;

private:
    explicit ReceiverRunner(const ReceiverOptions &options) : mOptions(options) {}

    ReceiverOptions mOptions;
    std::shared_ptr<SVSServer> mServer;
    NotificationObserver mObserver;
    /// Players in the order they were made, and the session each went to (filled on accept).
    struct Played
    {
        std::shared_ptr<SVSRTPAudioPacketPlayer> player;
        const SVSConnection *session = nullptr;
    };
    std::vector<Played> mPlayers;
    std::vector<std::shared_ptr<SVSConnection>> mSessions;
    Seen mSeen;
    int mAccepted = 0;
    std::vector<Error> mErrors;
};

} // namespace receiverrunner
