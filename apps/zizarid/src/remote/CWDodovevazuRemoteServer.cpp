// The Dodovevazu remote-control server: listening, publication, and the list of clients.
#include "remote/CWDodovevazuRemoteServer.h"

#include "remote/CWDodovevazuImageEncoder.h"

#include "engine/CWSpeakerMetadataProvider.h"
#include "vadedeza/HWConnection.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"
#include "virirez/FNMemory.h"
#include "virirez/FNNetwork.h"

#include <QHash>
#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/// Clients that connect together wait in the queue until the loop accepts them: with a shorter
/// queue their connection requests are dropped, and each waits a second or more to try again.
constexpr int kListenBacklog = 64;
/// Less than this let go with closed clients stays with the allocator for its next use.
constexpr qsizetype kReturnedMemoryThreshold = 1024 * 1024;
constexpr int kReturnAgainAfterMs = 2000;

const QString kInstanceIdentifierKey = QStringLiteral("instance-identifier");

void closeDescriptor(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

std::unique_ptr<CWDodovevazuRemoteServer>
CWDodovevazuRemoteServer::serverWithRemoteControlUnit(CWRemoteControlUnit *unit, CWDodovevazuRemoteEnvironment environment)
{
    int fd4 = -1;
    int fd6 = -1;
    const int port = FNBindSocketsToPort(&fd4, &fd6, SOCK_STREAM, -1,
                                         environment.loopbackOnly ? FNBindAddress::Loopback : FNBindAddress::Any);
    if (port <= 0 || fd4 < 0) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "bind() returned error %s (%d)", strerror(errno), errno);
        closeDescriptor(fd4);
        closeDescriptor(fd6);
        return nullptr;
    }
    if (::listen(fd4, kListenBacklog) != 0 || (fd6 >= 0 && ::listen(fd6, kListenBacklog) != 0)) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "listen() returned error %s (%d)", strerror(errno), errno);
        closeDescriptor(fd4);
        closeDescriptor(fd6);
        return nullptr;
    }
    return std::unique_ptr<CWDodovevazuRemoteServer>(
        new CWDodovevazuRemoteServer(unit, std::move(environment), fd4, fd6, port));
}

CWDodovevazuRemoteServer::CWDodovevazuRemoteServer(CWRemoteControlUnit *unit, CWDodovevazuRemoteEnvironment environment,
                                                   int fd4, int fd6, int port)
    : m_fd4(fd4),
      m_fd6(fd6),
      _port(port),
      _remoteControlUnit(unit),
      m_environment(std::make_shared<const CWDodovevazuRemoteEnvironment>(std::move(environment))),
      m_imageEncoder(std::make_shared<CWDodovevazuImageEncoder>())
{
    _fdRef4 = std::make_unique<QSocketNotifier>(m_fd4, QSocketNotifier::Read);
    QObject::connect(_fdRef4.get(), &QSocketNotifier::activated, [this] { _didGetConnectionOnSocket(m_fd4); });
    if (m_fd6 >= 0) {
        _fdRef6 = std::make_unique<QSocketNotifier>(m_fd6, QSocketNotifier::Read);
        QObject::connect(_fdRef6.get(), &QSocketNotifier::activated, [this] { _didGetConnectionOnSocket(m_fd6); });
    }

    _netService = std::make_unique<NetService>(NetServiceLocalDomain, CWDodovevazuRemoteServiceType, m_environment->serviceName, _port);
    _netService->setDelegate(this);
    updateTXTRecord();
    _netService->publish();

    m_metadataObserver.observe(CWSpeakerMetadataProviderDidUpdateNotification, nullptr,
                               [this](const Notification &) { metadataProviderDidUpdate(); });
}

CWDodovevazuRemoteServer::~CWDodovevazuRemoteServer()
{
    m_metadataObserver.removeAll();
    NotificationCenter::defaultCenter().removeObserver(this);
    _fdRef4.reset();
    _fdRef6.reset();
    closeDescriptor(m_fd4);
    closeDescriptor(m_fd6);
    closeAllConnections();
    // Not inside any connection's call now: what waited for a later pass goes at once.
    m_closedConnections.clear();
    if (m_releasedBytes >= kReturnedMemoryThreshold)
        FNReturnFreeMemoryToSystem();
    if (_netService) {
        _netService->setDelegate(nullptr);
        _netService->stop();
    }
}

