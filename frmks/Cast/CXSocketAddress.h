#pragma once
/// Socket addresses as the Cast framework passes them: bytes in one layout on every system, a
/// length byte, a family byte (the system's AF_ value), the port big-endian, then the address:
///   IPv4 (16 bytes): address at 4, 8 zero bytes;  IPv6 (28 bytes): flow info at 4, address at 8,
///   scope at 24;  local: the path from byte 2.
/// They become a `sockaddr_in` or `sockaddr_in6` only at the system call.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <span>

#include <sys/socket.h>

class NetService;

/// The 16-byte IPv4 socket address for 4 address bytes and a port.
QByteArray CXSocketAddressMakeIPv4(std::span<const uint8_t, 4> address, uint16_t port);
/// The family byte; 0 for bytes too short to carry one.
int CXSocketAddressFamily(const QByteArray &address);
uint16_t CXSocketAddressPort(const QByteArray &address);
/// The system's form, for connect() and the like; false for another family or too few bytes.
bool CXSocketAddressToSockaddr(const QByteArray &address, sockaddr_storage *storage, socklen_t *length);
/// From the system's form (IPv4, IPv6, local); empty for another family.
QByteArray CXSocketAddressFromSockaddr(const sockaddr *address, socklen_t length);

/// Host: for each of the host's address texts in order, a dotted IPv4 address becomes an IPv4
/// socket address with the port; others (IPv6) are skipped.
QList<QByteArray> ks_orderedSocketAddressesWithPort(const QStringList &hostAddresses, uint16_t port);
/// A resolved DNS-SD service's addresses in their order, the IPv4 ones only.
QList<QByteArray> ks_orderedAddresses(const NetService &service);

/// Address texts.
struct CXAddressString
{
    /// The address as text; empty when the conversion fails.
    static QString initWithIPv4Address(std::span<const uint8_t, 4> address);
    static QString initWithIPv6Address(std::span<const uint8_t, 16> address);
    /// With the port ("%s:%u", IPv6 without brackets) when the family is IPv4 or IPv6 and the
    /// port is not zero.
    static QString initWithSocketAddress(const QByteArray &address);
    /// Local: the path; IPv4, IPv6: the address, with the port when asked; others: empty.
    static QString initWithSocketAddress(const QByteArray &address, bool includePort);
};
