#pragma once
/// What the browser window shows of a service, as text: the type a meta-browse result stands for,
/// the addresses one per line, and the TXT record one key per line.

#include <QByteArray>
#include <QList>
#include <QString>

class NetService;

/// "_raop" of type "_tcp.local." stands for "_raop._tcp.": the name joined with the type cut
/// before its first "local.".
QString NPServiceTypeFromNameAndType(const QString &name, const QString &type);

/// The socket addresses (sockaddr_in, sockaddr_in6) in their standard presentation form, one per
/// line. Other families and addresses that cannot be presented are left out and written to the
/// channel "Bonjour".
QString NPAddressesText(const QList<QByteArray> &socketAddresses);

/// The TXT record (wire form) as "key = value\n" per key, keys sorted case-insensitively; a value
/// that is not UTF-8 text is shown as its bytes in hex ("<0102ff>"). Empty for no TXT data.
QString NPTXTRecordText(const QByteArray &txtRecordData);

/// A service as the channel "Bonjour" names it: "<NetService name type domain>".
QString NPServiceDescription(const NetService &service);