// ---- clients

void CWDodovevazuRemoteServer::_didGetConnectionOnSocket(int listeningSocket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listeningSocket, reinterpret_cast<sockaddr *>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "accept() returned error %s (%d)", strerror(errno), errno);
        return;
    }
    const QByteArray peer(reinterpret_cast<const char *>(&address), qsizetype(std::min<socklen_t>(length, 128)));
    if (!makeRoomForHost(CWDodovevazuRemoteServerConnection::hostKeyOfAddress(peer))) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "A host that just made room comes straight back; not now");
        ::close(fd);
        return;
    }
    const int keepAlive = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);
    const std::shared_ptr<HWServerConnection> stream = HWServerConnection::create(fd);
    if (!stream) {
        FNLogError(QStringLiteral("Could not create server connection with fd %1").arg(fd));
        ::close(fd);
        return;
    }
    auto connection = std::make_shared<CWDodovevazuRemoteServerConnection>(peer, m_environment, m_imageEncoder, this);
    if (const ErrorOr error = connection->openConnection(stream)) {
        FNLogError(QStringLiteral("Error opening server connection: %1").arg(error->debugDescription()));
        connection->invalidate();
        return;
    }
    _connections.push_back(connection);
    const void *object = static_cast<HWConnectionDelegate *>(connection.get());
    const auto closed = [this](const Notification &notification) { dodovevazuRemoteServerConnectionDidClose(notification); };
    NotificationCenter::defaultCenter().addObserver(this, HWConnectionDelegateDidCloseNotification, object, closed);
    NotificationCenter::defaultCenter().addObserver(this, HWConnectionDelegateErrorNotification, object, closed);
}

void CWDodovevazuRemoteServer::dodovevazuRemoteServerConnectionDidClose(const Notification &notification)
{
    // Both the error and the close notification come for a failed connection: the first one
    // takes it out, the second finds nothing to do.
    const auto found = std::find_if(_connections.begin(), _connections.end(), [&notification](const auto &connection) {
        return static_cast<HWConnectionDelegate *>(connection.get()) == notification.object;
    });
    if (found == _connections.end())
        return;
    std::shared_ptr<CWDodovevazuRemoteServerConnection> connection = *found;
    _connections.erase(found);
    NotificationCenter::defaultCenter().removeObserver(this, QString(), notification.object);
    connection->invalidate();
    // The connection is inside the call that posted this: it goes on a later pass of the loop.
    releaseLater(std::move(connection));
}

void CWDodovevazuRemoteServer::releaseLater(std::shared_ptr<CWDodovevazuRemoteServerConnection> connection)
{
    m_releasedBytes += connection->mostHeldAndQueuedByteCount();
    m_closedConnections.push_back(std::move(connection));
    scheduleTidying();
}

void CWDodovevazuRemoteServer::scheduleTidying()
{
    if (m_tidyingScheduled || !_fdRef4)
        return;
    m_tidyingScheduled = true;
    QTimer::singleShot(0, _fdRef4.get(), [this] {
        m_tidyingScheduled = false;
        m_closedConnections.clear();
        // Clients that held large unfinished frames or many unread replies are gone: what they
        // held goes back to the system, not only to the allocator.
        if (m_releasedBytes >= kReturnedMemoryThreshold) {
            FNReturnFreeMemoryToSystem();
            // And once more when the burst is over: clients that go together are let go over
            // several passes, and what the later ones free would stay with the allocator.
            QTimer::singleShot(kReturnAgainAfterMs, _fdRef4.get(), [] { FNReturnFreeMemoryToSystem(); });
        }
        m_releasedBytes = 0;
    });
}

