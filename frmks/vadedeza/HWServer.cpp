// The listening socket: accepts on the event loop and hands sockets over.
#include "vadedeza/HWServer.h"

#include "vadedeza/HWError.h"

#include "foundation/Assert.h"
#include "virirez/FNLogError.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Stopping here matters because the notifier's lambda holds a bare `this`: it has to be
// disconnected before the object is gone. On a server that never started or has already stopped,
// this does nothing more.
HWServer::~HWServer()
{
    stopServer();
}

// `m_socket` and `m_runLoopSource` are set only after listening has succeeded, so a failed start
// leaves `isListening()` false and another attempt possible.
ErrorOr HWServer::startServerOnPort(quint16 port, HWServerDelegate *delegate)
{
    FN_PARAMETER_ASSERT(port > 0);
    FN_PARAMETER_ASSERT(delegate);
    FN_ASSERT(!isListening(), "Server already started.");
    m_delegate = delegate;

    // Non-blocking, because `acceptPending` calls accept until nothing is left; a blocking socket
    // would hang the event loop on the last call.
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
        return HWError(HWErrorCouldNotCreateSocket, QStringLiteral("Could not create socket."));
    // One socket for both families: IPv4 clients arrive as mapped addresses.
    const int off = 0;
    // Lets the port be bound again while connections of an earlier run still linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    // The port goes in network byte order: 7000 is 0x1B58 and is stored as the bytes 1B 58.
    address.sin6_port = htons(port);
    address.sin6_flowinfo = 0;
    address.sin6_addr = in6addr_any;
    address.sin6_scope_id = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        // Saved first, since `close` may overwrite errno.
        const int error = errno;
        ::close(fd);
        Error failure = HWError(HWErrorCouldNotSetSocketAddress, QStringLiteral("Could not set socket address."));
        // Bind and listen share one error code; the underlying errno tells the causes apart, such
        // as EADDRINUSE for a port already taken.
        failure.userInfo().insert(NSUnderlyingErrorKey, QVariant::fromValue(Error::posix(error)));
        return failure;
    }
    m_socket = fd;
    m_runLoopSource = new QSocketNotifier(fd, QSocketNotifier::Read);
    QObject::connect(m_runLoopSource, &QSocketNotifier::activated, m_runLoopSource, [this] { acceptPending(); });
    return std::nullopt;
}

void HWServer::acceptPending()
{
    // Every client that is waiting, not one per wake-up: a burst of connections is served at once.
    for (;;) {
        // The accepted socket is left in blocking mode, as accept4 does not pass on the listener's
        // non-blocking flag; `HWSocket` switches it when it becomes connected.
        const int handle = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (handle < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
                FNLogError(QStringLiteral("accept: %1").arg(QString::fromLocal8Bit(strerror(errno))));
            // This client gave up while queued, but others may be waiting behind it, so the loop
            // goes on. EAGAIN means the queue is empty and ends it.
            if (errno == ECONNABORTED)
                continue;
            return;
        }
        acceptConnectionWithSocketNativeHandle(handle);
        // The delegate may have stopped the server.
        if (m_socket < 0)
            return;
    }
}

void HWServer::acceptConnectionWithSocketNativeHandle(int socketHandle)
{
    // From this call on the delegate owns the descriptor. Without a delegate nobody would, so a
    // valid one is closed below.
    if (socketHandle > 0 && m_delegate) {
        m_delegate->serverDidAcceptConnectionWithSocketNativeHandle(this, socketHandle);
        return;
    }
    if (socketHandle <= 0)
        FNLogError(QStringLiteral("Accepted connection with bad socket native handle: %1").arg(socketHandle));
    else
        ::close(socketHandle);
}

void HWServer::stopServer()
{
    m_delegate = nullptr;
    if (m_runLoopSource) {
        // The notifier is silenced before the descriptor is closed, as the system may give the
        // same number to another file at once.
        m_runLoopSource->setEnabled(false);
        // Deleted later: the server may be stopped from within its own accept.
        m_runLoopSource->disconnect();
        m_runLoopSource->deleteLater();
        m_runLoopSource = nullptr;
    }
    if (m_socket >= 0) {
        ::close(m_socket);
        // Makes `isListening()` false, ends an `acceptPending` loop that is still running, and
        // keeps a second stop from closing the descriptor again.
        m_socket = -1;
    }
}
