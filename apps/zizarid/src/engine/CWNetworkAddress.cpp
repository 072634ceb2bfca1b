/*
 * Ranks a receiver's socket addresses and picks the local address that best matches it. Ranking
 * reads the raw address bytes, puts each address into a group and joins the groups in order.
 * Picking compares address text instead: the byte overload finds the receiver's family and the
 * matching local list, then the text overload does the comparison. Neither path keeps results
 * between calls.
 */
#include "engine/CWNetworkAddress.h"

#include "engine/CWSocketAddress.h"
#include "virirez/FNNetwork.h"

#include <QStringList>

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace {

// The enumerators stand in order of preference. Dropped equals GroupCount, so it has no slot in
// the array of groups and must be filtered out before indexing.
enum Group { SiteLocal6, Private4, LinkLocal6, LinkLocal4, Other6, Other4, Dropped, GroupCount = Dropped };

Group groupOf(const QByteArray &address)
{
    if (address.size() < qsizetype(sizeof(sa_family_t)))
        return Dropped;
    sa_family_t family;
    // Copied out because the bytes of a QByteArray need not be aligned for a sockaddr.
    std::memcpy(&family, address.constData() + offsetof(sockaddr, sa_family), sizeof family);
    if (family == AF_INET && address.size() >= qsizetype(sizeof(sockaddr_in))) {
        sockaddr_in sin;
        std::memcpy(&sin, address.constData(), sizeof sin);
        const auto *b = reinterpret_cast<const uint8_t *>(&sin.sin_addr);
        // The address is in network order, so b[0] is the first octet. The mask accepts 172.16 to
        // 172.31: 20 & 0xF0 is 16, while 32 & 0xF0 is 32.
        if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168))
            return Private4;
        if (b[0] == 169 && b[1] == 254)
            return LinkLocal4;
        return Other4;
    }
    if (family == AF_INET6 && address.size() >= qsizetype(sizeof(sockaddr_in6))) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, address.constData(), sizeof sin6);
        const uint8_t *b = sin6.sin6_addr.s6_addr;
        if (b[0] == 0xFE && b[1] >= 0xC0)
            return SiteLocal6;
        if (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF)
            return LinkLocal6;
        return Other6;
    }
    return Dropped;
}

} // namespace

QList<QByteArray> CWNetworkAddress::prioritizedAddresses(const QList<QByteArray> &addresses)
{
    std::array<QList<QByteArray>, GroupCount> groups;
    for (const QByteArray &address : addresses) {
        const Group group = groupOf(address);
        if (group != Dropped)
            groups[group].append(address);
    }
    QList<QByteArray> ordered;
    for (const auto &group : groups)
        ordered += group;
    return ordered;
}

QString CWNetworkAddress::bestLocalAddressForAddress(const QByteArray &address)
{
    const QString receiver = FNStringForIPAddress(address);
    const bool ipv6 = CWSocketAddress::fromBytes(address).family() == AF_INET6;
    return bestLocalAddressForAddress(receiver, ipv6, ipv6 ? FNIPv6AddressList() : FNIPAddressList());
}

QString CWNetworkAddress::bestLocalAddressForAddress(const QString &receiver, bool ipv6, const QStringList &localAddresses)
{
    if (localAddresses.isEmpty())
        return QString();
    static const QStringList prefixes6 = {"fc", "fd", "fe8", "fe9", "fea", "feb"};
    static const QStringList prefixes4 = {"10.", "192.168.", "169.254.", "172."};
    const QStringList &prefixes = ipv6 ? prefixes6 : prefixes4;
    if (!receiver.isEmpty()) {
        for (const QString &local : localAddresses) {
            qsizetype common = 0;
            while (common < receiver.size() && common < local.size() && receiver[common] == local[common])
                ++common;
            const QString shared = receiver.left(common);
            for (const QString &prefix : prefixes)
                if (shared.startsWith(prefix))
                    return local;
        }
    }
    return localAddresses.first();
}