void CWDodovevazuRemoteServer::closeConnection(const std::shared_ptr<CWDodovevazuRemoteServerConnection> &connection)
{
    const auto found = std::find(_connections.begin(), _connections.end(), connection);
    if (found == _connections.end())
        return;
    _connections.erase(found);
    NotificationCenter::defaultCenter().removeObserver(this, QString(),
                                                       static_cast<HWConnectionDelegate *>(connection.get()));
    connection->close();
    releaseLater(connection);
}

void CWDodovevazuRemoteServer::closeAllConnections()
{
    const auto connections = _connections;
    for (const auto &connection : connections)
        closeConnection(connection);
}

std::shared_ptr<CWDodovevazuRemoteServerConnection>
CWDodovevazuRemoteServer::longestWithoutRequest(const std::function<bool(const CWDodovevazuRemoteServerConnection &)> &among) const
{
    std::shared_ptr<CWDodovevazuRemoteServerConnection> longest;
    for (const auto &connection : _connections) {
        if (among(*connection) && (!longest || connection->lastRequestTime() < longest->lastRequestTime()))
            longest = connection;
    }
    return longest;
}

// Who makes room, among the clients of the host that gives a place up:
// 1. clients that sent a message the server drops (a reply, `{}`, a request without an id):
//    whatever else they do, they spend messages on keeping themselves alive;
// 2. clients that are not linked: the handshake unfinished, nothing to wait for (no subscription,
//    no speaker request, no reply being made), or what they were sent left unread for a while;
//    in 1 and 2, the client longest without a request the server answers goes first;
// 3. linked clients, the latest arrival first: a link made earlier is kept longest, whatever later
//    clients send (requests cost a client nothing, so they cannot buy a place);
// 4. last, newcomers in their first seconds that have not yet been answered, the oldest first:
//    each has its chance to be served, however fast others come and go. Only the oldest of them,
//    up to a quarter of the places, are kept so; the others count as not linked: a crowd that
//    connects at once and says nothing pushes out no link.
// So a receiving application that subscribed and reads what it is told keeps its place while any
// place is held by a client that only keeps itself alive, and newcomers are still served.
bool CWDodovevazuRemoteServer::goesBefore(const CWDodovevazuRemoteServerConnection &a, bool aIsKeptNewcomer,
                                          const CWDodovevazuRemoteServerConnection &b, bool bIsKeptNewcomer)
{
    const auto rank = [](const CWDodovevazuRemoteServerConnection &c, bool keptNewcomer) {
        if (c.droppedMessageCount() > 0)
            return 0;
        if (keptNewcomer)
            return 3;
        return c.isLinked() ? 2 : 1;
    };
    const int rankA = rank(a, aIsKeptNewcomer);
    const int rankB = rank(b, bIsKeptNewcomer);
    if (rankA != rankB)
        return rankA < rankB;
    if (rankA == 2)
        return a.arrival() > b.arrival();
    return a.lastRequestTime() < b.lastRequestTime();
}

