/*
 * Turns raw socket addresses into fixed-size values and back. fromBytes hands its bytes to
 * fromSockaddr, which starts from zeroed storage and sets the length only after it has filled in a
 * known family; unusable input leaves that length 0. Port access switches on family(), which is
 * AF_UNSPEC for length 0, so an invalid address has port 0 and ignores setPort.
 */
#include "engine/CWSocketAddress.h"

#include "virirez/FNNetwork.h"

#include <cstring>

CWSocketAddress CWSocketAddress::fromSockaddr(const struct sockaddr *address, socklen_t length)
{
    CWSocketAddress result;
    if (!address || length < socklen_t(sizeof(sa_family_t)))
        return result;
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        // Copied out rather than read through the pointer, since the caller's bytes need not be
        // aligned for a sockaddr_in.
        sockaddr_in sin{};
        std::memcpy(&sin, address, sizeof sin);
        // Only the fields that name the address: padding never takes part in a comparison.
        auto *out = reinterpret_cast<sockaddr_in *>(&result.mStorage);
        out->sin_family = AF_INET;
        out->sin_port = sin.sin_port;
        out->sin_addr = sin.sin_addr;
        result.mLength = sizeof(sockaddr_in);
    } else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6{};
        std::memcpy(&sin6, address, sizeof sin6);
        auto *out = reinterpret_cast<sockaddr_in6 *>(&result.mStorage);
        out->sin6_family = AF_INET6;
        out->sin6_port = sin6.sin6_port;
        out->sin6_addr = sin6.sin6_addr;
        // The scope is kept because a link-local address such as fe80::1 can exist on several
        // interfaces; the flow information stays zero.
        out->sin6_scope_id = sin6.sin6_scope_id;
        result.mLength = sizeof(sockaddr_in6);
    }
    return result;
}

CWSocketAddress CWSocketAddress::fromBytes(const QByteArray &bytes)
{
    return fromSockaddr(reinterpret_cast<const struct sockaddr *>(bytes.constData()), socklen_t(bytes.size()));
}

QByteArray CWSocketAddress::bytes() const
{
    // A deep copy of just the used part of the storage; an invalid address gives an empty array.
    // Fields that were not copied in stay zero, so equal addresses give equal bytes.
    return QByteArray(reinterpret_cast<const char *>(&mStorage), qsizetype(mLength));
}

uint16_t CWSocketAddress::port() const
{
    switch (family()) {
    case AF_INET: return ntohs(reinterpret_cast<const sockaddr_in *>(&mStorage)->sin_port);
    case AF_INET6: return ntohs(reinterpret_cast<const sockaddr_in6 *>(&mStorage)->sin6_port);
    default: return 0;
    }
}

void CWSocketAddress::setPort(uint16_t port)
{
    switch (family()) {
    case AF_INET: reinterpret_cast<sockaddr_in *>(&mStorage)->sin_port = htons(port); break;
    case AF_INET6: reinterpret_cast<sockaddr_in6 *>(&mStorage)->sin6_port = htons(port); break;
    default: break;
    }
}

CWSocketAddress CWSocketAddress::withPort(uint16_t port) const
{
    CWSocketAddress copy = *this;
    copy.setPort(port);
    return copy;
}

bool CWSocketAddress::sameHost(const CWSocketAddress &other) const
{
    // An invalid address matches nothing, not even another invalid one, so operator== is false for
    // it even against itself.
    if (!isValid() || family() != other.family())
        return false;
    if (family() == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(&mStorage)->sin_addr.s_addr
            == reinterpret_cast<const sockaddr_in *>(&other.mStorage)->sin_addr.s_addr;
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&mStorage);
    const auto *b = reinterpret_cast<const sockaddr_in6 *>(&other.mStorage);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 && a->sin6_scope_id == b->sin6_scope_id;
}

QString CWSocketAddress::hostString() const
{
    return isValid() ? FNStringForIPAddress(socketAddress()) : QString();
}

QString CWSocketAddress::description() const
{
    if (!isValid())
        return QStringLiteral("(no address)");
    // The brackets keep the port apart from the colons inside the IPv6 host.
    if (family() == AF_INET6)
        return QStringLiteral("[%1]:%2").arg(hostString()).arg(port());
    return QStringLiteral("%1:%2").arg(hostString()).arg(port());
}
