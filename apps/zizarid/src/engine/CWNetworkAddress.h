#pragma once
/// Address helpers for reaching a receiver. Socket addresses are raw `sockaddr_in` or
/// `sockaddr_in6` bytes.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class CWNetworkAddress
{
public:
    CWNetworkAddress() = delete;

    /// Orders a receiver's addresses by how likely they are to reach it from here: site-local
    /// IPv6, private IPv4, link-local IPv6, link-local IPv4, other IPv6, other IPv4 (stable within
    /// each group). Addresses of other families are dropped.
    static QList<QByteArray> prioritizedAddresses(const QList<QByteArray> &addresses);

    /// This host's address (as text) most likely on the receiver's network: of the host's
    /// addresses of the receiver's family, the first that shares with the receiver's address a
    /// private or link-local prefix; else the first of them; null when the host has none.
    static QString bestLocalAddressForAddress(const QByteArray &address);
    /// The same, given the receiver's address text and this host's addresses of its family.
    static QString bestLocalAddressForAddress(const QString &receiver, bool ipv6, const QStringList &localAddresses);
};
