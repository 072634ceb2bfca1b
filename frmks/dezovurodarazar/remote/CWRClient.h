#pragma once
/// The receiver's connection to one sender's Dodovevazu remote-control service. On the protocol
/// endpoint it numbers its requests ("1", "2", ... from a 64-bit counter), gives each 15 seconds
/// to be answered, dispatches replies by the name of the request they answer, subscribes to the
/// sender's speaker and remote-control notifications, and keeps what the sender reports: the
/// now-playing metadata, the source list and the speakers. Failures reach the application only as
/// `CWRClientErrorNotification`.
///
/// Main thread only. The client is connected to the service's resolved address (the service is
/// resolved first when it is not yet).

#include "dezovurodarazar/remote/SVSAudioSourceList.h"
#include "dezovurodarazar/remote/SVSMetadata.h"
#include "dezovurodarazar/remote/SVSRemoteSpeakerList.h"
#include "dnssd/NetService.h"
#include "dorovirivev/CWRConnectionDelegate.h"
#include "foundation/Timer.h"

#include <QHash>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

inline const QString CWRClientErrorDomain = QStringLiteral("com.rizudoza.CWRClient.ErrorDomain");
enum CWRClientErrorCode : qint64 {
    CWRClientConnectToSpeakerError = 1,
    CWRClientDisconnectFromSpeakerError = 2,
    CWRClientRemoteControlError = 3,
    CWRClientSelectSourceError = 4,
    CWRClientSetSpeakerVolumeError = 5,
    CWRClientRequestTimedOutError = 6,
    /// Too many requests wait for the sender's replies: this one was not sent.
    CWRClientTooManyRequestsError = 7,
    /// The sender did not finish its introduction in time: the link was given up.
    CWRClientIntroductionTimedOutError = 8,
};

inline const QString CWRClientDidChangeNotification = QStringLiteral("CWRClientDidChangeNotification");
inline const QString CWRMetadataDidChangeNotification = QStringLiteral("CWRMetadataDidChangeNotification");
inline const QString CWRSpeakersDidChangeNotification = QStringLiteral("CWRSpeakersDidChangeNotification");
inline const QString CWRClientErrorNotification = QStringLiteral("CWRClientErrorNotification");
inline const QString CWRClientErrorUserInfoKey = QStringLiteral("CWRClientErrorUserInfoKey");
inline const QString CWRClientLongIdentifierUserInfoKey = QStringLiteral("CWRClientLongIdentifierUserInfoKey");

class CWRClient : public CWRConnectionDelegate, private NetServiceDelegate
{
public:
    /// Seconds a request has to be answered.
    static constexpr double kRequestTimeout = 15.0;
    /// Seconds the service may take to resolve to an address before opening fails.
    static constexpr double kResolveTimeout = 10.0;
    /// Requests that may wait for their replies at once. A sender that answers nothing, or makes
    /// the client ask again and again, holds no more than this.
    static constexpr qsizetype kMaximumPendingRequests = 64;
    /// Seconds from opening the connection to the end of the introduction (both sides' lines and
    /// acknowledgements): a sender answers in milliseconds; one that has not by then is not going
    /// to, and holding its link would keep the receiver from every other sender.
    static constexpr double kIntroductionTimeout = 10.0;

    /// Schedules a request's one-shot time-out: `seconds` from now, `fire` runs on this thread.
    /// Tests put a clock of their own here.
    using TimerScheduler = std::function<std::shared_ptr<Timer>(double seconds, std::function<void()> fire)>;

    /// The service is required.
    explicit CWRClient(std::shared_ptr<NetService> service, TimerScheduler scheduler = {});
    ~CWRClient() override;

    const std::shared_ptr<NetService> &netService() const { return m_service; }
    void setNetService(std::shared_ptr<NetService> service);
    QString name() const;
    /// Clients are the same when their services are.
    bool isEqual(const CWRClient &other) const;
    size_t hash() const;

    /// Connects to the service: at once when it is resolved, else once it resolves (a service that
    /// does not resolve closes the client with the error notification). Answers the error of
    /// opening, none on success.
    ErrorOr openConnection();
    /// Opens the connection and gives its introduction `kIntroductionTimeout` seconds; when they
    /// pass first, the connection is closed with `CWRClientIntroductionTimedOutError`.
    ErrorOr openConnection(std::shared_ptr<KS_HWConnection> connection) override;
    /// Stops every pending time-out.
    void invalidate();

    bool isCWRReady() const { return m_isCWRReady; }
    bool isLegacyVersion() const { return m_isLegacyVersion; }
    bool isUpgradableVersion() const { return m_isUpgradableVersion; }
    bool canRemoteControl() const { return m_canRemoteControl; }
    bool canReverseConnect() const { return m_canReverseConnect; }

