#pragma once
/// One sender's session on the receiver. It owns the session's close signaler, the RTSP
/// connection, the RTP audio and control connections and, from SETUP on, the timing connection,
/// and two health watchers. Every component reports to it and asks it for what it needs; what the
/// application sees (notifications, sender identity, track information, server calls) it moves to
/// the main thread. Teardown never blocks the main thread: `stop` signals the close and finishes
/// on a later pass of the main loop, with the waits for the components' threads done off it.

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSConnectionHealthWatcher.h"
#include "dezovurodarazar/SVSMetersBlock.h"
#include "dezovurodarazar/SVSRTPConnection.h"
#include "dezovurodarazar/SVSRTSPConnection.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>
#include <QMetaObject>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

class FNBonjourNameFinder;
class SVSRTPAudioPacketConsumer;
class SVSRTSPClient;
class SVSServer;
class SVSSocketCloseSignaler;
class SVSTrackInfo;

// Posted on the main thread with the session as object.
inline const QString SVSConnectionIsReadyNotification = QStringLiteral("SVSConnectionIsReadyNotification");
inline const QString SVSConnectionWillRecordNotification = QStringLiteral("SVSConnectionWillRecordNotification");
inline const QString SVSConnectionDAAPMetadataDidChangeNotification = QStringLiteral("SVSConnectionDAAPMetadataDidChangeNotification");
/// Under it: the `std::shared_ptr<SVSTrackInfo>`.
inline const QString SVSConnectionDAAPMetadataUserInfoKey = QStringLiteral("SVSConnectionDAAPMetadataUserInfoKey");
inline const QString SVSConnectionMetadataImageDidChangeNotification = QStringLiteral("SVSConnectionMetadataImageDidChangeNotification");
/// Under it: the `QImage`; the user info is empty when the image was cleared.
inline const QString SVSConnectionMetadataImageUserInfoKey = QStringLiteral("image");
inline const QString SVSConnectionPlaybackVolumeDidChangeNotification = QStringLiteral("SVSConnectionVolumeDidChangeNotification");
inline const QString SVSConnectionPeerNameDidChangeNotification = QStringLiteral("SVSConnectionPeerNameDidChangeNotification");
/// User info: the Active-Remote and DACP-ID header names as keys.
inline const QString SVSConnectionActiveRemoteIDNotification = QStringLiteral("SVSConnectionActiveRemoteIDNotification");

