/*
 * Converts socket addresses between the framework's byte layout and the system's sockaddr
 * structures, and turns them into text. The framework form is built byte by byte at fixed offsets,
 * so the layout does not depend on how the system arranges its structs. Readers look at the family
 * byte first and then check the size before touching the bytes behind it. The two list helpers
 * produce IPv4 entries in their input's order, one from address texts and one from a resolved
 * service. The functions share no state.
 */
#include "Cast/CXSocketAddress.h"

#include "dnssd/NetService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace {

constexpr int kIPv4Length = 16;
constexpr int kIPv6Length = 28;

const uint8_t *bytes(const QByteArray &data) { return reinterpret_cast<const uint8_t *>(data.constData()); }

} // namespace

QByteArray CXSocketAddressMakeIPv4(std::span<const uint8_t, 4> address, uint16_t port)
{
    // Zero-filled, so bytes 8 to 15 stay zero without being written below.
    QByteArray out(kIPv4Length, '\0');
    auto *p = reinterpret_cast<uint8_t *>(out.data());
    p[0] = kIPv4Length;
    p[1] = AF_INET;
    // Big-endian by shifting, whatever the host's byte order: port 443 (0x01BB) gives the bytes 1
    // and 187.
    p[2] = uint8_t(port >> 8);
    p[3] = uint8_t(port);
    std::memcpy(p + 4, address.data(), 4);
    return out;
}

// The result 0 matches none of the families tested here, so callers need no separate check for
// short input.
int CXSocketAddressFamily(const QByteArray &address)
{
    return address.size() >= 2 ? bytes(address)[1] : 0;
}

uint16_t CXSocketAddressPort(const QByteArray &address)
{
    const int family = CXSocketAddressFamily(address);
    // The port sits in bytes 2 and 3 for both IP families. In a local address those bytes belong
    // to the path, so it answers 0.
    if ((family != AF_INET && family != AF_INET6) || address.size() < 4)
        return 0;
    return uint16_t(bytes(address)[2] << 8 | bytes(address)[3]);
}

bool CXSocketAddressToSockaddr(const QByteArray &address, sockaddr_storage *storage, socklen_t *length)
{
    // Clears the fields not set below, such as the scope when the input carries none. On a false
    // return the storage is zeroed and the length is left untouched.
    std::memset(storage, 0, sizeof *storage);
    const uint8_t *p = bytes(address);
    switch (CXSocketAddressFamily(address)) {
    case AF_INET: {
        // Eight bytes reach the end of the address; the zero padding after it is not required.
        if (address.size() < 8)
            return false;
        auto *in = reinterpret_cast<sockaddr_in *>(storage);
        in->sin_family = AF_INET;
        // Port and address are in network order on both sides, so they are copied without
        // swapping.
        std::memcpy(&in->sin_port, p + 2, 2);
        std::memcpy(&in->sin_addr, p + 4, 4);
        *length = sizeof(sockaddr_in);
        return true;
    }
    case AF_INET6: {
        if (address.size() < 24)
            return false;
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(storage);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_port, p + 2, 2);
        std::memcpy(&in6->sin6_flowinfo, p + 4, 4);
        std::memcpy(&in6->sin6_addr, p + 8, 16);
        // The scope is optional on input: 24 to 27 bytes still convert, with scope 0. The system
        // keeps it as a host-order number, hence the shifts: bytes 0, 0, 0, 3 become 3.
        if (address.size() >= kIPv6Length)
            in6->sin6_scope_id = uint32_t(p[24]) << 24 | uint32_t(p[25]) << 16 | uint32_t(p[26]) << 8 | p[27];
        *length = sizeof(sockaddr_in6);
        return true;
    }
    default:
        return false;
    }
}

