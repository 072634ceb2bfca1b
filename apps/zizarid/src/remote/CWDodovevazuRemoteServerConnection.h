#pragma once
/// One client of the Dodovevazu remote-control server. Over the protocol endpoint (handshake,
/// versions, framing) it adds the sender's request and reply layer: each incoming message is
/// checked, an accepted request goes by name to its handler, which answers with a reply; and the
/// client is told of speaker, remote-control and now-playing changes as its subscriptions and
/// protocol version say.
///
/// Messages: a request {"request", "requestID", "data"}; a reply {"replyID", "data"}; a
/// notification {"request", "data"} without an id; a refusal {"replyID", "errorCode": 404}.
/// Peers before 1.3 are legacy (speakers by MAC address, "speakerStateChanged"); 1.1 gets no
/// notification but that one; group, Bluetooth and Cast speakers are listed from 1.4 on.
///
/// What a client may do follows the server's two flags: reverse connect (connect and disconnect
/// speakers, read the now-playing information and the sources) and remote control on top of it
/// (transport commands, volumes, the source). A request from an AirPlay speaker's own host may
/// connect and disconnect that speaker with reverse connect alone.
///
/// Main thread. Made in a shared pointer; the server closes it once and lets it go on a later
/// pass of the loop.

#include "remote/CWDodovevazuRemoteEnvironment.h"

#include "dorovirivev/CWRConnectionDelegate.h"
#include "foundation/NotificationCenter.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class CWDodovevazuImageEncoder;
class CWDodovevazuRemoteServerConnection;
class CWDodovevazuSpeakerMonitor;
class CWSpeaker;
class Timer;

/// What a connection asks its server.
class CWDodovevazuRemoteServerConnectionDelegate
{
public:
    virtual ~CWDodovevazuRemoteServerConnectionDelegate() = default;
    /// Remote control is allowed (which needs reverse connect too).
    virtual bool dodovevazuRemoteServerConnectionAllowRemoteControl(CWDodovevazuRemoteServerConnection &connection) = 0;
    virtual bool dodovevazuRemoteServerConnectionAllowReverseConnect(CWDodovevazuRemoteServerConnection &connection) = 0;
    /// Transport commands have somewhere to go.
    virtual bool dodovevazuRemoteServerConnectionRemoteControlAvailable(CWDodovevazuRemoteServerConnection &connection) = 0;
    /// The DACP server's port, 0 without one.
    virtual quint16 dodovevazuRemoteServerConnectionGetDACPPort(CWDodovevazuRemoteServerConnection &connection) = 0;
    /// Runs a DACP command; false when nothing could run it.
    virtual bool dodovevazuRemoteServerConnectionPerformRemoteControlRequest(CWDodovevazuRemoteServerConnection &connection,
                                                                             const QString &command) = 0;
    /// The connection read bytes: what it holds (`heldByteCount`) may have changed.
    virtual void dodovevazuRemoteServerConnectionDidReadBytes(CWDodovevazuRemoteServerConnection &) {}
    /// The connection queued bytes to send: what it holds unsent (`queuedByteCount`) grew.
    virtual void dodovevazuRemoteServerConnectionDidQueueBytes(CWDodovevazuRemoteServerConnection &) {}
};

