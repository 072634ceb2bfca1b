/*
 * Receives datagrams on an IPv4 and an IPv6 descriptor, singly with recvfrom or in batches with
 * recvmmsg, and sends single ones. Blocking reads first go through `_waitReadable`, which watches
 * the sockets, an optional wake descriptor and the close signaler, then receive from the
 * descriptor it names. `readPackets` remembers that descriptor so that `readWaitingPackets` can go
 * on emptying it without a wait. A batch's storage is reused by each read, so its contents must be
 * used before the next one.
 */
#include "dezovurodarazar/SVSUDPSocket.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "virirez/FNDebugCenter.h"
#include "zirorez/DatagramArrival.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// A capacity of 0 or less still gets one slot. All datagrams share one block, slot i starting at i
// * `maxLength`: with 1500, slot 2 begins at byte 3000.
SVSUDPPacketBatch::SVSUDPPacketBatch(int capacity, size_t maxLength)
    : mMaxLength(maxLength), mBytes(new uint8_t[size_t(std::max(capacity, 1)) * maxLength]), // not written: not resident
      mHeaders(new mmsghdr[size_t(std::max(capacity, 1))]), mVectors(size_t(std::max(capacity, 1))),
      mSources(size_t(std::max(capacity, 1))), mControl(new uint8_t[size_t(std::max(capacity, 1)) * kAuArrivalControlLength])
{
}

SVSUDPPacketBatch::~SVSUDPPacketBatch() = default;

std::span<const uint8_t> SVSUDPPacketBatch::packet(int index) const
{
    // A view into the batch, not a copy. The length is the one the kernel put into this header, so
    // `index` must be below `count()`.
    return {mBytes.get() + size_t(index) * mMaxLength, size_t(mHeaders[size_t(index)].msg_len)};
}

