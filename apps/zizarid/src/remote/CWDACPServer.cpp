// The DACP server: the listening port, its clients and its publication.
#include "remote/CWDACPServer.h"

#include "remote/CWRemoteControlError.h"
#include "vadedeza/HWConnection.h"
#include "vadedeza/HWError.h"
#include "virirez/FNLogError.h"

#include <cerrno>
#include <unistd.h>

namespace {

/// Whether a failed start of the listener means only that the port is taken.
bool isPortInUse(const Error &error)
{
    const std::optional<Error> underlying = error.underlyingError();
    return error.domain() == HWErrorDomain && underlying && underlying->domain() == NSPOSIXErrorDomain
        && underlying->code() == EADDRINUSE;
}

} // namespace

CWDACPServer::CWDACPServer(QString serviceIdentifier) : _serviceIdentifier(std::move(serviceIdentifier))
{
    _clientConnections.reserve(kMaximumClients);
}

CWDACPServer::~CWDACPServer()
{
    shutItAllDown();
}

bool CWDACPServer::isPublished() const
{
    return _servicePublisher && _servicePublisher->publicationStatus() != CWDACPServicePublisher::NotPublished;
}

ErrorOr CWDACPServer::startDACPServer()
{
    // The port is taken by binding it, not by asking first whether it is free: nobody can take it
    // between the question and the bind.
    quint16 candidate = kPortBeforeFirst;
    for (;;) {
        candidate = quint16(candidate + 1);
        if (candidate == 0) {
            _port = 0;
            return CWErrorWithCode(CWErrorNoFreeDACPPort);
        }
        auto server = std::make_unique<HWServer>();
        const ErrorOr error = server->startServerOnPort(candidate, this);
        if (!error) {
            _server = std::move(server);
            _port = candidate;
            break;
        }
        if (!isPortInUse(*error))
            return error;
    }

    _servicePublisher = std::make_unique<CWDACPServicePublisher>(_serviceIdentifier);
    const std::weak_ptr<CWDACPServer> weak = weak_from_this();
    _servicePublisher->setPublicationStatusObserver([this, weak] {
        // The observer runs inside the publisher; the server may be held only by this call.
        const auto keep = weak.lock();
        publicationStatusDidChange();
    });
    if (ErrorOr error = _servicePublisher->publishDACPServiceWithPort(_port)) {
        shutItAllDown();
        return error;
    }
    return std::nullopt;
}

void CWDACPServer::stopDACPServer()
{
    shutItAllDown();
}

void CWDACPServer::publicationStatusDidChange()
{
    if (!_servicePublisher)
        return;
    const qint64 status = _servicePublisher->publicationStatus();
    // Refused for good: nothing would find this server again. Withdrawn while the daemon is away:
    // it comes back by itself, so the server stays.
    if (status == CWDACPServicePublisher::NotPublished && _servicePublisher->publicationError())
        shutItAllDown();
    NotificationCenter::defaultCenter().postNotification(CWDACPServerPublicationDidChangeNotification, this,
                                                         {{CWDACPServerPublicationStatusKey, status}});
}

void CWDACPServer::serverDidAcceptConnectionWithSocketNativeHandle(HWServer *, int socketHandle)
{
    if (_clientConnections.size() >= kMaximumClients) {
        ::close(socketHandle);
        return;
    }
    auto connection = std::make_shared<CWDACPConnection>(m_idleTimeout);
    _clientConnections.push_back(connection);
    const std::shared_ptr<HWServerConnection> stream = HWServerConnection::create(socketHandle);
    ErrorOr error;
    if (!stream)
        error = HWError(HWErrorCouldNotCreateSocket, QStringLiteral("Could not create socket."));
    else
        error = connection->openConnection(stream);
    if (error) {
        FNLogError(QStringLiteral("%1 Connection error: %2").arg(QLatin1String(__func__), error->debugDescription()));
        removeClientConnection(connection.get());
        return;
    }
    NotificationCenter::defaultCenter().addObserver(this, QString(), connection.get(),
                                                    [this](const Notification &notification) {
                                                        clientConnectionDidPostNotification(notification);
                                                    });
}

void CWDACPServer::clientConnectionDidPostNotification(const Notification &notification)
{
    if (notification.name == HWConnectionDelegateDidCloseNotification) {
        auto *connection = notification.objectAs<CWDACPConnection>();
        NotificationCenter::defaultCenter().removeObserver(this, QString(), connection);
        // Held for the rest of this call: the set may have held the last reference.
        std::shared_ptr<CWDACPConnection> keep;
        for (const auto &client : _clientConnections) {
            if (client.get() == connection)
                keep = client;
        }
        removeClientConnection(connection);
        if (keep)
            keep->closeConnectionWithError(std::nullopt);
    } else if (notification.name == CWDACPDidReceiveControlRequestNotification) {
        NotificationCenter::defaultCenter().postNotification(CWDACPDidReceiveControlRequestNotification, this,
                                                             notification.userInfo);
    }
}

void CWDACPServer::removeClientConnection(CWDACPConnection *connection)
{
    std::erase_if(_clientConnections, [connection](const auto &client) { return client.get() == connection; });
}

void CWDACPServer::shutItAllDown()
{
    if (_didServerStop)
        return;
    _didServerStop = true;
    NotificationCenter::defaultCenter().removeObserver(this);
    if (_servicePublisher) {
        _servicePublisher->setPublicationStatusObserver(nullptr);
        _servicePublisher->unpublishDACPService();
    }
    if (_server)
        _server->stopServer();
    const auto clients = std::move(_clientConnections);
    _clientConnections.clear();
    for (const auto &client : clients)
        client->closeConnectionWithError(std::nullopt);
}
