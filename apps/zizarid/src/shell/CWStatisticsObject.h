#pragma once
/// What the statistics manager maps to a speaker's collector: an object by its identity (a
/// speaker, an RTSP or RTP connection) or a receiver address by its bytes (a socket address, as
/// the UDP listeners know their peers). Compared and hashed by value, without allocating.

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

class CWStatisticsObject
{
public:
    /// The longest socket address kept (an IPv6 address).
    static constexpr std::size_t kMaximumAddressLength = 28;

    /// An object by identity. Implicit, so a pointer can be passed where an object is asked for.
    CWStatisticsObject(const void *object);
    /// A receiver address by value: the bytes of a socket address of at most 28 bytes.
    static CWStatisticsObject address(const void *bytes, std::size_t length);

    bool isAddress() const { return m_length != 0; }
    bool operator==(const CWStatisticsObject &other) const;
    std::size_t hash() const;
    /// For logs: "0x…" for an object, "address:port" for an IPv4 or IPv6 socket address.
    QString description() const;

private:
    CWStatisticsObject() = default;
    // 0 for an object; the number of address bytes otherwise.
    std::uint8_t m_length = 0;
    std::array<unsigned char, 32> m_bytes{};
};

template<>
struct std::hash<CWStatisticsObject>
{
    std::size_t operator()(const CWStatisticsObject &object) const noexcept { return object.hash(); }
};
