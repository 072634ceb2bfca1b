#pragma once
/// The receiver's UDP socket for one RTP stream (audio, control or timing): reads one datagram at
/// a time, waiting on the session's close signaler as well. Its port is not shared with any
/// other socket (no SO_REUSEADDR).

#include "dezovurodarazar/SVSSocket.h"
#include "foundation/Error.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

/// Room for several datagrams taken in one system call (recvmmsg), for a reading thread that
/// wakes once for all that waits rather than once a datagram. Memory the kernel does not write
/// into is never touched, so room for large datagrams costs address space, not memory.
class SVSUDPPacketBatch
{
public:
    SVSUDPPacketBatch(int capacity, size_t maxLength);
    ~SVSUDPPacketBatch();
    SVSUDPPacketBatch(const SVSUDPPacketBatch &) = delete;
    SVSUDPPacketBatch &operator=(const SVSUDPPacketBatch &) = delete;

    int capacity() const { return int(mSources.size()); }
    /// The datagrams of the last read: each one's bytes (empty ones included) and source.
    int count() const { return mCount; }
    std::span<const uint8_t> packet(int index) const;
    const sockaddr_storage &source(int index) const { return mSources[size_t(index)]; }
    /// How long ago (seconds) datagram `index` arrived, on a socket that stamps arrivals
    /// (`SVSUDPSocket::enableArrivalStamps`); 0 otherwise.
    double arrivalAge(int index) const;

private:
    friend class SVSUDPSocket;
    /// Points every header at its room again (the kernel rewrites lengths).
    mmsghdr *prepared();

    const size_t mMaxLength;
    std::unique_ptr<uint8_t[]> mBytes;
    std::unique_ptr<mmsghdr[]> mHeaders;
    std::vector<iovec> mVectors;
    std::vector<sockaddr_storage> mSources;
    /// Each datagram's control data: room for its arrival stamp.
    std::unique_ptr<uint8_t[]> mControl;
    int mCount = 0;
};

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
    /// Like the readPacket above, but takes every datagram already waiting on the descriptor that
    /// became readable, as many as the batch holds: their number (empty datagrams are in it), 0
    /// when the wake descriptor was readable first, -1 with *error set.
    int readPackets(SVSUDPPacketBatch &batch, Error *error, int wakeDescriptor);
    /// The datagrams waiting on the descriptor the last readPackets read, without waiting: their
    /// number, 0 when there are none, -1 with *error set.
    int readWaitingPackets(SVSUDPPacketBatch &batch, Error *error);
    /// Has the kernel stamp each datagram's arrival, for readers that time exchanges by it (see
    /// `SVSUDPPacketBatch::arrivalAge`). False when a descriptor refuses.
    bool enableArrivalStamps();
    /// One datagram to `address` from the descriptor of its family, without connecting the
    /// socket (another thread may be reading it).
    bool sendDataToAddress(std::span<const uint8_t> data, const sockaddr_storage &address);

    int _socketType() const override { return 2; }

protected:
    QString className() const override { return QStringLiteral("SVSUDPSocket"); }

private:
    using SVSSocket::SVSSocket;
    /// Waits for either socket (answers its descriptor), the wake descriptor (kWoken, its count
    /// taken) or the close (-1, *error set).
    int _waitReadable(int wakeDescriptor, Error *error);
    static constexpr int kWoken = -2;
    /// One recvfrom on `readable`: the count (0 for an empty datagram), or -1 with *error set.
    qsizetype _receive(int readable, std::span<uint8_t> buffer, Error *error, sockaddr_storage *source);
    /// One recvmmsg on `readable` that does not wait: the number of datagrams, 0 when none
    /// waits, -1 with *error set.
    int _receiveWaiting(int readable, SVSUDPPacketBatch &batch, Error *error);

    /// The descriptor readPackets last read from.
    int mLastReadable = -1;
};
