#pragma once
/// The Dodovevazu remote-control server: other computers running the receiving application list
/// this computer's speakers, switch them, set their volumes, read what plays and choose the
/// source through it. It listens on one port chosen by the system, for IPv4 and IPv6, publishes
/// "_dodovevazurem._tcp." under the computer's name with a TXT record that carries the instance
/// identifier and, while reverse connect is allowed, the now-playing summary, and serves one
/// connection per client. It answers the connections' questions about what is allowed from the
/// remote-control unit's flags.
///
/// Anyone on the network can connect, so no one host may keep the others out: each host has a
/// share of the places, a newcomer gets one (a client that is not linked makes room before one
/// that is, see makeRoomForHost; only a host whose client made room a moment ago waits), and what all unfinished introductions and frames hold, and
/// what replies clients leave unread hold, are bounded (the environment's limits).
///
/// TXT record: "instance-identifier" always; "nowplaying-title", "nowplaying-album",
/// "nowplaying-artist", "nowplaying-bundleid", "nowplaying-source-name" and
/// "nowplaying-machine-model" while reverse connect is allowed and the value exists.
///
/// Main thread. The listening sockets stay open across sleep; the publication and the clients
/// do not.

#include "remote/CWDodovevazuRemoteEnvironment.h"
#include "remote/CWDodovevazuRemoteServerConnection.h"
#include "remote/CWRemoteControlUnit.h"

#include "dnssd/NetService.h"
#include "foundation/NotificationCenter.h"

#include <QByteArray>
#include <QHash>
#include <QMap>

#include <chrono>

#include <functional>
#include <memory>
#include <vector>

class CWDodovevazuImageEncoder;
class QSocketNotifier;

inline const QString CWDodovevazuRemoteServiceType = QStringLiteral("_dodovevazurem._tcp.");

class CWDodovevazuRemoteServer : public CWRemoteControlDodovevazuServer,
                                 public CWDodovevazuRemoteServerConnectionDelegate,
                                 public NetServiceDelegate
{
public:
    /// The server of the unit (not owned; may be none), or null when it cannot listen.
    static std::unique_ptr<CWDodovevazuRemoteServer> serverWithRemoteControlUnit(CWRemoteControlUnit *unit,
                                                                                  CWDodovevazuRemoteEnvironment environment);
    ~CWDodovevazuRemoteServer() override;
    CWDodovevazuRemoteServer(const CWDodovevazuRemoteServer &) = delete;
    CWDodovevazuRemoteServer &operator=(const CWDodovevazuRemoteServer &) = delete;

    quint16 port() const override { return quint16(_port); }
    void setAllowRemoteControl(bool allow) override;
    void setAllowReverseConnect(bool allow) override;
    void willSleep() override;
    void didWake() override;

    void updateTXTRecord();
    void metadataProviderDidUpdate();
    /// The TXT record as it is set now.
    QMap<QString, QByteArray> TXTRecordDictionary() const;

    bool allowsRemoteControl() const { return _allowRemoteControl; }
    bool allowsReverseConnect() const { return _allowReverseConnect; }
    const std::vector<std::shared_ptr<CWDodovevazuRemoteServerConnection>> &connections() const { return _connections; }
    NetService *netService() const { return _netService.get(); }
    const std::shared_ptr<CWDodovevazuImageEncoder> &imageEncoder() const { return m_imageEncoder; }
    /// What the clients' unfinished introductions and frames hold together.
    qsizetype heldByteCount() const;
    /// What the clients' unsent replies and notifications hold together.
    qsizetype queuedByteCount() const;
    /// Whether an IPv6 socket listens too.
    bool listensOnIPv6() const { return m_fd6 >= 0; }

    // Connection delegate.
    bool dodovevazuRemoteServerConnectionAllowRemoteControl(CWDodovevazuRemoteServerConnection &connection) override;
    bool dodovevazuRemoteServerConnectionAllowReverseConnect(CWDodovevazuRemoteServerConnection &connection) override;
    bool dodovevazuRemoteServerConnectionRemoteControlAvailable(CWDodovevazuRemoteServerConnection &connection) override;
    quint16 dodovevazuRemoteServerConnectionGetDACPPort(CWDodovevazuRemoteServerConnection &connection) override;
    bool dodovevazuRemoteServerConnectionPerformRemoteControlRequest(CWDodovevazuRemoteServerConnection &connection,
                                                                     const QString &command) override;
    void dodovevazuRemoteServerConnectionDidReadBytes(CWDodovevazuRemoteServerConnection &connection) override;
    void dodovevazuRemoteServerConnectionDidQueueBytes(CWDodovevazuRemoteServerConnection &connection) override;

    // Publication.
    void netServiceWillPublish(NetService *service) override;
    void netServiceDidPublish(NetService *service) override;
    void netServiceDidNotPublish(NetService *service, const Error &error) override;
    void netServiceDidStop(NetService *service) override;
    void netServiceDidUpdateTXTRecordData(NetService *service, const QByteArray &data) override;

private:
    CWDodovevazuRemoteServer(CWRemoteControlUnit *unit, CWDodovevazuRemoteEnvironment environment, int fd4, int fd6, int port);

    void _didGetConnectionOnSocket(int socket);
    void dodovevazuRemoteServerConnectionDidClose(const Notification &notification);
    void closeAllConnections();
    /// Takes a client out and closes it.
    void closeConnection(const std::shared_ptr<CWDodovevazuRemoteServerConnection> &connection);
    /// Frees a place for a newcomer from `host` when its share or the server is full; false when
    /// the newcomer is to wait instead (its host made room a moment ago).
    bool makeRoomForHost(const QByteArray &host);
    /// Whether `a` makes room before `b`; a kept newcomer is one of those given their first seconds.
    static bool goesBefore(const CWDodovevazuRemoteServerConnection &a, bool aIsKeptNewcomer,
                           const CWDodovevazuRemoteServerConnection &b, bool bIsKeptNewcomer);
    std::shared_ptr<CWDodovevazuRemoteServerConnection>
    longestWithoutRequest(const std::function<bool(const CWDodovevazuRemoteServerConnection &)> &among) const;
    /// Keeps a closed connection until the next pass of the loop (or the server's end).
    void releaseLater(std::shared_ptr<CWDodovevazuRemoteServerConnection> connection);
    void scheduleTidying();

    std::unique_ptr<QSocketNotifier> _fdRef4;
    std::unique_ptr<QSocketNotifier> _fdRef6;
    int m_fd4 = -1;
    int m_fd6 = -1;
    int _port = 0;
    CWRemoteControlUnit *_remoteControlUnit;
    std::shared_ptr<const CWDodovevazuRemoteEnvironment> m_environment;
    std::shared_ptr<CWDodovevazuImageEncoder> m_imageEncoder;
    std::vector<std::shared_ptr<CWDodovevazuRemoteServerConnection>> _connections;
    std::vector<std::shared_ptr<CWDodovevazuRemoteServerConnection>> m_closedConnections;
    /// The most the closed connections held.
    qsizetype m_releasedBytes = 0;
    /// Hosts whose client was closed to make room for another host's newcomer, and when.
    QHash<QByteArray, std::chrono::steady_clock::time_point> m_madeRoom;
    bool m_tidyingScheduled = false;
    std::unique_ptr<NetService> _netService;
    bool _allowRemoteControl = false;
    bool _allowReverseConnect = false;
    NotificationObserver m_metadataObserver;
};
