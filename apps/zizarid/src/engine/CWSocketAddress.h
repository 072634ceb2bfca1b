#pragma once
/// A receiver's IPv4 or IPv6 socket address held by value, so that real-time threads can keep,
/// compare and use addresses without allocating. Elsewhere addresses travel as the raw bytes of a
/// `sockaddr_in` or `sockaddr_in6` (QByteArray).

#include <QByteArray>
#include <QString>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

class CWSocketAddress
{
public:
    CWSocketAddress() = default;

    /// The address in the bytes of a `sockaddr_in` or `sockaddr_in6`; an empty (invalid) address
    /// for anything else or bytes too short for their family.
    static CWSocketAddress fromBytes(const QByteArray &bytes);
    static CWSocketAddress fromSockaddr(const sockaddr *address, socklen_t length);

    bool isValid() const { return mLength != 0; }
    int family() const { return isValid() ? mStorage.ss_family : AF_UNSPEC; }
    const struct sockaddr *socketAddress() const { return reinterpret_cast<const struct sockaddr *>(&mStorage); }
    socklen_t length() const { return mLength; }
    QByteArray bytes() const;

    uint16_t port() const;
    void setPort(uint16_t port);
    /// A copy with another port.
    CWSocketAddress withPort(uint16_t port) const;

    /// Same family, host (and IPv6 scope) and port.
    bool operator==(const CWSocketAddress &other) const { return sameHost(other) && port() == other.port(); }
    /// Same family, host and IPv6 scope, whatever the ports.
    bool sameHost(const CWSocketAddress &other) const;

    /// The host as text ("192.168.1.5", "fe80::1%2"); empty when invalid.
    QString hostString() const;
    /// "host:port", or "[host]:port" for IPv6, for logs.
    QString description() const;

private:
    sockaddr_storage mStorage{};
    socklen_t mLength = 0;
};
