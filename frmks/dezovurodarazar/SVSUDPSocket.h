#pragma once
/// The receiver's UDP socket for one RTP stream (audio, control or timing): reads one datagram at
/// a time, waiting on the session's close signaler as well. Its port is not shared with any
/// other socket (no SO_REUSEADDR).

#include "dezovurodarazar/SVSSocket.h"
#include "foundation/Error.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

class SVSUDPSocket final : public SVSSocket
{
public:
    /// Null when no port can be bound.
    static std::unique_ptr<SVSUDPSocket> socketWithCloseSignaler(std::shared_ptr<SVSSocketCloseSignaler> closeSignaler,
                                                                 int preferredPort,
                                                                 FNBindAddress bindAddress = FNBindAddress::Any);

    /// The next datagram that carries bytes, at most `maxLength` of them, or an error: the
    /// session error "closed" once the close was signalled (at once, on every later call too), a
    /// POSIX error naming "read" otherwise. Empty datagrams are passed over: on UDP they end
    /// nothing.
    std::optional<QByteArray> readPacketWithMaxLength(int maxLength, Error *error);
    /// The same into the caller's buffer, without allocating (for the real-time RTP threads):
    /// the byte count, or -1 with *error set.
    qsizetype readPacket(std::span<uint8_t> buffer, Error *error, QByteArray *sourceAddress = nullptr);
    /// The same with the source as a `sockaddr_storage`, also waiting on `wakeDescriptor` (an
    /// eventfd, or -1): when that is readable first, its count is taken and 0 returned.
    qsizetype readPacket(std::span<uint8_t> buffer, Error *error, sockaddr_storage *source, int wakeDescriptor);
    /// One datagram to `address` from the descriptor of its family, without connecting the
    /// socket (another thread may be reading it).
    bool sendDataToAddress(std::span<const uint8_t> data, const sockaddr_storage &address);

    int _socketType() const override { return 2; }

protected:
    QString className() const override { return QStringLiteral("SVSUDPSocket"); }

private:
    using SVSSocket::SVSSocket;
    /// One recvfrom on `readable`: the count (0 for an empty datagram), or -1 with *error set.
    qsizetype _receive(int readable, std::span<uint8_t> buffer, Error *error, sockaddr_storage *source);
};
