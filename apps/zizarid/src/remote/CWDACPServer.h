#pragma once
/// The DACP server: where AirPlay receivers send their remote buttons. It listens on the first
/// free port above 53561, serves at most 128 clients at a time (one `CWDACPConnection` each),
/// publishes itself as "_dacp._tcp", and posts every command a client sends again as its own
/// "CWDACPDidReceiveControlRequestNotification". Shut down once, it is not started again.
///
/// Main thread only.

#include "remote/CWDACPConnection.h"
#include "remote/CWDACPServicePublisher.h"
#include "vadedeza/HWServer.h"

#include "foundation/NotificationCenter.h"

#include <QString>

#include <memory>
#include <vector>

/// Posted by the server (object the server) whenever its publication's status changes; the
/// status is under "publicationStatus". A status of 0 means receivers cannot find the server now.
inline const QString CWDACPServerPublicationDidChangeNotification = QStringLiteral("CWDACPServerPublicationDidChangeNotification");
inline const QString CWDACPServerPublicationStatusKey = QStringLiteral("publicationStatus");

class CWDACPServer : public HWServerDelegate, public std::enable_shared_from_this<CWDACPServer>
{
public:
    /// The port search starts above this one.
    static constexpr quint16 kPortBeforeFirst = 53561;
    static constexpr size_t kMaximumClients = 128;

    explicit CWDACPServer(QString serviceIdentifier);
    ~CWDACPServer() override;
    CWDACPServer(const CWDACPServer &) = delete;
    CWDACPServer &operator=(const CWDACPServer &) = delete;

    /// Listens on the first port above 53561 that can be bound (error 33 when none can), then
    /// publishes; a listening or publishing failure is answered and leaves the server shut down.
    ErrorOr startDACPServer();
    void stopDACPServer();

    /// The port in use; 0 before a start and after a failed search.
    quint16 port() const { return _port; }
    const QString &serviceIdentifier() const { return _serviceIdentifier; }
    /// Whether receivers can find the server: the publication is out or on its way.
    bool isPublished() const;
    /// Whether the server has shut down (it does not start again).
    bool didStop() const { return _didServerStop; }
    size_t clientConnectionCount() const { return _clientConnections.size(); }
    CWDACPServicePublisher *servicePublisher() const { return _servicePublisher.get(); }
    /// Seconds a client may stay silent before its connection is closed (for new clients).
    void setIdleTimeout(double seconds) { m_idleTimeout = seconds; }

    void serverDidAcceptConnectionWithSocketNativeHandle(HWServer *server, int socketHandle) override;
    void clientConnectionDidPostNotification(const Notification &notification);

private:
    void shutItAllDown();
    void publicationStatusDidChange();
    void removeClientConnection(CWDACPConnection *connection);

    std::vector<std::shared_ptr<CWDACPConnection>> _clientConnections;
    quint16 _port = 0;
    std::unique_ptr<HWServer> _server;
    std::unique_ptr<CWDACPServicePublisher> _servicePublisher;
    bool _didServerStop = false;
    QString _serviceIdentifier;
    double m_idleTimeout = CWDACPConnection::kIdleTimeout;
};
