#pragma once
/// A sender's remote-control service as this receiver uses it over the raw-socket Dodovevazu
/// connection: connects to the resolved addresses (IPv6 first, one attempt at a time with its own
/// time-out), then sends the receiver's requests (reverse connect and disconnect, can-connect,
/// metadata, DACP authentication and port, remote commands and their capabilities) with a
/// callback each, and reports the sender's state and now-playing changes (from its requests and
/// its TXT record) to a delegate.
///
/// Main thread only. Made with `std::make_shared` (the loop's steps hold it weakly).

#include "dnssd/NetService.h"
#include "dorovirivev/SVDodovevazuRemoteConnection.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QSocketNotifier;
class SVSDodovevazuRemoteConnectionClient;
class Timer;

/// A sender's refusal, its error message as the description.
inline const QString SVSDodovevazuRemoteConnectionClientErrorDomain = QStringLiteral("SVSDodovevazuRemoteConnectionClientErrorDomain");
inline constexpr qint64 SVSDodovevazuRemoteConnectionClientErrorSenderRefused = 20000;

class SVSDodovevazuRemoteConnectionClientDelegate
{
public:
    virtual ~SVSDodovevazuRemoteConnectionClientDelegate() = default;
    virtual void dodovevazuRemoteConnectionDidConnect(SVSDodovevazuRemoteConnectionClient *client) {}
    virtual void dodovevazuRemoteConnectionFailedConnectionWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                                     const Error &error) {}
    virtual void dodovevazuRemoteConnectionDisconnectedWithError(SVSDodovevazuRemoteConnectionClient *client,
                                                                 const Error &error) {}
    virtual void dodovevazuRemoteConnectionReverseConnectStateChanged(SVSDodovevazuRemoteConnectionClient *client) {}
    virtual void dodovevazuRemoteConnectionNowplayingMetadataChanged(SVSDodovevazuRemoteConnectionClient *client) {}
};

