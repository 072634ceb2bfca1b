/*
 * Opens a pair of IPv4 and IPv6 sockets on one port and answers questions about this host's
 * addresses. The binding code takes a port with IPv4 first, reads back which one it got and asks
 * IPv6 for the same number, moving on when either is in use. The other functions walk the kernel's
 * interface list or convert socket addresses to text and to copies with another port. Failures
 * come back as return values, and the binding code leaves the reason in errno.
 */
#include "virirez/FNNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int makeSocket(int family, int type)
{
    const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    // Lets a listening port be bound again while old connections on it are still in TIME_WAIT.
    // Datagram sockets go without: on Linux the option would let two of them share a port, and a
    // conflict would go unnoticed.
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this an IPv6 socket bound to any address also claims the port for IPv4, and would
    // collide with the IPv4 socket already bound there.
    if (family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    return fd;
}

int bindIPv4(int fd, int port, FNBindAddress where)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(where == FNBindAddress::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
    // The cast keeps only the low 16 bits, so the port must already be within 0 to 65535. Port 0
    // has the kernel pick a free one.
    address.sin_port = htons(std::uint16_t(port));
    return ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

int bindIPv6(int fd, int port, FNBindAddress where)
{
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = where == FNBindAddress::Loopback ? in6addr_loopback : in6addr_any;
    address.sin6_port = htons(std::uint16_t(port));
    return ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
}

// Reads back the port a socket really has, which is the only way to learn it after binding to port
// 0. Gives -1 when the socket cannot be asked.
int boundPort(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
}

void closeKeepingErrno(int fd)
{
    // close may change errno, and the callers still need the error that made them give the socket
    // up.
    const int saved = errno;
    if (fd >= 0)
        ::close(fd);
    errno = saved;
}

// Errors that mean this host has no IPv6 to offer, as opposed to a port conflict.
bool isIPv6Unavailable(int error)
{
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

} // namespace

// Returns the port both sockets share, or -1 with both outputs at -1. On success the caller owns
// the sockets and closes them; the IPv6 one stays -1 on a host without IPv6, which is not a
// failure. A firstPort of zero or less leaves the choice to the system.
int FNBindSocketsToPort(int *ipv4Socket, int *ipv6Socket, int type, int firstPort, FNBindAddress where)
{
    *ipv4Socket = -1;
    *ipv6Socket = -1;
    if ((type != SOCK_DGRAM && type != SOCK_STREAM) || firstPort > 65535) {
        errno = EINVAL;
        return -1;
    }
    const bool systemPicks = firstPort <= 0;
    bool ipv6Available = true;
    int lastError = EADDRINUSE;
    for (int attempt = 0; attempt < FNBindSocketsPortAttempts; ++attempt) {
        // Asked for 7000, the attempts try 7000, 7001, 7002 and so on. When the system picks, each
        // attempt asks for 0 again and may be given another port.
        const int wanted = systemPicks ? 0 : firstPort + attempt;
        if (wanted > 65535)
            break;
        const int fd4 = makeSocket(AF_INET, type);
        if (fd4 < 0)
            return -1;
        if (bindIPv4(fd4, wanted, where) != 0) {
            lastError = errno;
            closeKeepingErrno(fd4);
            // Only a port in use is worth another attempt; any other error would most likely meet
            // the next port too.
            if (lastError == EADDRINUSE)
                continue;
            errno = lastError;
            return -1;
        }
        const int port = boundPort(fd4);
        if (port <= 0) {
            closeKeepingErrno(fd4);
            return -1;
        }
        if (!ipv6Available) {
            *ipv4Socket = fd4;
            return port;
        }
        const int fd6 = makeSocket(AF_INET6, type);
        if (fd6 < 0) {
            if (isIPv6Unavailable(errno)) {
                *ipv4Socket = fd4;
                return port;
            }
            closeKeepingErrno(fd4);
            return -1;
        }
        // IPv6 gets the port IPv4 was given, not the one wanted, which may have been 0.
        if (bindIPv6(fd6, port, where) == 0) {
            *ipv4Socket = fd4;
            *ipv6Socket = fd6;
            return port;
        }
        lastError = errno;
        closeKeepingErrno(fd6);
        if (isIPv6Unavailable(lastError)) {
            // No IPv6 address to bind on this host (for instance IPv6 switched off): IPv4 alone.
            ipv6Available = false;
            *ipv4Socket = fd4;
            return port;
        }
        // The port is free for IPv4 but not for IPv6, so the IPv4 socket is given up as well: the
        // pair must share one number.
        closeKeepingErrno(fd4);
        if (lastError != EADDRINUSE) {
            errno = lastError;
            return -1;
        }
    }
    errno = lastError;
    return -1;
}

bool FNIsFirewallGoingToCauseProblems()
{
    return false;
}

// Writes six bytes and returns true, or returns false and leaves the buffer untouched when no
// interface qualifies.
bool FNPrimaryMACAddressGetBytes(std::uint8_t bytes[6])
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    // The address names this computer to its peers (a receiver's service name carries it), so it
    // must stay the same from boot to boot: a maker-assigned (universally administered) address
    // first, then one of an interface switched on, then any. Virtual interfaces (bridges,
    // intermediate blocks, containers) draw locally administered addresses at random.
    int bestRank = -1;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        // ifa_addr can be null for an interface without an address. Hardware addresses come in the
        // AF_PACKET entries, so the IP entries of the same interface are passed over.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(entry->ifa_addr);
        if (link->sll_halen != 6)
            continue;
        bool allZero = true;
        for (int i = 0; i < 6; ++i)
            allZero &= link->sll_addr[i] == 0;
        if (allZero)
            continue;
        // The 0x02 bit of the first byte marks a locally administered address: 0x3c has it clear
        // and counts as universal, 0x02 has it set.
        const bool universal = (link->sll_addr[0] & 0x02) == 0;
        const bool up = entry->ifa_flags & IFF_UP;
        const int rank = universal ? 2 : up ? 1 : 0;
        // Strictly greater, so the first of equal rank stays. A universal address on an interface
        // that is down (2) beats a local one on an interface that is up (1).
        if (rank > bestRank) {
            bestRank = rank;
            std::memcpy(bytes, link->sll_addr, 6);
        }
    }
    freeifaddrs(list);
    return bestRank >= 0;
}

