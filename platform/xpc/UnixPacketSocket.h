#pragma once
/// Whole-datagram I/O on a Unix-domain SOCK_SEQPACKET socket, with file descriptors passed beside
/// the bytes (SCM_RIGHTS) and the peer's credentials (SO_PEERCRED). Nothing here knows a message
/// format, so sample ports and connections can share it.

#include <QByteArray>

#include <sys/types.h>

#include <optional>
#include <utility>
#include <vector>

/// An owned file descriptor, closed when the last holder lets it go.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : m_fd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

namespace UnixPacketSocket {

/// The most descriptors one datagram may carry; more are refused on both ends.
inline constexpr int maximumDescriptors = 8;

/// A connected pair, close-on-exec. Errno is left set when it fails.
bool makePair(UniqueFd &first, UniqueFd &second);

/// Sends one datagram with the descriptors (duplicated by the kernel; the caller keeps its own).
/// Blocks until the socket takes it or its send time-out passes; answers 0 or an errno value.
int send(int fd, const QByteArray &bytes, const std::vector<int> &descriptors = {});

struct Packet {
    QByteArray bytes;               ///< at most the size asked for
    std::size_t fullSize = 0;       ///< the datagram's real size: larger than bytes when cut
    std::vector<UniqueFd> descriptors;
    bool descriptorsCut = false;    ///< more descriptors came than are taken; all were closed
    bool cut() const { return fullSize > std::size_t(bytes.size()); }
};

enum class ReceiveStatus { Packet, WouldBlock, EndOfStream, Failed };

/// Takes one datagram without blocking. A datagram longer than `maximumSize` is still taken out
/// of the socket as a whole (the rest is lost) and reported with its full size.
ReceiveStatus receive(int fd, std::size_t maximumSize, Packet &packet, int *errorNumber = nullptr);

/// The credentials of the process at the other end, as the kernel recorded them at connect time
/// (for a socket pair: of the process that made the pair).
std::optional<PeerCredentials> peerCredentials(int fd);

/// Sends fail after this long instead of blocking on a peer that has stopped reading.
void setSendTimeout(int fd, int milliseconds);
/// A datagram must fit the sender's buffer whole; makes room for ones of `datagramSize` bytes.
void setSendBufferSize(int fd, int datagramSize);

} // namespace UnixPacketSocket
