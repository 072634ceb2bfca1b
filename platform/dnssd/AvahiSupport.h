#pragma once
/// Conversions between the DNS-SD forms the system uses ("_raop._tcp.", "local.", TXT wire
/// bytes, socket addresses) and Avahi's. Internal to platform/dnssd.

#include "foundation/Error.h"

#include <avahi-common/address.h>
#include <avahi-common/strlst.h>

#include <QByteArray>
#include <QString>

#include <memory>

namespace dnssd::detail {

/// "_raop._tcp." -> "_raop._tcp" (Avahi wants no final dot).
QByteArray avahiName(const QString &dotted);
/// "local." -> "local"; empty -> empty (the caller passes nullptr for the default domain).
inline const char *orNull(const QByteArray &s) { return s.isEmpty() ? nullptr : s.constData(); }
/// "_raop._tcp" -> "_raop._tcp."; empty stays empty.
QString dotted(const char *name);

struct StringListDeleter {
    void operator()(AvahiStringList *l) const { avahi_string_list_free(l); }
};
using StringList = std::unique_ptr<AvahiStringList, StringListDeleter>;

/// TXT wire bytes -> Avahi's list. False when the bytes are not a TXT record.
bool stringListFromTXT(const QByteArray &data, StringList &list);
/// Avahi's list -> TXT wire bytes (an empty record is the one zero byte of the wire form).
QByteArray txtFromStringList(AvahiStringList *list);

/// A socket address (sockaddr_in or sockaddr_in6 with the port) for an Avahi address.
QByteArray socketAddress(const AvahiAddress &address, quint16 port, int interfaceIndex);

/// The error for an Avahi error code, in NSNetServicesErrorDomain, with Avahi's code kept.
Error netServiceError(int avahiError);

} // namespace dnssd::detail