class SVSDodovevazuRemoteConnectionClient : public SVDodovevazuRemoteConnectionDelegate,
                                            public NetServiceDelegate,
                                            public std::enable_shared_from_this<SVSDodovevazuRemoteConnectionClient>
{
public:
    /// Seconds one address may take to accept the connection.
    static constexpr double kConnectTimeout = 5.0;
    static constexpr double kReverseConnectTimeout = 15.0;

    using ReverseConnectCallback = std::function<void(SVSDodovevazuRemoteConnectionClient &client,
                                                      const std::optional<Error> &error, const QVariant &userInfo)>;
    using CanConnectCallback = std::function<void(SVSDodovevazuRemoteConnectionClient &client, bool canConnect,
                                                  const std::optional<Error> &error, const QVariant &userInfo)>;
    using SuccessCallback = std::function<void(bool success, const std::optional<Error> &error)>;
    /// The metadata with its images decoded (as `QImage`).
    using MetadataCallback = std::function<void(const QVariantMap &metadata, const std::optional<Error> &error)>;
    using PortCallback = std::function<void(qint64 port)>;
    struct RemoteCommandCapabilities
    {
        bool dacpSupported = false;
        bool cwrSupported = false;
        QVariantList commands;
    };
    using CapabilitiesCallback = std::function<void(const RemoteCommandCapabilities &capabilities,
                                                    const std::optional<Error> &error)>;

    /// A client for a resolved service; its TXT record is watched from now on.
    explicit SVSDodovevazuRemoteConnectionClient(std::shared_ptr<NetService> service);
    /// A client for a service resolved elsewhere: these addresses, in this order of family
    /// (IPv6 first all the same), with no TXT record.
    SVSDodovevazuRemoteConnectionClient(const QString &name, const QString &hostName, const QList<QByteArray> &addresses);
    ~SVSDodovevazuRemoteConnectionClient() override;
    SVSDodovevazuRemoteConnectionClient(const SVSDodovevazuRemoteConnectionClient &) = delete;
    SVSDodovevazuRemoteConnectionClient &operator=(const SVSDodovevazuRemoteConnectionClient &) = delete;

    SVSDodovevazuRemoteConnectionClientDelegate *delegate() const { return _delegate; }
    /// Not owned.
    void setDelegate(SVSDodovevazuRemoteConnectionClientDelegate *delegate) { _delegate = delegate; }

    /// Nothing while connected; a programming error while an attempt runs.
    void connect();
    void disconnect();
    /// Disconnects, forgets the delegate and stops watching the TXT record.
    void cancel();
    bool isConnected() const { return _connectionIsConnected; }
    /// Connected, and the connection has not started to close (it completes its requests first).
    bool isConnectionOpen() const
    {
        return _connectionIsConnected && _connection && _connection->state() != SVDodovevazuRemoteConnection::kStateClosed;
    }
    /// An attempt to connect is under way (a socket connecting, or the handshake).
    bool isConnecting() const { return _socketRef >= 0 || _connectionPending || (_connection && !_connectionIsConnected); }

    const std::shared_ptr<NetService> &netService() const { return _netService; }
    virtual QString name() const;
    virtual QString hostName() const;
    virtual QString clientInstanceID() const;
    QString nowplayingTitle() const;
    QString nowplayingAlbum() const;
    QString nowplayingArtist() const;
    QString nowplayingBundleID() const;
    QString nowplayingSourceName() const;
    QString nowplayingMachineModel() const;
    /// The raw connection while there is one (for its version).
    SVDodovevazuRemoteConnection *connection() const { return _connection.get(); }

    void reverseConnectWithAuthToken(const QString &authToken, ReverseConnectCallback callback, const QVariant &userInfo);
    void reverseDisconnectWithCallback(SuccessCallback callback);
    void canReverseConnectWithCallback(CanConnectCallback callback, const QVariant &userInfo);
    /// A size of 0 leaves that image out.
    void querySourceMetadataWithIconSize(int iconSize, int machineIconSize, int machineIconAndScreenshotSize,
                                         int albumArtSize, MetadataCallback callback);
    void authenticateWithDACPIdentifier(const QString &dacpID, SuccessCallback callback);
    void getDACPPortWithCallback(PortCallback callback);
    void remoteCommand(const QString &commandName, SuccessCallback callback);
    void getRemoteCommandCapabilities(CapabilitiesCallback callback);

    /// The identifier this machine is known by to senders (its primary MAC address text).
    static QString machineIdentifier();

    // How replies read; shared with whoever reads the same replies (and the fuzz target).
    /// None for "success" YES; the sender's message (code 20000) for NO; 10005 when it is missing.
    static std::optional<Error> errorForSuccessReply(const QVariant &data);
    /// The "metadata" dictionary with images decoded, or 10005 for a wrong type.
    static std::variant<QVariantMap, Error> metadataFromReply(const QVariant &data);
    static RemoteCommandCapabilities capabilitiesFromReply(const QVariant &data);
    /// Whether a request may go to a sender of this version (senders before 1.2 know only five).
    static bool senderVersionAcceptsRequest(qint32 major, qint32 minor, const QString &request);

    /// For tests: the connect time-out per address, and the clock of the requests' time-outs.
    void setConnectTimeout(double seconds) { m_connectTimeout = seconds; }
    void setRequestTimerMaker(SVDodovevazuRemoteConnection::TimerMaker maker) { m_timerMaker = std::move(maker); }

    // SVDodovevazuRemoteConnectionDelegate
    void dodovevazuRemoteConnectionDidConnect(SVDodovevazuRemoteConnection *connection) override;
    void dodovevazuRemoteConnectionDidFailConnectionWithError(SVDodovevazuRemoteConnection *connection,
                                                              const Error &error) override;
    void dodovevazuRemoteConnectionDidDisconnectWithError(SVDodovevazuRemoteConnection *connection,
                                                          const Error &error) override;
    bool dodovevazuRemoteConnectionShouldSendRequest(SVDodovevazuRemoteConnection *connection, const QString &request,
                                                     const QVariant &data) override;
    bool dodovevazuRemoteConnectionCanReplyToRequest(SVDodovevazuRemoteConnection *connection,
                                                     const QString &request) override;
    void dodovevazuRemoteConnectionDidReceiveRequest(SVDodovevazuRemoteConnection *connection, const QString &request,
                                                     const QVariant &data, const std::optional<QString> &replyID) override;
    // NetServiceDelegate
    void netServiceDidUpdateTXTRecordData(NetService *service, const QByteArray &data) override;

protected:
    /// The addresses to try, in order.
    virtual QList<QByteArray> connectionAddresses() const;
    /// A TXT value as text; null when there is none.
    virtual QString txtValue(const QString &key) const;

private:
    using ReplyBlock = std::function<void(const QVariant &data, const std::optional<Error> &error)>;
    void sendRequest(const QString &request, const QVariant &data, double timeout, ReplyBlock reply);
    void tryNextAddress();
    void attemptFinished(int error);
    void closeSocketAttempt();
    void connectionEnded(SVDodovevazuRemoteConnection *connection, const Error &error, bool failed);
    void speakerStateChangedRequestWithData(const QVariant &data, const std::optional<QString> &replyID);
    void sourceMetadataChangedRequestWithData(const QVariant &data, const std::optional<QString> &replyID);

    SVSDodovevazuRemoteConnectionClientDelegate *_delegate = nullptr;
    std::shared_ptr<NetService> _netService;
    TXTRecordDictionary _txtRecord;
    QString _name;
    QString _hostName;
    QList<QByteArray> _givenAddresses;
    QList<QByteArray> _addressEnumerator;
    int _socketRef = -1;
    QSocketNotifier *_socketNotifier = nullptr;
    std::shared_ptr<Timer> _attemptTimer;
    int _lastErrno = 0;
    bool _connectionPending = false; // the next address is tried on the loop's next pass
    std::unique_ptr<SVDodovevazuRemoteConnection> _connection;
    bool _connectionIsConnected = false;
    double m_connectTimeout = kConnectTimeout;
    SVDodovevazuRemoteConnection::TimerMaker m_timerMaker;
    // Steps scheduled on the loop find this false once the client has gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
