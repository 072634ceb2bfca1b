/*
 * Wraps IPv4 loopback sockets for tests. Constructors and unusedTCPPort both go through
 * bindToLoopback, which binds and then asks the system for the port it got. Addresses travel as
 * the raw bytes of a sockaddr_in, which sendTo casts back for the system call.
 */
#include "LoopbackUDPSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testenv {

uint16_t bindToLoopback(int socket, in_addr host, uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr = host;
    ::bind(socket, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    // Port 0 lets the system choose, so the real number has to be read back from the socket.
    socklen_t length = sizeof sin;
    ::getsockname(socket, reinterpret_cast<sockaddr *>(&sin), &length);
    return ntohs(sin.sin_port);
}

LoopbackUDPSocket::LoopbackUDPSocket() : LoopbackUDPSocket("127.0.0.1") {}

LoopbackUDPSocket::LoopbackUDPSocket(const char *host, uint16_t port)
{
    ::inet_pton(AF_INET, host, &m_host);
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    m_port = bindToLoopback(m_socket, m_host, port);
}

uint16_t unusedTCPPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const uint16_t port = bindToLoopback(probe);
    ::close(probe);
    return port;
}

LoopbackUDPSocket::~LoopbackUDPSocket()
{
    close();
}

void LoopbackUDPSocket::close()
{
    // Makes a second call harmless, as when the destructor follows an explicit close(). m_port is
    // kept, so port() and address() still name the abandoned port.
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

QByteArray LoopbackUDPSocket::address() const
{
    char host[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &m_host, host, sizeof host);
    return loopbackAddress(m_port, host);
}

QByteArray loopbackAddress(uint16_t port, const char *host)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &sin.sin_addr);
    return QByteArray(reinterpret_cast<const char *>(&sin), sizeof sin);
}

bool LoopbackUDPSocket::sendTo(uint16_t port, const QByteArray &datagram) const
{
    const QByteArray to = loopbackAddress(port);
    return ::sendto(m_socket, datagram.constData(), size_t(datagram.size()), 0,
                    reinterpret_cast<const sockaddr *>(to.constData()), socklen_t(to.size()))
        == datagram.size();
}

std::optional<QByteArray> LoopbackUDPSocket::receive(std::chrono::milliseconds timeout, uint16_t *fromPort) const
{
    pollfd fd{m_socket, POLLIN, 0};
    if (::poll(&fd, 1, int(timeout.count())) <= 0)
        return std::nullopt;
    // Larger than any UDP payload over IPv4, so no datagram is cut short. An empty datagram gives
    // an empty array, not nullopt.
    char buffer[65536];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t received = ::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
    if (received < 0)
        return std::nullopt;
    if (fromPort)
        *fromPort = ntohs(from.sin_port);
    return QByteArray(buffer, received);
}

} // namespace testenv
