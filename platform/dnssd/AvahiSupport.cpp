/*
 * Translates between the dotted names, TXT bytes, socket addresses and errors that the service
 * code works with and the forms the Avahi library takes and gives. The functions keep no state
 * between calls and return their results by value or through a list the caller owns. Input with no
 * counterpart gives an empty result, false or the unknown-error code.
 */
#include "dnssd/AvahiSupport.h"

#include "dnssd/NetService.h"

#include <avahi-common/error.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace dnssd::detail {

// Only one final dot goes. A name that is just "." becomes empty, which orNull() then turns into
// nullptr.
QByteArray avahiName(const QString &dotted)
{
    QByteArray name = dotted.toUtf8();
    if (name.endsWith('.'))
        name.chop(1);
    return name;
}

QString dotted(const char *name)
{
    if (!name || !*name)
        return {};
    QString s = QString::fromUtf8(name);
    if (!s.endsWith('.'))
        s += '.';
    return s;
}

bool stringListFromTXT(const QByteArray &data, StringList &list)
{
    // Cleared first, so an empty record and a failed parse both leave the list null.
    list.reset();
    // An empty record, in either form, publishes as the wire form's single empty string.
    if (data.isEmpty() || data == QByteArray(1, '\0'))
        return true;
    AvahiStringList *parsed = nullptr;
    if (avahi_string_list_parse(data.constData(), size_t(data.size()), &parsed) < 0)
        return false;
    // The parsed nodes belong to the caller from here and are freed by StringListDeleter.
    list.reset(parsed);
    return true;
}

QByteArray txtFromStringList(AvahiStringList *list)
{
    // Written out in the list's own order: a resolver's list is in wire order, which
    // avahi_string_list_serialize() would reverse.
    QByteArray data;
    for (AvahiStringList *l = list; l; l = avahi_string_list_get_next(l)) {
        // The length is a single byte, so a longer entry is cut: 300 bytes go out as the length
        // 255 and the first 255 bytes. An entry "a=1" becomes 03 61 3D 31.
        const size_t size = std::min<size_t>(avahi_string_list_get_size(l), 255);
        data += char(size);
        data.append(reinterpret_cast<const char *>(avahi_string_list_get_text(l)), qsizetype(size));
    }
    // A null list and a list without entries both end here.
    if (data.isEmpty())
        data = QByteArray(1, '\0');
    return data;
}

QByteArray socketAddress(const AvahiAddress &address, quint16 port, int interfaceIndex)
{
    if (address.proto == AVAHI_PROTO_INET) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        // Avahi keeps the address in network byte order already; only the port needs htons().
        sin.sin_addr.s_addr = address.data.ipv4.address;
        return QByteArray(reinterpret_cast<const char *>(&sin), sizeof sin);
    }
    if (address.proto == AVAHI_PROTO_INET6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        std::memcpy(&sin6.sin6_addr, address.data.ipv6.address, sizeof sin6.sin6_addr);
        // A link-local address means nothing without the interface it was seen on.
        if (IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr) && interfaceIndex > 0)
            sin6.sin6_scope_id = uint32_t(interfaceIndex);
        return QByteArray(reinterpret_cast<const char *>(&sin6), sizeof sin6);
    }
    // Another family gives an empty array, which the caller must check for before reading a family
    // from it.
    return {};
}

Error netServiceError(int avahiError)
{
    qint64 code = NSNetServicesUnknownError;
    switch (avahiError) {
    case AVAHI_ERR_COLLISION:
        code = NSNetServicesCollisionError;
        break;
    case AVAHI_ERR_TIMEOUT:
        code = NSNetServicesTimeoutError;
        break;
    case AVAHI_ERR_NOT_FOUND:
        code = NSNetServicesNotFoundError;
        break;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_INTERFACE:
    case AVAHI_ERR_INVALID_PROTOCOL:
        code = NSNetServicesBadArgumentError;
        break;
    case AVAHI_ERR_BAD_STATE:
    case AVAHI_ERR_INVALID_OBJECT:
        code = NSNetServicesInvalidError;
        break;
    // A code not listed stays NSNetServicesUnknownError; its number is still in the user info
    // below.
    default:
        break;
    }
    return Error(NSNetServicesErrorDomain, code,
                 {{NetServiceAvahiErrorKey, avahiError},
                  {NSLocalizedDescriptionKey, QString::fromUtf8(avahi_strerror(avahiError))}});
}

} // namespace dnssd::detail
