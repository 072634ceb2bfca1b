#pragma once
/// One sender's RTSP connection to the receiver: reads requests on a thread of its own, checks
/// authorisation and session, answers ANNOUNCE, SETUP, RECORD, FLUSH, OPTIONS, GET_PARAMETER,
/// SET_PARAMETER and TEARDOWN, answers the sender's Apple-Challenge, unwraps the audio key of the
/// ANNOUNCE, and hands everything it learns to its owner, the session.

#include "dezovurodarazar/SVSConnectionComponent.h"
#include "dezovurodarazar/SVSRTSPAuthorizer.h"
#include "dezovurodarazar/SVSRTSPReader.h"
#include "dezovurodarazar/SVSRTSPResponse.h"

#include <QImage>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class SVSRTSPClient;
class SVSRTSPConnection;
class SVSTrackInfo;

/// What the RTSP connection asks of and tells its session. Called on the connection's thread.
class SVSRTSPConnectionOwner : public virtual SVSConnectionComponentOwner
{
public:
    /// OPTIONS carrying both headers.
    virtual void rtspConnectionSetActiveRemoteID(SVSRTSPConnection &connection, const QString &activeRemoteID,
                                                 const QString &dacpID) = 0;
    /// SETUP: start the timing connection and point the control connection at the sender.
    virtual bool rtspConnectionSetControlPort(SVSRTSPConnection &connection, int controlPort, int timingPort) = 0;
    virtual void rtspConnectionSetDodovevazuRemotePort(SVSRTSPConnection &connection, int port) = 0;
    /// SETUP: the receiver's audio, control and timing ports.
    virtual bool rtspConnectionGetServerPort(SVSRTSPConnection &connection, int *serverPort, int *controlPort, int *timingPort) = 0;
    virtual void rtspConnectionSetClient(SVSRTSPConnection &connection, const std::shared_ptr<SVSRTSPClient> &client) = 0;
    /// The unwrapped session key and its IV. Never log them.
    virtual void rtspConnectionSetAudioAESKey(SVSRTSPConnection &connection, const QByteArray &key) = 0;
    virtual void rtspConnectionSetAudioAESIV(SVSRTSPConnection &connection, const QByteArray &iv) = 0;
    virtual void rtspConnectionStateDidChange(SVSRTSPConnection &connection, int state) = 0;
    virtual void rtspConnectionSetDAAPTrackInfo(SVSRTSPConnection &connection, const std::shared_ptr<SVSTrackInfo> &trackInfo) = 0;
    /// A null image for "image/none" or an empty body.
    virtual void rtspConnectionSetMetadataImage(SVSRTSPConnection &connection, const QImage &image) = 0;
    virtual void rtspConnectionSetParameter(SVSRTSPConnection &connection, const QString &name, const QString &value) = 0;
    /// A null string when the parameter is unknown.
    virtual QString rtspConnectionValueForParameter(SVSRTSPConnection &connection, const QString &name) = 0;
    virtual void rtspConnectionRequestFlush(SVSRTSPConnection &connection) = 0;
};

class SVSRTSPConnection final : public SVSConnectionComponent
{
public:
    enum State { StateIdle = 0, StateSetUp = 1, StateRecording = 3 };

    /// The methods the receiver serves, for "Public" and "Allow".
    static const QString kSupportedMethods;
    /// The player's latency in frames, 0.25 s at 44100 Hz, told to the sender at RECORD.
    static constexpr int kAudioLatencyFrames = 11025;
    /// How long RECORD waits for the first timing reply.
    static constexpr double kTimingWaitSeconds = 5.0;

    /// Takes the accepted descriptor and the session as owner (not retained; it outlives the
    /// connection).
    SVSRTSPConnection(int descriptor, SVSRTSPConnectionOwner *owner);
    ~SVSRTSPConnection() override;
    SVSRTSPConnection(const SVSRTSPConnection &) = delete;
    SVSRTSPConnection &operator=(const SVSRTSPConnection &) = delete;

    void setPassword(const QString &password) { mAuthorizer.setPassword(password); }
    /// The receiver's key dictionary ("n", "d", "e"); empty: no challenge answer, no unwrapping.
    void setRSAKey(const QVariantMap &key) { mRSAKey = key; }
    /// Where the challenge answer takes this machine's hardware address from (the primary MAC
    /// address unless replaced).
    void setMACAddressSource(std::function<bool(uint8_t bytes[6])> source) { mMACAddressSource = std::move(source); }

