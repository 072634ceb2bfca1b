// Datagram I/O with descriptor passing on Unix-domain SOCK_SEQPACKET sockets.

#include "xpc/UnixPacketSocket.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

void UniqueFd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

namespace UnixPacketSocket {

bool makePair(UniqueFd &first, UniqueFd &second)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return false;
    first.reset(fds[0]);
    second.reset(fds[1]);
    return true;
}

int send(int fd, const QByteArray &bytes, const std::vector<int> &descriptors)
{
    if (descriptors.size() > std::size_t(maximumDescriptors))
        return E2BIG;
    iovec io{const_cast<char *>(bytes.constData()), std::size_t(bytes.size())};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * maximumDescriptors)];
    if (!descriptors.empty()) {
        std::memset(control, 0, sizeof control);
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * descriptors.size());
        cmsghdr *header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * descriptors.size());
        std::memcpy(CMSG_DATA(header), descriptors.data(), sizeof(int) * descriptors.size());
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

ReceiveStatus receive(int fd, std::size_t maximumSize, Packet &packet, int *errorNumber)
{
    packet = Packet{};
    packet.bytes.resize(qsizetype(maximumSize));
    iovec io{packet.bytes.data(), maximumSize};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // Room for one more descriptor than allowed, so that too many shows as MSG_CTRUNC or a
    // count above the limit, and none leaks either way.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (maximumDescriptors + 1))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received;
    do {
        received = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        packet.bytes.clear();
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReceiveStatus::WouldBlock;
        if (errorNumber)
            *errorNumber = errno;
        return ReceiveStatus::Failed;
    }
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int descriptor;
            std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            packet.descriptors.emplace_back(descriptor);
        }
    }
    if ((message.msg_flags & MSG_CTRUNC) || packet.descriptors.size() > std::size_t(maximumDescriptors)) {
        packet.descriptors.clear();
        packet.descriptorsCut = true;
    }
    // A zero-length datagram on SEQPACKET is indistinguishable from the end of the stream; our
    // frames are never empty, so it is taken as the end.
    if (received == 0) {
        packet.bytes.clear();
        return ReceiveStatus::EndOfStream;
    }
    packet.fullSize = std::size_t(received);
    packet.bytes.resize(qsizetype(std::min(maximumSize, std::size_t(received))));
    return ReceiveStatus::Packet;
}

std::optional<PeerCredentials> peerCredentials(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

void setSendTimeout(int fd, int milliseconds)
{
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

void setSendBufferSize(int fd, int datagramSize)
{
    // The kernel doubles what it is given (for its bookkeeping) and caps it at wmem_max; ask for
    // the size plus headroom so that one datagram fits in either case.
    const int size = datagramSize + 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

} // namespace UnixPacketSocket
