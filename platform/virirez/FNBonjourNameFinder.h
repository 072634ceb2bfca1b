#pragma once
/// Finds the names a host goes by on the local network from its address, for showing a peer by
/// name rather than by number. Each result is an information dictionary whose
/// `FNBonjourNameFinderDomainKey` holds one name ("host.local"). Main thread (the thread that
/// starts it) only.

#include "foundation/Error.h"

#include <QByteArray>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace dnssd {
class AddressResolver;
}

inline const QString FNBonjourNameFinderDomainKey = QStringLiteral("domain");

class FNBonjourNameFinder
{
public:
    /// Called once per name found, or once with an error.
    using Handler = std::function<void(const QVariantMap &info, const ErrorOr &error)>;

    explicit FNBonjourNameFinder(Handler handler);
    ~FNBonjourNameFinder();
    FNBonjourNameFinder(const FNBonjourNameFinder &) = delete;
    FNBonjourNameFinder &operator=(const FNBonjourNameFinder &) = delete;

    /// `socketAddress`: the bytes of a sockaddr_in or sockaddr_in6. Replaces a search under way.
    void findNamesForAddress(const QByteArray &socketAddress);
    /// Nothing is reported after this.
    void stop();

private:
    Handler mHandler;
    std::unique_ptr<dnssd::AddressResolver> mResolver;
};
