#pragma once
/// A Cast device as something to connect to: a name and the resolution of its socket addresses.
/// The channel's connection resolves through this interface; the concrete kinds (host name,
/// DNS-SD service, socket address) implement it.

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

class CXCastvaleService
{
public:
    using ResolveCompletion = std::function<void(const QList<QByteArray> &addresses)>;

    virtual ~CXCastvaleService() = default;

    virtual QString name() const = 0;
    /// The socket addresses known now (CXSocketAddress.h), perhaps none.
    virtual QList<QByteArray> addresses() const = 0;
    /// Resolves the addresses, giving up after `seconds` (none when 0 or less); the completion is
    /// called once, on another thread than the caller's, with the addresses, perhaps none.
    virtual void resolveWithTimeout(double seconds, ResolveCompletion completion) = 0;
};
