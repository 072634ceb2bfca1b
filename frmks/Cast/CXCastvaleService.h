#pragma once
/// A Cast device as something to connect to: a name, a model and the resolution of its socket
/// addresses. The channel's connection resolves through this interface. The cluster's members
/// name a device by host name, by DNS-SD service record or by one socket address, and each has a
/// property-list form ({"class": "HostName" | "NetService" | "SocketAddress", ...}).

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

class NetService;

inline const QString CXCastvaleUnknownModel = QStringLiteral("<unknown>");

class CXCastvaleService
{
public:
    using ResolveCompletion = std::function<void(const QList<QByteArray> &addresses)>;

    virtual ~CXCastvaleService() = default;

    static std::shared_ptr<CXCastvaleService> initWithHostName(const QString &hostName);
    /// A record of the shared work loop's, made for the domain, type and name; `TXTRecordData`
    /// (as browsed) gives the model until the record resolves.
    static std::shared_ptr<CXCastvaleService> initWithNetService(const QString &domain, const QString &type,
                                                                const QString &name,
                                                                const QByteArray &TXTRecordData = {});
    static std::shared_ptr<CXCastvaleService> initWithSocketAddress(const QByteArray &address);
    /// The member a property-list form describes; none for an unknown class or a malformed form
    /// (a socket address whose length does not fit its family included).
    static std::shared_ptr<CXCastvaleService> initWithPlistRepresentation(const QVariant &plist);

    virtual QString name() const = 0;
    /// "<unknown>" unless the device said.
    virtual QString model() const { return CXCastvaleUnknownModel; }
    /// The socket addresses known now (CXSocketAddress.h), perhaps none.
    virtual QList<QByteArray> addresses() const = 0;
    /// Resolves the addresses, giving up after `seconds` (none when 0 or less); the completion is
    /// called once, on another thread than the caller's, with the addresses, perhaps none.
    virtual void resolveWithTimeout(double seconds, ResolveCompletion completion) = 0;
    /// The form `initWithPlistRepresentation` takes; invalid for services without one.
    virtual QVariant plistRepresentation() const { return {}; }
    /// The same device: equal property-list forms (services without one: only itself).
    bool isEqual(const CXCastvaleService &other) const;
};
