#pragma once
/// The speaker for one AirPlay receiver (AirPlay 1, AirPlay 2 or the system's own receiving
/// application) found through DNS-SD: speaker type 3.
///
/// Switching it on checks its records, asks for a password where one is needed, and runs the
/// connect chain on its command thread: the RTSP session (OPTIONS, ANNOUNCE, SETUP, RECORD, or the
/// pairing paths), then the RTP connection. Once connected it joins the audio fan-out and sends
/// each packet batch to the receiver, keeps the receiver's volume in step with its own, sends
/// track metadata and artwork, and polls the session. Switching it off tears all of that down.
/// States: idle 0xDEAD -> connecting 0xFACE -> connected 0xCAFE -> disconnecting 0xBEEF -> idle.
///
/// Main thread, except where an operation says otherwise: the RTSP requests run on the command
/// thread, packets arrive on the fan-out's queue, resend requests on the control listener's
/// thread. Make it with `speakerWithNetServices` (it lives in a shared pointer). Its records change
/// (`setNetServices`, `reloadNetService`) only while it is idle: the chain reads them on the
/// command thread.

#include "engine/CWCommandThread.h"
#include "engine/CWRTPConnection.h"
#include "engine/CWRTSPConnection.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRemoteSpeakerRecord.h"
#include "engine/CWSocketAddress.h"
#include "engine/CWSpeakerAudioProcessorProtocol.h"
#include "engine/CWSpeakerMetadataProvider.h"
#include "foundation/NotificationCenter.h"
#include "foundation/Timer.h"
#include "speakers/CWSpeaker.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class CWRemoteSpeaker;
class SVPasswordWindowController;

/// What the speaker asks of the cabinet that made it (its RTSP delegate).
class CWRemoteSpeakerRTSPDelegate
{
public:
    virtual ~CWRemoteSpeakerRTSPDelegate() = default;
    /// The identifier under which DACP requests from the receiver find this application.
    virtual QString speakerRequestsDACPIdentifier(CWRemoteSpeaker &speaker) = 0;
    virtual QString speakerRequestsInstanceIdentifier(CWRemoteSpeaker &speaker) = 0;
    /// The remote-control server's port; 0 or less for none.
    virtual int32_t speakerDodovevazuRemotePortNumber(CWRemoteSpeaker &speaker) = 0;
};

/// Kinds of `speakerRequestsAuthorization`.
enum : int {
    CWRemoteSpeakerAuthorizationPassword = 1,
    CWRemoteSpeakerAuthorizationPasscode = 2,
};

/// The PNG that receivers show as artwork: the image drawn into a 512 x 512 square at scale 1,
/// without a colour profile. Empty when the image is null or cannot be encoded.
QByteArray CWRemoteSpeakerArtworkPNGData(const QImage &image);

