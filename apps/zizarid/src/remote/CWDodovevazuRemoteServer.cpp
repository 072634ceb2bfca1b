// The Dodovevazu remote-control server: listening, publication, and the list of clients.
#include "remote/CWDodovevazuRemoteServer.h"

#include "remote/CWDodovevazuImageEncoder.h"

#include "engine/CWSpeakerMetadataProvider.h"
#include "vadedeza/HWConnection.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"
#include "virirez/FNNetwork.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kListenBacklog = 1;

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
    // Anyone on the network can open connections: past the limit they are turned away at once.
    if (int(_connections.size()) >= m_environment->maximumConnections) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Too many remote-control connections; closing fd %i", fd);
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
    const QByteArray peer(reinterpret_cast<const char *>(&address), qsizetype(std::min<socklen_t>(length, 128)));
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
    const bool scheduled = !m_closedConnections.empty();
    m_closedConnections.push_back(std::move(connection));
    if (!scheduled && _fdRef4)
        QTimer::singleShot(0, _fdRef4.get(), [this] { m_closedConnections.clear(); });
}

void CWDodovevazuRemoteServer::closeAllConnections()
{
    auto connections = std::move(_connections);
    _connections.clear();
    for (auto &connection : connections) {
        NotificationCenter::defaultCenter().removeObserver(this, QString(),
                                                           static_cast<HWConnectionDelegate *>(connection.get()));
        connection->close();
        releaseLater(connection);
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
