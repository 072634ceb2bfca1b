#pragma once
/// Reverse lookup on DNS-SD: the host names that answer for one IP address on the local network
/// ("host.local"). Runs on the thread that makes it and reports there, from its Qt event loop;
/// a daemon that is not there yet (or restarts) is waited for and the lookup made again.

#include "foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

namespace dnssd {

class AddressResolver
{
public:
    /// Called with each name found, or with an error (then the lookup has ended).
    using Handler = std::function<void(const QString &name, const ErrorOr &error)>;

    /// `socketAddress`: the bytes of a sockaddr_in or sockaddr_in6 (the port is ignored). An
    /// address of another family is reported as NSNetServicesBadArgumentError on the next pass.
    AddressResolver(const QByteArray &socketAddress, Handler handler);
    ~AddressResolver();
    AddressResolver(const AddressResolver &) = delete;
    AddressResolver &operator=(const AddressResolver &) = delete;

    /// Nothing is reported after this.
    void stop();

private:
    class Impl;
    std::unique_ptr<Impl> d;
};

} // namespace dnssd