QString FNStringForIPAddress(const struct sockaddr *address)
{
    if (!address)
        return {};
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
    if (address->sa_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        if (!inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            return {};
        return QString::fromLatin1(text);
    }
    if (address->sa_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        if (!inet_ntop(AF_INET6, &v6->sin6_addr, text, INET6_ADDRSTRLEN))
            return {};
        QString result = QString::fromLatin1(text);
        // A link-local address means something only together with its interface, as in
        // fe80::1%eth0. The number is written when the interface has no name any more.
        if (v6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            result += QLatin1Char('%');
            if (if_indextoname(v6->sin6_scope_id, name))
                result += QString::fromLatin1(name);
            else
                result += QString::number(v6->sin6_scope_id);
        }
        return result;
    }
    return {};
}

QString FNStringForIPAddress(const QByteArray &address)
{
    if (address.size() < qsizetype(sizeof(sa_family_t)))
        return {};
    // The bytes are copied because a QByteArray's data need not be aligned for a socket address.
    // The size is then checked against the family, so an AF_INET6 address cut to 16 bytes gives an
    // empty string.
    sockaddr_storage storage{};
    std::memcpy(&storage, address.constData(), std::min<std::size_t>(address.size(), sizeof storage));
    const auto need = storage.ss_family == AF_INET ? sizeof(sockaddr_in)
                    : storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : 0;
    if (need == 0 || std::size_t(address.size()) < need)
        return {};
    return FNStringForIPAddress(reinterpret_cast<const sockaddr *>(&storage));
}

// Builds a fresh address with the same family and host, so that only the fields set here carry
// over. An unknown family or an address too short for its family gives an empty array.
QByteArray FNAddressWithPort(const QByteArray &address, std::uint16_t port)
{
    sockaddr_storage storage{};
    std::memcpy(&storage, address.constData(), std::min<std::size_t>(address.size(), sizeof storage));
    if (storage.ss_family == AF_INET && address.size() >= qsizetype(sizeof(sockaddr_in))) {
        const auto &given = *reinterpret_cast<const sockaddr_in *>(&storage);
        sockaddr_in result{};
        result.sin_family = AF_INET;
        result.sin_addr = given.sin_addr;
        result.sin_port = htons(port);
        return QByteArray(reinterpret_cast<const char *>(&result), sizeof result);
    }
    if (storage.ss_family == AF_INET6 && address.size() >= qsizetype(sizeof(sockaddr_in6))) {
        const auto &given = *reinterpret_cast<const sockaddr_in6 *>(&storage);
        sockaddr_in6 result{};
        result.sin6_family = AF_INET6;
        result.sin6_addr = given.sin6_addr;
        // The scope must come along: a link-local address cannot be reached without its interface.
        result.sin6_scope_id = given.sin6_scope_id;
        result.sin6_port = htons(port);
        return QByteArray(reinterpret_cast<const char *>(&result), sizeof result);
    }
    return {};
}

namespace {

// Lists the addresses of one family on interfaces that are up, loopback included. The list is
// empty when the interfaces cannot be read, which looks the same as having no address.
QStringList addressList(int family)
{
    QStringList result;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (ifaddrs *entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != family || !(entry->ifa_flags & IFF_UP))
            continue;
        const QString text = FNStringForIPAddress(entry->ifa_addr);
        if (!text.isEmpty())
            result << text;
    }
    freeifaddrs(list);
    return result;
}

} // namespace

QStringList FNIPAddressList()
{
    return addressList(AF_INET);
}

QStringList FNIPv6AddressList()
{
    return addressList(AF_INET6);
}