class SVSConnection final : public SVSRTSPConnectionOwner,
                            public SVSRTPConnectionOwner,
                            public SVSConnectionHealthWatcherDelegate,
                            public std::enable_shared_from_this<SVSConnection>
{
public:
    static constexpr double kGeneralUnhappyInterval = 5.0;
    static constexpr double kGeneralDeathInterval = 15.0;
    static constexpr double kAudioUnhappyInterval = 1.0;
    static constexpr double kAudioDeathInterval = 10.0;
    /// How long a dead session may come back to life before it is stopped.
    static constexpr double kDeadConnectionDelay = 2.0;

    /// A session for an accepted RTSP descriptor (which it owns from now on), or null when one of
    /// its components cannot be made. The server is not retained. The audio connection hands its
    /// decoded packets to `player` (none: they are decoded and dropped). Main thread.
    static std::shared_ptr<SVSConnection> connectionWithDescriptor(int descriptor, const std::weak_ptr<SVSServer> &server,
                                                                   SVSMetersBlock metersBlock,
                                                                   std::shared_ptr<SVSRTPAudioPacketConsumer> player = {});
    ~SVSConnection() override;
    SVSConnection(const SVSConnection &) = delete;
    SVSConnection &operator=(const SVSConnection &) = delete;

    void setPassword(const QString &password);
    void setRSAKey(const QVariantMap &key);

    /// Starts the RTSP connection, the audio and control connections, the general health watcher
    /// and the search for the peer's name. Main thread.
    void run();
    /// Signals the close and finishes the stop on a later pass of the main loop; returns at once.
    void stop();
    /// The same, waiting until the components are stopped (for the application's exit).
    void blockingStop();
    bool hasStopped() const { return mHasStopped; }
    /// A stop was asked for (the session may still be waiting for its threads).
    bool isStopping() const { return mStopRequested; }
    /// Whether the sender asked for a stream (an ANNOUNCE or SETUP was accepted): only then does
    /// the session hold the receiver against other senders. Any thread.
    bool hasClaimedSession() const;

    /// The worse of the two watchers' health.
    int connectionHealth() const;
    /// The clock the health watchers read (the zirorez clock unless a test gives its own); set
    /// before `run`.
    void setHealthClock(SVSConnectionHealthWatcher::Clock clock) { mHealthClock = std::move(clock); }
    /// The watchers (the audio one is null until the first audio packet). Main thread.
    SVSConnectionHealthWatcher *generalHealthWatcher() const { return mGeneralHealthWatcher.get(); }
    SVSConnectionHealthWatcher *audioHealthWatcher() const { return mAudioHealthWatcherOwner.get(); }
    /// The RTP ports (audio, control; timing: -1 before SETUP).
    int audioPort() const;
    int controlPort() const;
    int timingPort() const;

    // The audio, passed to the audio connection.
    float monitorVolume() const;
    void setMonitorVolume(float volume);
    float playbackVolume() const;
    void setPlaybackVolume(float volume);
    void setPlaybackDevice(uint32_t deviceID);
    void flushAudio();
    void audioSessionInterrupted();
    void audioSessionResumed();

    // The sender.
    QString appleClientName() const;
    QString dacpID() const;
    QString activeRemoteID() const;
    QString clientInstanceID() const;
    QString clientUserAgent() const;
    QString humanReadablePeerName() const;
    QString senderName() const;
    /// The sender's address with its remote-control port; empty when unknown.
    QByteArray dodovevazuRemoteAddress() const;
    int dodovevazuRemotePort() const { return mDodovevazuRemotePort.load(); }
    /// The RTSP peer's socket address as it was when the session was made; empty when unknown.
    /// The RTP connections take datagrams only from this host.
    QByteArray peerAddress() const { return mPeerAddress; }

    std::shared_ptr<SVSTrackInfo> daapTrackInfo() const;
    QImage daapTrackArt() const;
    bool isAudioActive() const;
    uint64_t audioPacketsReceived() const;
    uint64_t audioPacketsLost() const;

    /// The name shown for a sender with this Apple client name and User-Agent.
    static QString senderNameForClient(const QString &appleClientName, const QString &userAgent);
    /// The playback volume for a "volume" parameter in decibels; none for anything that is not a
    /// finite number.
    static std::optional<float> playbackVolumeForParameterValue(const QString &value);
    /// The decibel value answered for "volume".
    static double parameterValueForPlaybackVolume(float volume);

    // SVSConnectionComponentOwner
    std::shared_ptr<SVSSocketCloseSignaler> closeSignalerForConnectionComponent(SVSConnectionComponent &component) override;
    void connectionComponentReceivedPacket(SVSConnectionComponent &component) override;
    void connectionComponentLogMessage(SVSConnectionComponent &component, const QString &message) override;
    bool connectionComponentIsLogging(SVSConnectionComponent &component) override;
    void connectionComponentEncounteredError(SVSConnectionComponent &component, const Error &error) override;
    void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &component) override;
    bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &component) override;
    QString dodovevazuRemoteAuthToken() override;
    SVSMetersBlock metersBlockForConnectionComponent(SVSConnectionComponent &component);

    // SVSRTSPConnectionOwner
    void rtspConnectionSetActiveRemoteID(SVSRTSPConnection &connection, const QString &activeRemoteID, const QString &dacpID) override;
    bool rtspConnectionSetControlPort(SVSRTSPConnection &connection, int controlPort, int timingPort) override;
    void rtspConnectionSetDodovevazuRemotePort(SVSRTSPConnection &connection, int port) override;
    bool rtspConnectionGetServerPort(SVSRTSPConnection &connection, int *serverPort, int *controlPort, int *timingPort) override;
    void rtspConnectionSetClient(SVSRTSPConnection &connection, const std::shared_ptr<SVSRTSPClient> &client) override;
    void rtspConnectionSetAudioAESKey(SVSRTSPConnection &connection, const QByteArray &key) override;
    void rtspConnectionSetAudioAESIV(SVSRTSPConnection &connection, const QByteArray &iv) override;
    void rtspConnectionStateDidChange(SVSRTSPConnection &connection, int state) override;
    void rtspConnectionSetDAAPTrackInfo(SVSRTSPConnection &connection, const std::shared_ptr<SVSTrackInfo> &trackInfo) override;
    void rtspConnectionSetMetadataImage(SVSRTSPConnection &connection, const QImage &image) override;
    void rtspConnectionSetParameter(SVSRTSPConnection &connection, const QString &name, const QString &value) override;
    QString rtspConnectionValueForParameter(SVSRTSPConnection &connection, const QString &name) override;
    void rtspConnectionRequestFlush(SVSRTSPConnection &connection) override;

    // SVSRTPConnectionOwner (audio thread, control thread, timing thread)
    QByteArray senderAddressForConnectionComponent(SVSConnectionComponent &component) override;
    FNBindAddress bindAddressForConnectionComponent(SVSConnectionComponent &component) override;
    void controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &connection, int64_t timestamp, double time) override;
    void controlConnectionReceivedResentPacket(SVSRTPControlConnection &connection, std::span<const uint8_t> packet, bool fromSenderSocket) override;
    void audioConnectionSenderSocketDidMove(SVSRTPAudioConnection &connection) override;
    void audioConnectionAsksForPacket(SVSRTPAudioConnection &connection, uint16_t sequenceNumber) override;
    void timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &connection, double clockDelta) override;
    void audioConnectionReceivedNewSequenceNumber(SVSRTPAudioConnection &connection, uint16_t sequenceNumber,
                                                  SVSRTPSequenceRange missingSequenceRange) override;
    void audioConnectionReceviedOldSequenceNumber(SVSRTPAudioConnection &connection, uint16_t sequenceNumber) override;

    // SVSConnectionHealthWatcherDelegate
    void healthWatcherHealthDidChange(SVSConnectionHealthWatcher &watcher) override;

    QString description() const;

