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
    const int keepAlive = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);
    const std::shared_ptr<HWServerConnection> stream = HWServerConnection::create(fd);
    if (!stream) {
        FNLogError(QStringLiteral("Could not create server connection with fd %1").arg(fd));
        ::close(fd);
        return;
    }
    const QByteArray peer(reinterpret_cast<const char *>(&address), qsizetype(std::min<socklen_t>(length, 128)));
    makeRoomForHost(CWDodovevazuRemoteServerConnection::hostKeyOfAddress(peer));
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
    m_releasedBytes += connection->mostHeldByteCount();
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
        // Clients that held large unfinished frames are gone: what they held goes back to the
        // system, not only to the allocator.
        if (m_releasedBytes >= kReturnedMemoryThreshold)
            FNReturnFreeMemoryToSystem();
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

void CWDodovevazuRemoteServer::makeRoomForHost(const QByteArray &host)
{
    QHash<QByteArray, int> places;
    for (const auto &connection : _connections)
        ++places[connection->hostKey()];
    QByteArray giving;
    if (places.value(host) >= std::max(1, m_environment->maximumConnectionsPerHost)) {
        giving = host;
    } else if (int(_connections.size()) >= std::max(1, m_environment->maximumConnections)) {
        // The host that holds most places gives one up; of equals, the one whose client has gone
        // longest without a request.
        const int most = *std::max_element(places.cbegin(), places.cend());
        const auto longest = longestWithoutRequest([&](const CWDodovevazuRemoteServerConnection &connection) {
            return places.value(connection.hostKey()) == most;
        });
        giving = longest ? longest->hostKey() : QByteArray();
    } else {
        return;
    }
    if (const auto connection = longestWithoutRequest([&](const auto &c) { return c.hostKey() == giving; })) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Remote-control places are taken; closing the client longest without a request");
        closeConnection(connection);
    }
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