QByteArray CXSocketAddressFromSockaddr(const sockaddr *address, socklen_t length)
{
    if (!address)
        return {};
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(address);
        // The port goes through ntohs because the builder takes a host-order number and splits it
        // itself.
        QByteArray out = CXSocketAddressMakeIPv4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t *>(&in->sin_addr), 4),
                                                 ntohs(in->sin_port));
        return out;
    }
    if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(address);
        QByteArray out(kIPv6Length, '\0');
        auto *p = reinterpret_cast<uint8_t *>(out.data());
        p[0] = kIPv6Length;
        p[1] = AF_INET6;
        std::memcpy(p + 2, &in6->sin6_port, 2);
        std::memcpy(p + 4, &in6->sin6_flowinfo, 4);
        std::memcpy(p + 8, &in6->sin6_addr, 16);
        const uint32_t scope = in6->sin6_scope_id;
        p[24] = uint8_t(scope >> 24);
        p[25] = uint8_t(scope >> 16);
        p[26] = uint8_t(scope >> 8);
        p[27] = uint8_t(scope);
        return out;
    }
    if (address->sa_family == AF_UNIX && length > socklen_t(offsetof(sockaddr_un, sun_path))) {
        const auto *un = reinterpret_cast<const sockaddr_un *>(address);
        // The system may return a path without a terminator, so the scan is bounded by the length
        // it reported.
        const QByteArray path(un->sun_path, qsizetype(strnlen(un->sun_path, length - offsetof(sockaddr_un, sun_path))));
        QByteArray out;
        // The length byte counts the two header bytes, the path and its terminator: "/tmp/s" gives
        // 2 + 6 + 1 = 9. It is capped at 255 to fit in one byte.
        out.append(char(uint8_t(std::min<qsizetype>(255, path.size() + 3))));
        out.append(char(AF_UNIX));
        out.append(path);
        out.append('\0');
        return out;
    }
    return {};
}

QList<QByteArray> ks_orderedSocketAddressesWithPort(const QStringList &hostAddresses, uint16_t port)
{
    QList<QByteArray> addresses;
    for (const QString &text : hostAddresses) {
        in_addr parsed{};
        // inet_pton returns 1 just for a complete dotted address, so host names and IPv6 texts
        // drop out here.
        if (inet_pton(AF_INET, text.toLatin1().constData(), &parsed) == 1)
            addresses.append(CXSocketAddressMakeIPv4(std::span<const uint8_t, 4>(reinterpret_cast<const uint8_t *>(&parsed), 4), port));
    }
    return addresses;
}

QList<QByteArray> ks_orderedAddresses(const NetService &service)
{
    QList<QByteArray> addresses;
    for (const QByteArray &system : service.addresses()) {
        const QByteArray address = CXSocketAddressFromSockaddr(reinterpret_cast<const sockaddr *>(system.constData()),
                                                               socklen_t(system.size()));
        // An address that could not be converted comes back empty, has family 0 and is dropped
        // with the IPv6 ones.
        if (CXSocketAddressFamily(address) == AF_INET)
            addresses.append(address);
    }
    return addresses;
}

QString CXAddressString::initWithIPv4Address(std::span<const uint8_t, 4> address)
{
    char text[INET_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET, address.data(), text, sizeof text) ? QString::fromLatin1(text) : QString(QLatin1String(""));
}

QString CXAddressString::initWithIPv6Address(std::span<const uint8_t, 16> address)
{
    char text[INET6_ADDRSTRLEN] = {};
    return inet_ntop(AF_INET6, address.data(), text, sizeof text) ? QString::fromLatin1(text) : QString(QLatin1String(""));
}

QString CXAddressString::initWithSocketAddress(const QByteArray &address)
{
    const int family = CXSocketAddressFamily(address);
    return initWithSocketAddress(address, (family == AF_INET || family == AF_INET6) && CXSocketAddressPort(address) != 0);
}

QString CXAddressString::initWithSocketAddress(const QByteArray &address, bool includePort)
{
    const int family = CXSocketAddressFamily(address);
    QString text;
    if (family == AF_UNIX) {
        // The path starts right after the two header bytes and ends at the first zero byte, or at
        // the end of the data if there is none.
        const QByteArray path = address.mid(2);
        return QString::fromUtf8(path.left(path.indexOf('\0') < 0 ? path.size() : path.indexOf('\0')));
    }
    // The size checks keep the fixed-size spans inside the array. The scope is not part of the
    // text.
    if (family == AF_INET6 && address.size() >= 24)
        text = initWithIPv6Address(std::span<const uint8_t, 16>(bytes(address) + 8, 16));
    else if (family == AF_INET && address.size() >= 8)
        text = initWithIPv4Address(std::span<const uint8_t, 4>(bytes(address) + 4, 4));
    else
        return QStringLiteral("");
    if (includePort)
        return QStringLiteral("%1:%2").arg(text).arg(CXSocketAddressPort(address));
    return text;
}
