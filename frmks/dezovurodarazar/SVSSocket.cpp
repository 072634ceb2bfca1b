/*
 * Provides the stall-bounded write and the base class for sockets bound on IPv4 and IPv6. The
 * constructor opens a descriptor for each family on one port, connectToAddress picks the one that
 * fits the peer, and sendData writes to that one through SVSWrite. The destructor closes both.
 */
#include "dezovurodarazar/SVSSocket.h"

#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "virirez/FNDebugCenter.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

bool SVSWrite(int descriptor, const QByteArray &data, const SVSSocketCloseSignaler *closeSignaler, int stallMilliseconds)
{
    using Clock = std::chrono::steady_clock;
    qsizetype offset = 0;
    // Assumed until send() answers ENOTSOCK; from then on the loop uses write(), which may block
    // on a blocking descriptor.
    bool socket = true;
    auto stalledSince = Clock::now();
    while (offset < data.size()) {
        const size_t length = size_t(data.size() - offset);
        // Sockets are written without blocking and without SIGPIPE; anything else (a pipe in a
        // test) with a plain write.
        ssize_t written = socket ? ::send(descriptor, data.constData() + offset, length, MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::write(descriptor, data.constData() + offset, length);
        if (written < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (written > 0) {
            offset += written;
            // The bound counts from the last progress, not from the start, so a slow peer that
            // keeps reading can take far longer than stallMilliseconds in total.
            stalledSince = Clock::now();
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The peer's buffer is full: wait for room, for the close, or for the stall bound.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stalledSince + std::chrono::milliseconds(stallMilliseconds)
                                                                       - Clock::now()).count();
        // Rounding up keeps a remainder below a millisecond from counting as expired: 0.4 ms left
        // becomes a wait of 1 ms, not a timeout.
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd descriptors[2] = {{descriptor, POLLOUT, 0}, {closeSignaler ? closeSignaler->readEnd() : -1, POLLIN, 0}};
        const int ready = ::poll(descriptors, closeSignaler ? 2 : 1, int(std::min<decltype(left)>(left, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            return false;
        // The close wins even when there is room again. Other events, such as an error on the
        // descriptor, lead back to the write, which reports them through errno.
        if (ready > 0 && closeSignaler && (descriptors[1].revents & POLLIN)) {
            errno = ECANCELED;
            return false;
        }
    }
    return true;
}

SVSSocket::SVSSocket(int socketType, std::shared_ptr<SVSSocketCloseSignaler> closeSignaler, int preferredPort,
                     FNBindAddress bindAddress)
    : mCloseSignaler(std::move(closeSignaler))
{
    // A socketType of 1 makes stream sockets, any other value datagram sockets.
    mPort = FNBindSocketsToPort(&mSocket4, &mSocket6, socketType == 1 ? SOCK_STREAM : SOCK_DGRAM, preferredPort,
                                bindAddress);
}

SVSSocket::~SVSSocket()
{
    if (mSocket4 >= 0)
        ::close(mSocket4);
    if (mSocket6 >= 0)
        ::close(mSocket6);
}

QString SVSSocket::humanReadableStringForAddress(const QByteArray &address)
{
    if (address.size() <= 1)
        return {};
    sockaddr_storage storage{};
    // Copied into a sockaddr_storage for correct alignment, with the size capped. The family is
    // trusted only together with a sufficient length: AF_INET with fewer bytes than a sockaddr_in
    // gives a null string.
    std::memcpy(&storage, address.constData(), std::min(size_t(address.size()), sizeof storage));
    char text[128] = {};
    if (storage.ss_family == AF_INET && size_t(address.size()) >= sizeof(sockaddr_in)) {
        if (!inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr, text, sizeof text))
            return {};
    } else if (storage.ss_family == AF_INET6 && size_t(address.size()) >= sizeof(sockaddr_in6)) {
        if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_addr, text, sizeof text))
            return {};
    } else {
        return {};
    }
    return QString::fromLatin1(text);
}

QString SVSSocket::description() const
{
    return QStringLiteral("<%1 %2 port:%3>").arg(className()).arg(quintptr(this), 0, 16).arg(mPort);
}

// The choice is kept in mConnectedSocket for sendData; any family but AF_INET6 takes the IPv4
// descriptor.
bool SVSSocket::connectToAddress(const QByteArray &address)
{
    sockaddr_storage storage{};
    const size_t length = std::min(size_t(address.size()), sizeof storage);
    std::memcpy(&storage, address.constData(), length);
    mConnectedSocket = storage.ss_family == AF_INET6 ? mSocket6 : mSocket4;
    if (::connect(mConnectedSocket, reinterpret_cast<const sockaddr *>(&storage), socklen_t(length)) != 0) {
        FN_DEBUG_LOG(QStringLiteral("Application"), "connect() returned error %s (%d)", std::strerror(errno), errno);
        return false;
    }
    return true;
}

// Before the first connectToAddress the descriptor is -1, and writing data to it fails.
bool SVSSocket::sendData(const QByteArray &data)
{
    return SVSWrite(mConnectedSocket, data);
}
