#pragma once
/// A plain UDP socket on loopback standing for a sender or a receiver in network tests, and the
/// loopback addresses and ports such tests use.

#include <QByteArray>

#include <chrono>
#include <cstdint>
#include <optional>

#include <netinet/in.h>

namespace testenv {

/// Socket address bytes of 127.0.0.1 (or another loopback address) with the given port.
QByteArray loopbackAddress(uint16_t port, const char *host = "127.0.0.1");
/// Binds the socket to a loopback address (127.0.0.1 unless told) on `port` or on one the system
/// picks, and answers the port.
uint16_t bindToLoopback(int socket, in_addr host = {htonl(INADDR_LOOPBACK)}, uint16_t port = 0);
/// A loopback TCP port nobody listens on (bound for a moment, then let go).
uint16_t unusedTCPPort();

class LoopbackUDPSocket
{
public:
    /// Bound to 127.0.0.1 on a port the system picks.
    LoopbackUDPSocket();
    /// Bound to another loopback address (127.0.0.2 stands for a second host), on `port` or on
    /// one the system picks.
    explicit LoopbackUDPSocket(const char *host, uint16_t port = 0);
    ~LoopbackUDPSocket();
    LoopbackUDPSocket(const LoopbackUDPSocket &) = delete;
    LoopbackUDPSocket &operator=(const LoopbackUDPSocket &) = delete;

    uint16_t port() const { return m_port; }
    /// This socket's own address bytes.
    QByteArray address() const;

    bool sendTo(uint16_t port, const QByteArray &datagram) const;
    /// The next datagram within the time-out, with the port it came from.
    std::optional<QByteArray> receive(std::chrono::milliseconds timeout, uint16_t *fromPort = nullptr) const;
    /// Closes the socket, leaving its port with nothing behind it.
    void close();

private:
    int m_socket = -1;
    uint16_t m_port = 0;
    in_addr m_host{};
};

} // namespace testenv