    /// Starts the reading thread.
    void run();
    /// After the session's close signaler was signalled: waits for the reading thread, closes
    /// the descriptor, and gives the sender time to notice before the session goes on.
    void stop();

    int fd() const { return mfd; }
    /// Whether an ANNOUNCE or SETUP was accepted on this connection. Any thread.
    bool hasAskedForStream() const { return mAskedForStream.load(); }
    bool isRecording() const;
    int connectionState() const { return mState; }
    void setConnectionState(int state);
    const QString &sessionId() const { return mSessionId; }
    /// {"Session": id}, or empty without a session.
    SVSRTSPResponse::Headers sessionHeaders() const;

    /// Answers one request as the reading thread does (authorisation, session, method, challenge
    /// answer), without writing it.
    SVSRTSPResponseRef _processRequest(const SVSRTSPRequest &request);

    QString componentDescription() const override;

private:
    void _runThread();
    void log(const QString &message);
    /// Whether log lines go anywhere: a request's description holds its whole body (megabytes of
    /// artwork, several times over as text), made only for a log that takes it.
    bool isLogging();
    bool _isRequestAuthorized(const SVSRTSPRequest &request);
    bool _isRequestSessionValid(const SVSRTSPRequest &request);
    SVSRTSPResponseRef _handleMethod(const SVSRTSPRequest &request);
    SVSRTSPResponseRef _handleOptions(const SVSRTSPRequest &request);
    SVSRTSPResponseRef _handleAnnounce(const SVSRTSPRequest &request);
    SVSRTSPResponseRef _handleSetup(const SVSRTSPRequest &request);
    SVSRTSPResponseRef _handleRecord(const SVSRTSPRequest &request);
    SVSRTSPResponseRef _handleSetParameter(const SVSRTSPRequest &request);
    SVSRTSPResponseRef _handleGetParameter(const SVSRTSPRequest &request);
    SVSRTSPResponseRef _notValidInThisState(const SVSRTSPRequest &request);
    bool _extractTransportHeader(const SVSRTSPRequest &request, int *controlPort, int *timingPort);
    void _parseAnnounceRequestForSetup(const SVSRTSPRequest &setup);
    void _checkAnnounceHeaders(const SVSRTSPRequest &announce);
    /// Checks an ANNOUNCE's body before it is kept: SDP text, and a wrapped key that unwraps to
    /// an AES-128 key with a 16-byte IV beside it. Empty when it is good (the key and IV are
    /// then in mAnnouncedAESKey and mAnnouncedAESIV), else why not.
    /// The sender's address as text, for what the user reads in the log.
    QString _peerAddressText() const;
    QString _takeAnnounceBody(const SVSRTSPRequest &announce);
    /// The unwrapped key, or empty (logged) when it does not unwrap.
    QByteArray _unwrapAESKeyString(const QString &value);
    SVSRTSPResponseRef _respondToAppleChallengeRequest(const SVSRTSPRequest &request, const SVSRTSPResponseRef &response);

    SVSRTSPConnectionOwner *mOwner;
    int mfd;
    std::shared_ptr<SVSSocketCloseSignaler> mCloseSignaler;
    SVSRTSPReader mReader;
    SVSRTSPAuthorizer mAuthorizer;
    bool mAuthorized = false;
    std::thread mThread;
    mutable std::mutex mLock; // guards mRecording, which stop() reads from the main thread
    bool mRecording = false;
    /// A refused ANNOUNCE was written to the error log.
    bool mRefusalLogged = false;
    int mState = StateIdle;
    QString mSessionId;
    std::shared_ptr<const SVSRTSPRequest> mAnnounceRequest;
    /// What the kept ANNOUNCE carried, unwrapped; handed to the owner at SETUP.
    QByteArray mAnnouncedAESKey;
    QByteArray mAnnouncedAESIV;
    std::atomic<bool> mAskedForStream{false};
    QVariantMap mRSAKey;
    std::function<bool(uint8_t bytes[6])> mMACAddressSource;
};