class CWRemoteSpeaker final : public CWSpeaker,
                              public CWRemoteSpeakerRecord,
                              public CWSpeakerAudioProcessorProtocol,
                              public CWRTSPConnectionPasswordDelegate,
                              public CWRTSPControlConnectionDelegate,
                              public CWRTPConnectionDelegate
{
    struct Private {};

public:
    /// A speaker for the records (this speaker's own, as DNS-SD resolved them). The delegate is
    /// not kept alive and may be none.
    static std::shared_ptr<CWRemoteSpeaker> speakerWithNetServices(const QList<CWServiceRecordRef> &services,
                                                                   std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider,
                                                                   CWRemoteSpeakerRTSPDelegate *rtspDelegate);
    CWRemoteSpeaker(Private, const QList<CWServiceRecordRef> &services,
                    std::shared_ptr<CWSpeakerMetadataProvider> metadataProvider, CWRemoteSpeakerRTSPDelegate *rtspDelegate);
    ~CWRemoteSpeaker() override;

    // The speaker.
    void connect() override;
    void disconnect() override;
    /// Drops the AirPlay 1 receiver's key kept from PIN pairing: the next connect pairs anew.
    void forgetAirPlay1Pairing();
    void willTerminate() override;
    void flush() override;
    unsigned speakerType() const override { return CWSpeakerTypeRemote; }
    /// "<CWRemoteSpeaker: address: name addresses>".
    QString description() const;
    QString name() const override { return CWRemoteSpeakerRecord::name(); }
    QString displayName() const override;
    QString longIdentifier() const override { return CWRemoteSpeakerRecord::longIdentifier(); }
    QString scriptingIdentifier() const override;
    QString macAddress() const override { return CWRemoteSpeakerRecord::macAddress(); }
    QList<QByteArray> netServiceAddresses() const override { return CWRemoteSpeakerRecord::netServiceAddresses(); }
    QStringList surveyDeviceTags() const override { return CWRemoteSpeakerRecord::surveyDeviceTags(); }
    int authorizationType() const override { return CWRemoteSpeakerRecord::authorizationType(); }
    bool hasTransmissionProblem() const override { return CWRemoteSpeakerRecord::hasTransmissionProblem(); }
    QIcon icon() const override;
    /// Also the stereo partner's.
    void setSyncOffset(float syncOffset) override;
    /// Also removes the stored password on a rejected password (CWRTSPAuthorizationErrorCode) and
    /// posts desertion on a connection error (-1300).
    void reportErrorToDelegate(const Error &error) override;
    void noteVolumeChanged() override;
    void setDodovevazuRemoteAuthToken(const QString &token) override;

    // Stereo pairs and the cabinet's bookkeeping.
    std::shared_ptr<CWRemoteSpeaker> pairedSpeaker() const { return _pairedSpeaker.lock(); }
    /// Keeps the partner (not alive: the cabinet owns both) and gives it this speaker's volume.
    void setPairedSpeaker(const std::shared_ptr<CWRemoteSpeaker> &speaker);
    bool isBonjourZombie() const { return _isBonjourZombie; }
    void setBonjourZombie(bool zombie) { _isBonjourZombie = zombie; }
    /// The Active-Remote identifier of the current session, under which the receiver's DACP
    /// requests arrive.
    QString activeRemoteID() const;

    // Errors and endings.
    /// Reports the error, then disconnects.
    void reportConnectionError(const Error &error);
    /// Posts CWSpeakerDidDesertNotification.
    void noteSpeakerDeserted();
    /// The session's close notification: disconnects when it is about the current attempt.
    void rtspConnectionDidClose(const Notification &notification);
    /// The RTP connection halted ("RTP Connection Lost"): reported, and the speaker deserts.
    void rtpConnection(CWRTPConnection &connection, const Error &stoppedSendingWithError) override;
    /// The scripting command: an optional "password" argument, then a connect.
    void handleScriptConnectToSpeakers(const QVariantMap &arguments) override;

    // Volume from the receiver.
    /// Reads the receiver's volume and takes it, unless the volume changed here meanwhile.
    void remoteGetVolume();
    /// A DACP "device-volume" (dB, -144 to 0) from the receiver: taken as the volume and sent back
    /// as this speaker's volume parameter (not to a stereo pair). False, changing nothing, for
    /// anything but a number in that range.
    bool setDMCPDeviceVolume(const QString &decibels);
    /// A DACP "volume" (0 to 100): taken as the volume, nothing sent back. False for anything but
    /// a number in that range.
    bool setHomePodVolume(const QString &volume);

    // Polling and metadata.
    /// The poll timer's action (the timer may be none): queues a poll of the session.
    void pollRTSP(Timer *timer = nullptr);
    /// Ends the session with a lost-connection error when the receiver, which asked for the time
    /// regularly, stopped asking (main thread, every second while connected).
    void checkReceiverTakesAudio(Timer *timer = nullptr);
    void _metadataChanged(const Notification &notification);

    // The audio path (fan-out queue).
    bool isRemoteSpeaker() const override { return true; }
    void processAudio(const float *samples, uint32_t frames) override;
    void processPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t timestamp,
                           uint16_t sequenceNumber) override;
    /// Control listener's thread.
    void controlConnection(CWRTSPControlConnection &connection, const CWRTPPacketRef &resendPacket) override;
    float controlConnectionLatencyAdjustment(CWRTSPControlConnection &connection) override;

    // Passwords.
    /// The held password (command thread).
    QString rtspConnectionNeedsPassword(CWRTSPConnection &connection) override;
    void setPassword(const QString &password, bool isKeychain);
    /// The password held for the next connect (empty: none). Any thread.
    QString heldPassword() const;
    /// Asks the user for a password (`CWRemoteSpeakerAuthorizationPassword`) or the receiver's
    /// on-screen code (`…Passcode`) without waiting; `completion` gets the text or none, on the
    /// main thread. A password is stored when the user ticked "remember". Answers the prompt's
    /// identifier with the prompt service, 0 when nothing can ask the user.
    std::uint64_t speakerRequestsAuthorization(int type, std::function<void(const std::optional<QString> &)> completion);

    /// The current RTSP and RTP connections (none before the first connect). Any thread.
    std::shared_ptr<CWRTSPConnection> rtspConnection() const { return mRTSPConnection.load(); }
    std::shared_ptr<CWRTPConnection> rtpConnection() const { return mRTPConnection.load(); }
    /// -1 until a RECORD reply tells the receiver's audio-jack status; 0: no speaker attached.
    int32_t outputType() const { return mOutputType.load(); }
    /// Local volume changes so far.
    uint32_t volumeSequenceNumber() const { return mVolumeSeqNo; }

    /// How long switching off waits for the command thread (a request in flight, then TEARDOWN)
    /// before the session's socket is shut: a receiver that stopped answering must not hold the
    /// speaker in the disconnecting state for its reply time-outs.
    static constexpr double kTeardownGrace = 3.0;
    /// How long after the session opens its volume goes once more. A receiver may still be
    /// starting its play when the first one arrives and then take a starting volume of its own
    /// over it (shairport-sync 3.3.8 does, now and then: 25 dB quieter than the slider for the
    /// whole session); its play has begun well within this, and its first sound is still its
    /// latency (about 2 s) away.
    static constexpr double kVolumeConfirmDelay = 1.0;
    // A receiver that asks for the time regularly and then stops for this long (seconds) has
    // stopped taking audio; the ones we know ask every two to three seconds.
    static constexpr double kSilentReceiverTimeout = 7.0;
    /// Seconds between polls of an AirPlay 1 session (AirPlay 2: 2 s). With the playing session's
    /// reply time-out, a receiver that neither asks for the time nor has anything asked of it is
    /// missed within ten seconds of falling silent.
    static constexpr double kAirPlay1PollInterval = 4.0;
    /// The time-outs of the RTSP connections that later connects make (tests).
    void _setRTSPTimeouts(const CWRTSPConnection::Timeouts &timeouts) { mRTSPTimeouts = timeouts; }

    /// When a speaker switched on `now` (seconds) may start its RTSP connection, given the last
    /// slot given out: half a second after that one, never before now, never later than ten
    /// seconds from now. Answers the slot, which becomes the last one.
    static double _nextConnectSlot(double now, double &lastSlot);

