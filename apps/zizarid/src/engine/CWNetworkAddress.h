#pragma once
/// Address helpers for reaching a receiver. Socket addresses are raw `sockaddr_in` or
/// `sockaddr_in6` bytes.

#include <QByteArray>
#include <QList>

class CWNetworkAddress
{
public:
    CWNetworkAddress() = delete;

    /// Orders a receiver's addresses by how likely they are to reach it from here: site-local
    /// IPv6, private IPv4, link-local IPv6, link-local IPv4, other IPv6, other IPv4 (stable within
    /// each group). Addresses of other families are dropped.
    static QList<QByteArray> prioritizedAddresses(const QList<QByteArray> &addresses);
};