mmsghdr *SVSUDPPacketBatch::prepared()
{
    // The kernel replaces the address and control lengths with what it used; without this reset
    // the next read would offer only that much room.
    for (size_t i = 0; i < mSources.size(); ++i) {
        mVectors[i] = iovec{mBytes.get() + i * mMaxLength, mMaxLength};
        mHeaders[i] = mmsghdr{};
        mHeaders[i].msg_hdr.msg_name = &mSources[i];
        mHeaders[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
        mHeaders[i].msg_hdr.msg_iov = &mVectors[i];
        mHeaders[i].msg_hdr.msg_iovlen = 1;
        mHeaders[i].msg_hdr.msg_control = mControl.get() + i * kAuArrivalControlLength;
        mHeaders[i].msg_hdr.msg_controllen = kAuArrivalControlLength;
    }
    return mHeaders.get();
}

double SVSUDPPacketBatch::arrivalAge(int index) const
{
    // Works from the header the last read filled, so it has to be asked before the batch is read
    // into again.
    return au_arrivalAge(mHeaders[size_t(index)].msg_hdr);
}

bool SVSUDPSocket::enableArrivalStamps()
{
    bool enabled = true;
    for (const int descriptor : {mSocket4, mSocket6})
        if (descriptor >= 0)
            enabled = au_enableArrivalStamps(descriptor) && enabled;
    return enabled;
}

std::unique_ptr<SVSUDPSocket> SVSUDPSocket::socketWithCloseSignaler(std::shared_ptr<SVSSocketCloseSignaler> closeSignaler,
                                                                    int preferredPort, FNBindAddress bindAddress)
{
    std::unique_ptr<SVSUDPSocket> made(new SVSUDPSocket(2, std::move(closeSignaler), preferredPort, bindAddress));
    return made->isValid() ? std::move(made) : nullptr;
}

std::optional<QByteArray> SVSUDPSocket::readPacketWithMaxLength(int maxLength, Error *error)
{
    QByteArray packet(std::max(maxLength, 0), Qt::Uninitialized);
    const qsizetype count = readPacket({reinterpret_cast<uint8_t *>(packet.data()), size_t(packet.size())}, error);
    if (count < 0)
        return std::nullopt;
    // The array was made at full size with undefined contents; only the first `count` bytes were
    // received.
    packet.truncate(count);
    return packet;
}

qsizetype SVSUDPSocket::readPacket(std::span<uint8_t> buffer, Error *error, QByteArray *sourceAddress)
{
    sockaddr_storage from{};
    const qsizetype count = readPacket(buffer, error, &from, -1);
    if (count > 0 && sourceAddress) {
        // Only the part the family uses is handed out, 16 bytes for IPv4 and 28 for IPv6, not the
        // whole storage.
        const size_t length = from.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        *sourceAddress = QByteArray(reinterpret_cast<const char *>(&from), qsizetype(length));
    }
    return count;
}

int SVSUDPSocket::_waitReadable(int wakeDescriptor, Error *error)
{
    // The signaler answers with the first readable entry, so the order is a priority: wake
    // descriptor, IPv4, IPv6. Without a wake descriptor the list starts one entry later, as a
    // leading -1 would end it at once. A missing IPv6 socket is -1 too and simply ends the list
    // sooner.
    const int descriptors[] = {wakeDescriptor, mSocket4, mSocket6, -1};
    const int *waitList = wakeDescriptor >= 0 ? descriptors : descriptors + 1;
    const int readable = mCloseSignaler->waitOnFileDescriptors(waitList);
    if (readable < 0) {
        if (error)
            *error = SVSConnectionError(SVSConnectionErrorClosed);
        return -1;
    }
    if (readable == wakeDescriptor) {
        uint64_t wakes = 0;
        // Takes the eventfd's count. Left there, it would keep the descriptor readable, and later
        // waits would return kWoken without getting to the sockets.
        [[maybe_unused]] const ssize_t taken = ::read(wakeDescriptor, &wakes, sizeof wakes);
        return kWoken;
    }
    return readable;
}

qsizetype SVSUDPSocket::readPacket(std::span<uint8_t> buffer, Error *error, sockaddr_storage *source, int wakeDescriptor)
{
    for (;;) {
        const int readable = _waitReadable(wakeDescriptor, error);
        // Returning 0 for a wake is unambiguous, because the loop below never returns an empty
        // datagram.
        if (readable < 0)
            return readable == kWoken ? 0 : -1;
        const qsizetype count = _receive(readable, buffer, error, source);
        // An empty datagram is a datagram like any other (anyone may send one), not the end of
        // anything: it carries nothing, so the wait goes on.
        if (count != 0)
            return count;
    }
}

qsizetype SVSUDPSocket::_receive(int readable, std::span<uint8_t> buffer, Error *error, sockaddr_storage *source)
{
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t count = ::recvfrom(readable, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        const int readErrno = count < 0 ? errno : 0;
        FN_DEBUG_LOG(QStringLiteral("Socket"), "%s - %s - Trying to read %d bytes from fd %d, read %ld %s%s (%d)", "readPacket",
                     qUtf8Printable(description()), int(buffer.size()), readable, long(count), count < 0 ? "error " : "",
                     count < 0 ? std::strerror(readErrno) : "", readErrno);
        if (count >= 0) {
            // Written only on success, so a failed read leaves the caller's address untouched.
            if (source)
                *source = from;
            return count;
        }
        if (readErrno == EINTR)
            continue;
        if (error)
            *error = SVSPOSIXError(QStringLiteral("read"), readErrno);
        return -1;
    }
}

int SVSUDPSocket::readPackets(SVSUDPPacketBatch &batch, Error *error, int wakeDescriptor)
{
    // Cleared first, so that after a wake, a close or an error the batch does not still count the
    // datagrams of an earlier read.
    batch.mCount = 0;
    for (;;) {
        const int readable = _waitReadable(wakeDescriptor, error);
        if (readable < 0)
            return readable == kWoken ? 0 : -1;
        // A datagram waiting on the other family is not seen by `readWaitingPackets`; it stays for
        // the next `readPackets`.
        mLastReadable = readable;
        const int count = _receiveWaiting(readable, batch, error);
        // Readable and then nothing there (a datagram with a bad checksum dropped): wait again.
        if (count != 0)
            return count;
    }
}

int SVSUDPSocket::readWaitingPackets(SVSUDPPacketBatch &batch, Error *error)
{
    batch.mCount = 0;
    // Until `readPackets` has found a readable socket there is no descriptor to go back to, and
    // the answer is 0.
    return mLastReadable < 0 ? 0 : _receiveWaiting(mLastReadable, batch, error);
}

int SVSUDPSocket::_receiveWaiting(int readable, SVSUDPPacketBatch &batch, Error *error)
{
    for (;;) {
        // Without MSG_DONTWAIT the call would block until the batch is full; with it, 3 datagrams
        // waiting for 32 slots return as 3. The headers are prepared again on each retry.
        const int count = ::recvmmsg(readable, batch.prepared(), unsigned(batch.capacity()), MSG_DONTWAIT, nullptr);
        const int readErrno = count < 0 ? errno : 0;
        if (count >= 0) {
            batch.mCount = count;
            for (int i = 0; i < count; ++i)
                FN_DEBUG_LOG(QStringLiteral("Socket"), "%s - %s - Trying to read %d bytes from fd %d, read %ld %s%s (%d)",
                             "readPackets", qUtf8Printable(description()), int(batch.mMaxLength), readable,
                             long(batch.packet(i).size()), "", "", 0);
            return count;
        }
        if (readErrno == EINTR)
            continue;
        // Nothing waiting is no error: `readPackets` goes back to its wait, and
        // `readWaitingPackets` reports 0.
        if (readErrno == EAGAIN || readErrno == EWOULDBLOCK)
            return 0;
        FN_DEBUG_LOG(QStringLiteral("Socket"), "%s - %s - Trying to read %d bytes from fd %d, read %ld %s%s (%d)", "readPackets",
                     qUtf8Printable(description()), int(batch.mMaxLength), readable, long(count), "error ",
                     std::strerror(readErrno), readErrno);
        if (error)
            *error = SVSPOSIXError(QStringLiteral("read"), readErrno);
        return -1;
    }
}

bool SVSUDPSocket::sendDataToAddress(std::span<const uint8_t> data, const sockaddr_storage &address)
{
    // The family picks both the descriptor and the address length, which have to agree. With no
    // IPv6 socket the descriptor is -1, so sendto fails and the result is false.
    const bool six = address.ss_family == AF_INET6;
    const int descriptor = six ? mSocket6 : mSocket4;
    const socklen_t length = six ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    for (;;) {
        const ssize_t sent = ::sendto(descriptor, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&address), length);
        if (sent >= 0)
            return size_t(sent) == data.size();
        // Only an interrupted call is repeated; other failures are reported without their errno.
        if (errno != EINTR)
            return false;
    }
}
