/*
 * Builds small value keys from either a pointer or the raw bytes of a socket address, held in one
 * zero-filled array with a length that tells the two apart. Equality and hashing rely on the
 * unused bytes staying zero; the description reads the same bytes back as a pointer, an address or
 * plain hex.
 */
#include "shell/CWStatisticsObject.h"

#include "foundation/Assert.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

static_assert(sizeof(sockaddr_in6) <= CWStatisticsObject::kMaximumAddressLength);

CWStatisticsObject::CWStatisticsObject(const void *object)
{
    // Copies the pointer's own value, not what it points to, so the object is never read through
    // this key.
    std::memcpy(m_bytes.data(), &object, sizeof(object));
}

CWStatisticsObject CWStatisticsObject::address(const void *bytes, std::size_t length)
{
    FN_PARAMETER_ASSERT(bytes != nullptr && length > 0 && length <= kMaximumAddressLength);
    CWStatisticsObject object;
    object.m_length = std::uint8_t(length);
    std::memcpy(object.m_bytes.data(), bytes, length);
    return object;
}

bool CWStatisticsObject::operator==(const CWStatisticsObject &other) const
{
    // Comparing the whole array is correct only because bytes beyond the used ones are zero in
    // both keys.
    return m_length == other.m_length && m_bytes == other.m_bytes;
}

std::size_t CWStatisticsObject::hash() const
{
    // FNV-1a over the used bytes: short keys, no allocation.
    const std::size_t used = m_length == 0 ? sizeof(void *) : m_length;
    // Mixing in the length gives a pointer and an address different starting values even when
    // their bytes agree.
    std::uint64_t h = 1469598103934665603ull ^ m_length;
    for (std::size_t i = 0; i < used; ++i) {
        h ^= m_bytes[i];
        h *= 1099511628211ull;
    }
    return std::size_t(h);
}

QString CWStatisticsObject::description() const
{
    if (m_length == 0) {
        const void *object = nullptr;
        std::memcpy(&object, m_bytes.data(), sizeof(object));
        return QString::asprintf("%p", object);
    }
    // Bytes too short for a sockaddr keep AF_UNSPEC and end up as hex below.
    sa_family_t family = AF_UNSPEC;
    if (m_length >= sizeof(sockaddr))
        std::memcpy(&family, m_bytes.data() + offsetof(sockaddr, sa_family), sizeof(family));
    char text[INET6_ADDRSTRLEN] = {};
    if (family == AF_INET && m_length >= sizeof(sockaddr_in)) {
        sockaddr_in in;
        std::memcpy(&in, m_bytes.data(), sizeof(in));
        // The port is stored in network order: the bytes 0x13 0x88 are printed as 5000.
        if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)))
            return QStringLiteral("%1:%2").arg(QString::fromLatin1(text)).arg(ntohs(in.sin_port));
    } else if (family == AF_INET6 && m_length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6;
        std::memcpy(&in6, m_bytes.data(), sizeof(in6));
        if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof(text)))
            return QStringLiteral("[%1]:%2").arg(QString::fromLatin1(text)).arg(ntohs(in6.sin6_port));
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(m_bytes.data()), m_length).toHex());
}
