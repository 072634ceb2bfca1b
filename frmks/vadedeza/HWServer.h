#pragma once
/// A listening TCP socket on every address (IPv6, IPv4 clients too) that hands each accepted
/// socket to its delegate, on the event loop of the thread that started it.

#include "foundation/Error.h"

#include <QtGlobal>

class HWServer;
class QSocketNotifier;

class HWServerDelegate
{
public:
    virtual ~HWServerDelegate() = default;
    /// The delegate owns the socket from now on.
    virtual void serverDidAcceptConnectionWithSocketNativeHandle(HWServer *server, int socketHandle) = 0;
};

class HWServer
{
public:
    HWServer() = default;
    ~HWServer();
    HWServer(const HWServer &) = delete;
    HWServer &operator=(const HWServer &) = delete;

    /// Listens on the port (above 0) for the delegate (not owned). Errors 1000-1003 leave the
    /// server not listening.
    ErrorOr startServerOnPort(quint16 port, HWServerDelegate *delegate);
    void stopServer();
    bool isListening() const { return m_socket >= 0; }

    /// Hands an accepted socket to the delegate; a bad handle is logged and dropped.
    void acceptConnectionWithSocketNativeHandle(int socketHandle);

private:
    void acceptPending();

    HWServerDelegate *m_delegate = nullptr;
    int m_socket = -1;
    QSocketNotifier *m_runLoopSource = nullptr;
};