private:
    struct Private {};

public:
    SVSConnection(Private, int descriptor, const std::weak_ptr<SVSServer> &server, SVSMetersBlock metersBlock);

private:
    bool _makeComponents(int descriptor, std::shared_ptr<SVSRTPAudioPacketConsumer> player);
    bool _startTimingConnectionOnPort(int port);
    void _ensureAudioHealthWatcher();
    void startBonjourNameFinder();
    void _deadConnection();
    /// Main thread, once: stops the watchers, then the components (off the main thread unless
    /// `blocking`), then tells the server.
    void _finishStop(bool blocking);
    /// Waits for the components' threads; once, on whichever thread gets there first.
    void _stopComponents();
    void _didStopComponents();
    void _performOnMainThread(std::function<void(SVSConnection &)> block);
    void _postOnMainThread(const QString &name, const QVariantMap &userInfo = {});
    static QByteArray _peerAddressOfDescriptor(int descriptor);

    std::weak_ptr<SVSServer> mServer;
    std::shared_ptr<SVSSocketCloseSignaler> mCloseSignaler;
    std::atomic<bool> mHasStopped{false};
    std::atomic<bool> mStopRequested{false};
    bool mFinishStarted = false;
    bool mRan = false;
    std::once_flag mComponentsStopped;
    SVSConnectionHealthWatcher::Clock mHealthClock;

    std::unique_ptr<SVSRTSPConnection> mRTSPConnection;
    std::unique_ptr<SVSRTPAudioConnection> mAudioConnection;
    std::unique_ptr<SVSRTPControlConnection> mControlConnection;
    /// Made by the RTSP thread at SETUP, read by the RTP threads and the main thread.
    std::shared_ptr<SVSRTPTimingConnection> mTimingConnection;
    mutable std::mutex mTimingLock;
    std::atomic<bool> mDidReceiveTimingData{false};

    SVSMetersBlock _metersBlock;
    std::shared_ptr<SVSConnectionHealthWatcher> mGeneralHealthWatcher;
    std::shared_ptr<SVSConnectionHealthWatcher> mAudioHealthWatcherOwner;
    /// What the audio thread reads; set once on the main thread, kept until the session is done.
    std::atomic<SVSConnectionHealthWatcher *> mAudioHealthWatcher{nullptr};
    std::atomic<bool> mAudioHealthWatcherRequested{false};
    bool mDeadConnectionScheduled = false;
    uint64_t mDeadConnectionGeneration = 0;

    mutable std::mutex mClientLock; // the client and the track information, written on the main thread
    std::shared_ptr<SVSRTSPClient> mClient;
    std::unique_ptr<FNBonjourNameFinder> mBonjourNameFinder; // main thread
    QStringList mBonjourNames;
    std::shared_ptr<SVSTrackInfo> mDAAPTrackInfo;
    QImage mDAAPTrackArt;
    std::atomic<int> mDodovevazuRemotePort{0};
    QByteArray mPeerAddress;
    /// Where the session's UDP sockets bind: where the server listens (taken when made).
    FNBindAddress mBindAddress = FNBindAddress::Any;
    std::atomic<float> mPlaybackVolume{1.0f};

    QMetaObject::Connection mTerminateConnection;
};