bool CWDodovevazuRemoteServer::makeRoomForHost(const QByteArray &host)
{
    QHash<QByteArray, int> places;
    for (const auto &connection : _connections)
        ++places[connection->hostKey()];
    std::function<bool(const CWDodovevazuRemoteServerConnection &)> giving;
    if (places.value(host) >= std::max(1, m_environment->maximumConnectionsPerHost)) {
        giving = [&host](const CWDodovevazuRemoteServerConnection &c) { return c.hostKey() == host; };
    } else if (int(_connections.size()) >= std::max(1, m_environment->maximumConnections)) {
        // A host whose client made room a moment ago and that comes straight back would take
        // another's place, whose host would do the same: clients closing each other as fast as
        // they can connect, with a newcomer's place among them. It waits its turn instead.
        const auto now = std::chrono::steady_clock::now();
        const auto holdOff = std::chrono::duration<double>(std::max(0.0, m_environment->madeRoomHoldOff));
        for (auto it = m_madeRoom.begin(); it != m_madeRoom.end();)
            it = now - it.value() >= holdOff ? m_madeRoom.erase(it) : std::next(it);
        if (m_madeRoom.contains(host))
            return false;
        // The host that holds most places gives one up; of equals, the one whose client goes first.
        const int most = *std::max_element(places.cbegin(), places.cend());
        giving = [&places, most](const CWDodovevazuRemoteServerConnection &c) { return places.value(c.hostKey()) == most; };
    } else {
        return true;
    }
    // The newcomers kept: the oldest, up to a quarter of the places (the connections are listed in
    // the order they came).
    QSet<const CWDodovevazuRemoteServerConnection *> keptNewcomers;
    const qsizetype keeping = std::max(1, m_environment->maximumConnections / 4);
    for (const auto &connection : _connections) {
        if (keptNewcomers.size() < keeping && connection->isNewcomer())
            keptNewcomers.insert(connection.get());
    }
    std::shared_ptr<CWDodovevazuRemoteServerConnection> first;
    for (const auto &connection : _connections) {
        if (giving(*connection)
            && (!first
                || goesBefore(*connection, keptNewcomers.contains(connection.get()), *first, keptNewcomers.contains(first.get()))))
            first = connection;
    }
    if (first) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Remote-control places are taken; closing a client to make room");
        // One entry per place freed within the hold-off: as many as newcomers came meanwhile.
        if (first->hostKey() != host)
            m_madeRoom.insert(first->hostKey(), std::chrono::steady_clock::now());
        closeConnection(first);
    }
    return true;
}

qsizetype CWDodovevazuRemoteServer::heldByteCount() const
{
    qsizetype held = 0;
    for (const auto &connection : _connections)
        held += connection->heldByteCount();
    return held;
}

void CWDodovevazuRemoteServer::dodovevazuRemoteServerConnectionDidReadBytes(CWDodovevazuRemoteServerConnection &)
{
    qsizetype held = heldByteCount();
    while (held > m_environment->maximumHeldBytes) {
        // The data that has waited longest goes: a client that sends a large request at once
        // finishes it before one that trickles or stalls.
        const auto longest = longestWithoutRequest([](const auto &c) { return c.heldByteCount() > 0; });
        if (!longest)
            break;
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Unfinished remote-control messages hold too much; closing the oldest");
        held -= longest->heldByteCount();
        closeConnection(longest);
    }
}

qsizetype CWDodovevazuRemoteServer::queuedByteCount() const
{
    qsizetype queued = 0;
    for (const auto &connection : _connections)
        queued += connection->queuedByteCount();
    return queued;
}

void CWDodovevazuRemoteServer::dodovevazuRemoteServerConnectionDidQueueBytes(CWDodovevazuRemoteServerConnection &connection)
{
    // A client that does not read while it asks would have its replies held for ever.
    if (connection.queuedByteCount() > m_environment->maximumQueuedBytesPerClient) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "A remote-control client leaves too much unread; closing it");
        closeConnection(connection.shared_from_this());
    }
    qsizetype queued = queuedByteCount();
    while (queued > m_environment->maximumQueuedBytes) {
        // What has waited longest unread goes: a client that reads gets its large reply.
        std::shared_ptr<CWDodovevazuRemoteServerConnection> stalest;
        std::chrono::steady_clock::time_point stalestSince;
        for (const auto &c : _connections) {
            const auto since = c->connection() ? c->connection()->oldestUnsentTime() : std::nullopt;
            if (since && (!stalest || *since < stalestSince)) {
                stalest = c;
                stalestSince = *since;
            }
        }
        if (!stalest)
            break;
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Unread remote-control replies hold too much; closing the stalest client");
        queued -= stalest->queuedByteCount();
        closeConnection(stalest);
    }
}

// ---- flags

void CWDodovevazuRemoteServer::setAllowRemoteControl(bool allow)
{
    _allowRemoteControl = allow;
    const auto connections = _connections;
    for (const auto &connection : connections)
        connection->setAllowRemoteControl(allow);
}

void CWDodovevazuRemoteServer::setAllowReverseConnect(bool allow)
{
    _allowReverseConnect = allow;
    updateTXTRecord();
    const auto connections = _connections;
    for (const auto &connection : connections)
        connection->setAllowReverseConnect(allow);
}

