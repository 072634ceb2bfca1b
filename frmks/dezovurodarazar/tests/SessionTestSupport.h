#pragma once
// Loopback plumbing for the server and session tests: a sender's TCP connection, the accepted
// end of one, and request/response exchanges that keep the main loop turning meanwhile.

#include "TestEnv.h"

#include "dezovurodarazar/SVSSocket.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace receivertest {

using namespace std::chrono_literals;

/// A connected TCP socket to 127.0.0.1:port, or -1.
inline int connectToPort(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Everything the peer sends until it closes (or 10 s pass), spinning the main loop meanwhile
/// (the server takes connections there).
inline QByteArray readUntilClosed(int fd)
{
    QByteArray all;
    testenv::waitUntil([&] {
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            all.append(buffer, n);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }, 10s);
    return all;
}

/// Sends one request and reads its response (headers and Content-Length body), spinning the
/// main loop meanwhile so the server can work.
inline QByteArray exchange(int fd, const QByteArray &request)
{
    if (!SVSWrite(fd, request))
        return {};
    QByteArray response;
    testenv::waitUntil([&] {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            response.append(buffer, n);
        const qsizetype end = response.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const qsizetype at = response.indexOf("Content-Length: ");
        const int length = at >= 0 ? response.mid(at + 16, response.indexOf("\r\n", at) - at - 16).toInt() : 0;
        return response.size() >= end + 4 + length;
    }, 10s);
    return response;
}

/// A loopback TCP connection: the accepted end (for a session) and the sender's end.
struct LoopbackPair
{
    LoopbackPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr *>(&address), length);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        sender = connectToPort(ntohs(address.sin_port));
        accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }
    ~LoopbackPair()
    {
        if (sender >= 0)
            ::close(sender);
    }
    int accepted = -1; // the session owns it
    int sender = -1;
};

} // namespace receivertest
