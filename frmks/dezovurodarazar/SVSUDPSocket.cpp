#include "dezovurodarazar/SVSUDPSocket.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "virirez/FNDebugCenter.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    packet.truncate(count);
    return packet;
}

qsizetype SVSUDPSocket::readPacket(std::span<uint8_t> buffer, Error *error, QByteArray *sourceAddress)
{
    const int descriptors[] = {mSocket4, mSocket6, -1};
    const int readable = mCloseSignaler->waitOnFileDescriptors(descriptors);
    if (readable < 0) {
        if (error)
            *error = SVSConnectionError(SVSConnectionErrorClosed);
        return -1;
    }
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t count = ::recvfrom(readable, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        const int readErrno = count < 0 ? errno : 0;
        FN_DEBUG_LOG(QStringLiteral("Socket"), "%s - %s - Trying to read %d bytes from fd %d, read %ld %s%s (%d)", "readPacket",
                     qUtf8Printable(description()), int(buffer.size()), readable, long(count), count < 0 ? "error " : "",
                     count < 0 ? std::strerror(readErrno) : "", readErrno);
        if (count > 0) {
            if (sourceAddress)
                *sourceAddress = QByteArray(reinterpret_cast<const char *>(&from), qsizetype(fromLength));
            return count;
        }
        if (count == 0) {
            if (error)
                *error = SVSConnectionError(SVSConnectionErrorPeerClosed);
            return -1;
        }
        if (readErrno == EINTR)
            continue;
        if (error)
            *error = SVSPOSIXError(QStringLiteral("read"), readErrno);
        return -1;
    }
}