bool CWDodovevazuRemoteServer::dodovevazuRemoteServerConnectionAllowRemoteControl(CWDodovevazuRemoteServerConnection &)
{
    return _allowReverseConnect && _allowRemoteControl;
}

bool CWDodovevazuRemoteServer::dodovevazuRemoteServerConnectionAllowReverseConnect(CWDodovevazuRemoteServerConnection &)
{
    return _allowReverseConnect;
}

bool CWDodovevazuRemoteServer::dodovevazuRemoteServerConnectionRemoteControlAvailable(CWDodovevazuRemoteServerConnection &)
{
    return _remoteControlUnit && _remoteControlUnit->remoteControlAvailable();
}

quint16 CWDodovevazuRemoteServer::dodovevazuRemoteServerConnectionGetDACPPort(CWDodovevazuRemoteServerConnection &)
{
    return _remoteControlUnit ? _remoteControlUnit->DACPPort() : 0;
}

bool CWDodovevazuRemoteServer::dodovevazuRemoteServerConnectionPerformRemoteControlRequest(
    CWDodovevazuRemoteServerConnection &, const QString &command)
{
    if (!_remoteControlUnit || !_remoteControlUnit->remoteControlAvailable())
        return false;
    _remoteControlUnit->performRemoteControlRequest(command);
    return true;
}

// ---- publication

QMap<QString, QByteArray> CWDodovevazuRemoteServer::TXTRecordDictionary() const
{
    QMap<QString, QByteArray> record;
    const QString instance = m_environment->instanceIdentifier ? m_environment->instanceIdentifier() : QString();
    record.insert(kInstanceIdentifierKey, instance.toUtf8());
    CWSpeakerMetadataProvider *provider = m_environment->metadataProvider;
    if (!_allowReverseConnect || !provider)
        return record;
    const auto add = [&record](const char *key, const QString &value) {
        if (!value.isEmpty())
            record.insert(QString::fromLatin1(key), value.toUtf8());
    };
    add("nowplaying-title", provider->speakerMetadataTitle());
    add("nowplaying-album", provider->speakerMetadataAlbum());
    add("nowplaying-artist", provider->speakerMetadataArtist());
    add("nowplaying-bundleid", provider->speakerMetadataSourceBundleID());
    add("nowplaying-source-name", provider->speakerMetadataSourceName());
    add("nowplaying-machine-model", provider->speakerMetadataMachineModel());
    return record;
}

void CWDodovevazuRemoteServer::updateTXTRecord()
{
    if (!_netService)
        return;
    const QByteArray data = NetService::dataFromTXTRecordDictionary(TXTRecordDictionary());
    if (data.isEmpty() || !_netService->setTXTRecordData(data))
        FNLogError(QStringLiteral("Could not set CWR TXT Record"));
}

void CWDodovevazuRemoteServer::metadataProviderDidUpdate()
{
    updateTXTRecord();
    const auto connections = _connections;
    for (const auto &connection : connections)
        connection->notifyMetadataChanged();
}

void CWDodovevazuRemoteServer::willSleep()
{
    if (_netService)
        _netService->stop();
    closeAllConnections();
}

void CWDodovevazuRemoteServer::didWake()
{
    if (!_netService)
        return;
    updateTXTRecord();
    _netService->publish();
}

void CWDodovevazuRemoteServer::netServiceWillPublish(NetService *)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s", __func__);
}

void CWDodovevazuRemoteServer::netServiceDidPublish(NetService *)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s", __func__);
}

void CWDodovevazuRemoteServer::netServiceDidNotPublish(NetService *, const Error &error)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s %s", __func__, qUtf8Printable(error.debugDescription()));
}

void CWDodovevazuRemoteServer::netServiceDidStop(NetService *)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s", __func__);
}

void CWDodovevazuRemoteServer::netServiceDidUpdateTXTRecordData(NetService *, const QByteArray &)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "%s", __func__);
}