    const SVSMetadata &currentMetadata() const { return m_metadata; }
    /// None until the sender sent one, and while it cannot be remote-controlled.
    const std::optional<SVSAudioSourceList> &sourceList() const { return m_sourceList; }
    const SVSRemoteSpeakerList &remoteSpeakerList() const { return m_speakerList; }
    std::shared_ptr<SVSRemoteSpeaker> speakerWithIdentifier(const QString &longIdentifier) const;

    /// Asks again only once the last such question's answer came (or timed out): a sender that
    /// says "changed" a thousand times is asked once more, for what is newest.
    void refreshMetadata();
    void refreshSourceList();
    void refreshCanConnect();
    /// Each answers whether the request went out.
    bool connectToSpeakerWithIdentifier(const QString &longIdentifier);
    bool disconnectSpeakerWithIdentifier(const QString &longIdentifier);
    void setSpeakerVolume(double volume, const QString &longIdentifier);
    void selectSource(const SVSAudioSource &source);
    /// `SVDodovevazuPlayPause`, `SVDodovevazuNextTrack` or `SVDodovevazuPreviousTrack`.
    void remoteControlCommand(const QString &command);

    /// What every client asks for with the metadata (pixels; sizes and scale above 0 only).
    static void setMetadataSourceIconSize(double size);
    static void setMetadataAlbumArtSize(double size);
    static void setMetadataMachineIconAndScreenshotSize(double size);
    static void setMetadataScaleFactor(double scale);

    /// The identifier this receiver gives legacy senders (its primary MAC address).
    const QString &legacyIdentifier() const { return m_legacyIdentifier; }
    /// The next request's id.
    quint64 nextRequestID() const { return m_requestIDCounter; }
    /// Ids of the requests still waiting for their replies.
    QStringList pendingRequestIDs() const { return m_sentRequests.keys(); }

    void readyToSendCWRMessages() override;
    void didReceiveCWRMessage(const QVariantMap &message) override;

protected:
    /// Sends a request under the next id and starts its time-out; a failed send records nothing.
    ErrorOr sendRequest(const QString &name, const std::optional<QVariantMap> &data);

private:
    void timerDidFire(const QString &requestID);
    void introductionDidTimeOut();
    void stopIntroductionTimer();
    void didReceiveReply(const QVariantMap &reply);
    void didReceiveRequest(const QVariant &name, const QVariantMap &message);
    void didReceiveSubscribedNotification(const QString &name, const QVariantMap &data);
    /// Takes the remote-control and reverse-connect abilities; false when the data is invalid.
    bool didReceiveRemoteControlChanged(const QVariantMap &data);
    void handleSubscribeReply(const QVariantMap &data);
    void handleMetadataReply(const QVariantMap &data);
    /// Pictures are decoded on a worker thread, one metadata at a time; what arrives meanwhile
    /// waits, and only the newest of it is decoded next.
    void decodeWaitingMetadata();
    void applyMetadata(SVSMetadata metadata);
    /// A request's reply came, or its time ran out: a metadata refresh held back goes now.
    void requestDidEnd(const QVariantMap &request);
    void handleSuccessReply(const QVariantMap &request, const QVariantMap &data, qint64 code, const char *title);
    void handleCanConnectReply(const QVariantMap &data);
    QStringList subscribedNotifications() const;
    bool isCurrentVersion() const { return !m_isLegacyVersion && !m_isUpgradableVersion; }
    void postError(const Error &error, const QString &longIdentifier = {});
    void post(const QString &name, const QVariantMap &userInfo = {});

    void netServiceDidResolveAddress(NetService *service) override;
    void netServiceDidNotResolve(NetService *service, const Error &error) override;
    void netServiceDidStop(NetService *service) override;
    void stopResolving();

    std::shared_ptr<NetService> m_service;
    /// The record being resolved for `openConnection`, until it has an address.
    std::shared_ptr<NetService> m_resolvingService;
    TimerScheduler m_scheduler;
    quint64 m_requestIDCounter = 1;
    QHash<QString, QVariantMap> m_sentRequests;
    QHash<QString, std::shared_ptr<Timer>> m_timers;
    std::shared_ptr<Timer> m_introductionTimer;
    bool m_isCWRReady = false;
    bool m_isLegacyVersion = false;
    bool m_isUpgradableVersion = false;
    QString m_legacyIdentifier;
    bool m_canRemoteControl = false;
    bool m_canReverseConnect = false;
    SVSMetadata m_metadata;
    /// The newest metadata dictionary not yet decoded, while a decode runs.
    std::optional<QVariantMap> m_waitingMetadata;
    bool m_isDecodingMetadata = false;
    /// The metadata was asked for while a request for it waited for its reply.
    bool m_metadataRefreshWanted = false;
    std::optional<SVSAudioSourceList> m_sourceList;
    SVSRemoteSpeakerList m_speakerList;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