class CWDodovevazuRemoteServerConnection : public CWRConnectionDelegate,
                                           public std::enable_shared_from_this<CWDodovevazuRemoteServerConnection>
{
public:
    /// `address` is the peer's socket address as accepted; the delegate is not owned.
    CWDodovevazuRemoteServerConnection(QByteArray address, std::shared_ptr<const CWDodovevazuRemoteEnvironment> environment,
                                       std::shared_ptr<CWDodovevazuImageEncoder> imageEncoder,
                                       CWDodovevazuRemoteServerConnectionDelegate *delegate);
    ~CWDodovevazuRemoteServerConnection() override;

    // Endpoint hooks.
    void readyToSendCWRMessages() override;
    void didReceiveCWRMessage(const QVariantMap &message) override;
    void connectionReadStreamEventHasBytesAvailable(KS_HWConnection *connection, const char *bytes,
                                                    qint64 length) override;
    ErrorOr openConnection(std::shared_ptr<KS_HWConnection> connection) override;
    void sendData(const QByteArray &data) override;

    /// What the handshake learnt of the peer: its versions decide the legacy forms.
    void takePeerVersion(qint64 major, qint64 minor);
    bool isConnected() const { return _connected; }
    bool isLegacyVersion() const { return _isLegacyVersion; }
    bool supportsSpeakerTypes() const { return _supportsSpeakerTypes; }
    const QByteArray &address() const { return _address; }
    /// The host the peer connects from, as the server shares its places out: an IPv4 address, or
    /// the /64 network of an IPv6 address (one host may hold a whole one).
    const QByteArray &hostKey() const { return m_hostKey; }
    static QByteArray hostKeyOfAddress(const QByteArray &address);
    /// When the client last made a request the server answers, or connected when it has not yet.
    /// A message the server drops (a reply, `{}`, a request without an id) is no sign of life.
    std::chrono::steady_clock::time_point lastRequestTime() const { return m_lastRequestTime; }
    /// How many messages of the client the server dropped.
    int droppedMessageCount() const { return m_droppedMessages; }
    /// The order in which the server took its clients in: later clients have larger numbers.
    quint64 arrival() const { return m_arrival; }
    /// Through the handshake, listening or waiting for something (a subscription, a speaker, a
    /// reply being made), and reading what it is sent.
    bool isLinked() const;
    /// In its first seconds (the environment's grace), with no request answered and none dropped.
    bool isNewcomer() const;
    /// What replies and notifications not yet written hold (see KS_HWConnection::queuedByteCount).
    qsizetype queuedByteCount() const;
    /// What was let go with this client at the most: its unfinished input and its unsent output.
    qsizetype mostHeldAndQueuedByteCount() const;

    static bool canReplyToRequest(const QString &name);
    bool shouldSendRequest(const QString &name) const;
    void didReceiveRequest(const QString &name, const QVariantMap &data, const QString &replyID);
    /// Sends a notification (no "data" when it is empty and `withData` is false).
    void sendRequest(const QString &name, const std::optional<QVariantMap> &data);
    void sendReplyForID(const QString &replyID, const QVariantMap &data);

    // From the server.
    void setAllowRemoteControl(bool allow);
    void setAllowReverseConnect(bool allow);
    void notifyMetadataChanged();
    /// Ends every observation and pending speaker request; no reply or notification goes out after.
    void invalidate();
    /// Invalidates, then closes the connection without an error. Once.
    void close();
    bool isInvalidated() const { return m_invalidated; }

    // Helpers, public for the server and tests.
    std::shared_ptr<CWSpeaker> speakerMatchingLongIdentifier(const QVariant &longIdentifier) const;
    std::shared_ptr<CWSpeaker> _speakerMatchingIdentifier(const QVariant &macAddress) const;
    bool isReverseConnectFromSpeaker(const CWSpeaker &speaker) const;
    std::optional<QVariantMap> infoFromSpeaker(const CWSpeaker &speaker) const;
    QVariant _sourceMetadataValueForKey(const QString &key, const QVariant &value, double scaleFactor) const;
    QStringList subscriptions() const { return m_subscriptionOrder; }
    qsizetype pendingSpeakerRequests() const { return qsizetype(_speakerMonitors.size()); }

private:
    using Handler = void (CWDodovevazuRemoteServerConnection::*)(const QVariantMap &, const QString &);
    static const QHash<QString, Handler> &handlers();

    void authenticateRequestWithData(const QVariantMap &data, const QString &replyID);
    void connectToSpeakerRequestWithData(const QVariantMap &data, const QString &replyID);
    void canConnectToSpeakerRequestWithData(const QVariantMap &data, const QString &replyID);
    void disconnectSpeakerRequestWithData(const QVariantMap &data, const QString &replyID);
    void getSourceMetadataRequestWithData(const QVariantMap &data, const QString &replyID);
    void getDACPPortRequestWithData(const QVariantMap &data, const QString &replyID);
    void remoteCommandRequestWithData(const QVariantMap &data, const QString &replyID);
    void getRemoteCommandCapabilitiesRequestWithData(const QVariantMap &data, const QString &replyID);
    void getSourceListRequestWithData(const QVariantMap &data, const QString &replyID);
    void selectSourceRequestWithData(const QVariantMap &data, const QString &replyID);
    void subscribeRequestWithData(const QVariantMap &data, const QString &replyID);
    void setSpeakerVolumeRequestWithData(const QVariantMap &data, const QString &replyID);

    void changeSpeakerConnection(const QVariantMap &data, const QString &replyID, bool connect);
    void replyFailure(const QString &replyID, const QString &message);

    /// The speaker of a cabinet change when this peer is to hear of it in a speaker list change;
    /// legacy peers are told here.
    std::shared_ptr<CWSpeaker> listChangeSpeaker(const Notification &notification);
    void speakerCabinetDidAddSpeaker(const Notification &notification);
    void speakerCabinetDidRemoveSpeaker(const Notification &notification);
    void speakerDidChangeState(const Notification &notification);
    void speakerDidChangeName(const Notification &notification);
    void speakerDidChangeVolume(const Notification &notification);
    void sendRemoteControlChanged();
    void sendLegacySpeakerStateChanged(const QStringList &macAddresses);

    bool allowRemoteControl();
    bool allowReverseConnect();
    QList<std::shared_ptr<CWSpeaker>> allSpeakers() const;
    /// The speaker a notification is about, by the object it carries.
    std::shared_ptr<CWSpeaker> speakerForNotificationObject(const void *object) const;
    /// Until the handshake is done: its deadline, counted from the connection's start. Then: the
    /// idle time-out, counted from the last message.
    void restartIdleTimer();
    bool isIdleCandidate() const;
    /// A request the server answers came: the client is alive.
    void noteRequest();

    CWDodovevazuRemoteServerConnectionDelegate *_delegate;
    bool _connected = false;
    std::shared_ptr<const CWDodovevazuRemoteEnvironment> m_environment;
    std::shared_ptr<CWDodovevazuImageEncoder> m_imageEncoder;
    std::vector<std::unique_ptr<CWDodovevazuSpeakerMonitor>> _speakerMonitors;
    QSet<QString> _subscriptions;
    QStringList m_subscriptionOrder;
    bool _isLegacyVersion = false;
    bool _supportsSpeakerTypes = false;
    QByteArray _address;
    QByteArray m_hostKey;
    std::chrono::steady_clock::time_point m_lastRequestTime = std::chrono::steady_clock::now();
    int m_droppedMessages = 0;
    bool m_wasAnswered = false;
    std::chrono::steady_clock::time_point m_connectedTime = m_lastRequestTime;
    quint64 m_arrival;
    /// Replies that wait for icons being encoded.
    int m_pendingReplies = 0;
    bool m_invalidated = false;
    bool m_closed = false;
    NotificationObserver m_cabinetObserver;
    NotificationObserver m_speakerObserver;
    std::shared_ptr<Timer> m_idleTimer;
};