private:
    using Step = void (CWRemoteSpeaker::*)();
    using StringStep = void (CWRemoteSpeaker::*)(QString);

    std::shared_ptr<CWRemoteSpeaker> self() { return std::static_pointer_cast<CWRemoteSpeaker>(shared_from_this()); }
    std::weak_ptr<CWRemoteSpeaker> weakSelf() { return self(); }
    template<typename T>
    std::shared_ptr<T> as()
    {
        return std::shared_ptr<T>(shared_from_this(), static_cast<T *>(this));
    }
    const void *statisticsKey() const { return static_cast<const CWSpeaker *>(this); }
    const CWRemoteSpeakerRecord *stereoPartnerRecord() const override;

    // Connecting (main thread).
    ErrorOr _verifyNetServiceRecord() const;
    void _connectWithCheckedPassword();
    void _connectFinishOnMainThread(uint32_t generation);
    void _setOwnSyncOffset(float syncOffset);

    // The chain (command thread).
    void _delayMultipleSimultaneousSpeakers();
    void _connectInitiate();
    void _connectAP2();
    void _connectAP2WithPasscode(QString passcode);
    void _connectPairPinStart();
    void _connectPairPinWithPasscode(QString passcode);
    void _connectPairVerify();
    void _connectAuthSetup();
    void _connectOptions();
    void _connectAnnounce();
    void _connectSetup();
    void _connectTimeSig();
    void _connectOpenRTP();
    void _connectFinish();
    /// No error: queues the next step (if any) under the running step's generation. An error:
    /// logs it and reports it on the main thread, which disconnects.
    void _checkConnectionError(const ErrorOr &error, Step next);
    void _checkConnectionError(const ErrorOr &error, StringStep next, const QString &argument);
    /// The running step belongs to an attempt that was disconnected since.
    bool _isStaleStep() const;
    /// Asks on the main thread and waits for the answer (command thread).
    std::optional<QString> _requestAuthorizationWaiting(int type);
    /// An answer is kept as the password and the chain goes on with it; none disconnects.
    void _continueWithAnswer(const std::optional<QString> &answer, StringStep next);
    void _disconnectOnMainThread();
    void _disconnectWithTeardown(bool wasConnected);
    void _setAddress(const QByteArray &address);
    QByteArray _addressWithPortNumber(uint16_t port) const;
    QVariantMap _storedLTPKTokens() const;
    void _storeLTPKTokens(const QVariantMap &tokens);
    /// The tokens hold an AirPlay 1 receiver's key from PIN pairing.
    bool _hasStoredAirPlay1Pairing() const;

    // Volume, metadata, polling.
    void _setVolumeOnThread(const QString &volumeText);
    void _queueVolumeText(const QString &volumeText);
    void _getVolume(uint32_t sequenceNumber);
    void _finishGetVolume(uint32_t sequenceNumber, float volume);
    void _setVolumeFromReceiver(float volume);
    void _sendMetadata();
    void _pollRTSP();
    void _stopPolling();
    /// Queues a request on the current RTSP connection. Its failure to reach the receiver ends
    /// the session; a receiver's refusal is only logged.
    void _queueRTSPRequest(std::function<ErrorOr(CWRTSPConnection &)> request);
    /// Command thread: the session on `rtsp` failed. A connection error shuts its socket, so
    /// that nothing queued behind waits on it again; then, on the main thread, the error is
    /// reported and the speaker disconnects, unless the session ended meanwhile. A connection
    /// error of a session that was up is reported as the lost connection it is (-1600, the
    /// connection error under it), and the receiver deserted as when its audio connection is
    /// lost. Nothing of it while network polling errors are to be ignored.
    void _endSessionWithError(const std::shared_ptr<CWRTSPConnection> &rtsp, const Error &error);
    /// Main thread: a session that was up lost its receiver (`cause` says how): reported as the
    /// lost connection (-1600 over the cause), the receiver deserted, the speaker switched off.
    void _reportLostSession(const Error &cause);
    // The receiver's control address with the control connection and the statistics: on the
    // main thread when the session opens and when it is switched off, never on the packet path.
    void _registerControlAddress();
    void _deregisterControlAddress();

    // Fields of the connection (see the threads each belongs to in the source).
    QByteArray mAddress;
    QByteArray mControlAddress;
    std::shared_ptr<CWSpeakerMetadataProvider> mMetadataProvider;
    std::atomic<std::shared_ptr<CWRTPConnection>> mRTPConnection;
    std::atomic<std::shared_ptr<CWRTSPConnection>> mRTSPConnection;
    std::atomic<int32_t> mOutputType{-1};
    std::unique_ptr<CWCommandThread> mThread;
    std::shared_ptr<Timer> mRTSPPollTimer;
    // Follows the receiver's timing requests while the session plays (main thread), and the
    // address they come from.
    std::shared_ptr<Timer> mSilenceTimer;
    CWSocketAddress mWatchedTimingAddress;
    double mWatchStartTime = 0;
    uint32_t mVolumeSeqNo = 0;
    bool _suspendRTSPSetVolume = false;
    QString mDodovevazuRemoteAuthToken;
    CWRemoteSpeakerRTSPDelegate *_rtspDelegate;
    mutable std::mutex mPasswordLock;
    QString mPassword;
    bool mPasswordIsKeychain = false;
    bool _isBonjourZombie = false;
    std::weak_ptr<CWRemoteSpeaker> _pairedSpeaker;

    // This connect attempt paired with the receiver (command thread): it is not asked to pair
    // twice in one attempt.
    bool mPairedThisAttempt = false;
    // The sync offset as the control listener's thread reads it.
    std::atomic<float> mLatencyAdjustment{0.0f};
    // A password prompt for this connect is open: a second connect waits for it, a disconnect
    // withdraws it.
    bool mAwaitingPassword = false;
    std::uint64_t mPasswordPrompt = 0;
    // A poll is queued and has not run yet: a receiver that answers slowly gets no pile of them.
    std::atomic<bool> mPollQueued{false};
    std::optional<CWRTSPConnection::Timeouts> mRTSPTimeouts;
    // The prompt the command thread waits on, closed by a disconnect.
    std::mutex mPromptLock;
    SVPasswordWindowController *mOpenPrompt = nullptr;
    // The packet path's lock, and under it whether packets go out (set and cleared together with
    // the speaker's connected flag).
    std::mutex mPacketPathLock;
    bool mPacketPathOpen = false;
    // Whether the receiver's control address is registered for this connection (main thread).
    bool mHasTransmitted = false;
    NotificationObserver mCloseObserver;
    NotificationObserver mMetadataObserver;
};
