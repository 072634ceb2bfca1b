#pragma once
/// Socket and address helpers.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

struct sockaddr;

/// How many ports FNBindSocketsToPort tries, counting up from the first, before it gives up.
inline constexpr int FNBindSocketsPortAttempts = 64;

/// Where FNBindSocketsToPort binds: every address, or the loopback addresses alone (127.0.0.1 and
/// ::1), for a server that must not be reachable from the network (tests, local-only setups).
enum class FNBindAddress { Any, Loopback };

/// Makes an IPv4 and an IPv6 socket of `type` (SOCK_DGRAM or SOCK_STREAM) bound to the same port
/// on every address (or on loopback alone), and answers that port. The search starts at `firstPort` and goes up one port
/// each time a port is in use for either family; a `firstPort` of 0 or less lets the system pick.
/// The IPv6 socket is IPv6-only (so it can share the number with the IPv4 one); where IPv6 is not
/// available `*ipv6Socket` is -1 and the IPv4 socket alone is bound. On failure both are -1, the
/// answer is -1 and errno tells why. Stream sockets may rebind a port left in TIME_WAIT.
int FNBindSocketsToPort(int *ipv4Socket, int *ipv6Socket, int type, int firstPort,
                        FNBindAddress where = FNBindAddress::Any);

/// Whether a host firewall is known to block the sockets this system listens on. No firewall of
/// that kind is watched here: always false.
bool FNIsFirewallGoingToCauseProblems();

/// This computer's hardware address: of the interfaces other than loopback with a 6-byte, non-zero
/// address, in the system's order, the first with a maker-assigned (universally administered)
/// address, else the first that is switched on, else the first. False, with the bytes untouched,
/// when there is none.
bool FNPrimaryMACAddressGetBytes(std::uint8_t bytes[6]);

/// The numeric text of a socket address (IPv4 dotted, IPv6 with "%scope" for scoped addresses);
/// empty for null or another family. The port is not part of it.
QString FNStringForIPAddress(const struct sockaddr *address);
/// The same for an address carried as bytes; empty when the bytes are too short for their family.
QString FNStringForIPAddress(const QByteArray &address);

/// The IPv4 or IPv6 socket address carried as bytes, with another port: a fresh `sockaddr_in` or
/// `sockaddr_in6` that keeps only the family, host and IPv6 scope, so that two copies of one
/// address are equal byte for byte. Empty for another family or bytes too short for theirs.
QByteArray FNAddressWithPort(const QByteArray &address, std::uint16_t port);

/// This host's IPv4 and IPv6 addresses (of interfaces that are up), in the system's order.
QStringList FNIPAddressList();
QStringList FNIPv6AddressList();
