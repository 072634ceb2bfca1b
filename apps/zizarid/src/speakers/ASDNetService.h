#pragma once
/// The DNS-SD records and browsers the speaker collection works with, as small interfaces: on the
/// system they are Avahi's (through platform/dnssd), in tests a scripted browser plays them. Also
/// the collection's clock, so that merge time-outs and re-connect delays can run on a virtual one.
///
/// Everything here belongs to the main thread, except that a record may be released on any thread.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>

class ASDNetService;

/// What a record reports to the collection, on the main thread.
class ASDNetServiceDelegate
{
public:
    virtual ~ASDNetServiceDelegate() = default;
    virtual void netServiceDidResolveAddress(ASDNetService &service) = 0;
    /// The resolve failed or was stopped: the record is dropped from whatever waited for it.
    virtual void netServiceDidNotResolve(ASDNetService &service) = 0;
    virtual void netServiceDidUpdateTXTRecordData(ASDNetService &service, const QByteArray &data) = 0;
};

/// One DNS-SD record as the collection sees it. The values come from the network: the collection
/// checks them before use.
class ASDNetService
{
public:
    virtual ~ASDNetService() = default;
    /// "_raop._tcp." and the like, with the trailing dot.
    virtual QString type() const = 0;
    virtual QString name() const = 0;
    virtual QString domain() const { return QStringLiteral("local."); }
    /// -1 until resolved.
    virtual int port() const = 0;
    /// Socket-address bytes (sockaddr_in or sockaddr_in6, with the port); empty until resolved.
    virtual QList<QByteArray> addresses() const = 0;
    /// The TXT record in its wire form; empty until known.
    virtual QByteArray TXTRecordData() const = 0;

    /// Not owned; cleared before the delegate goes.
    virtual void setDelegate(ASDNetServiceDelegate *delegate) = 0;
    virtual ASDNetServiceDelegate *delegate() const = 0;
    /// 0 or less: no time-out.
    virtual void resolveWithTimeout(double seconds) = 0;
    virtual void stop() = 0;
    virtual void startMonitoring() = 0;
    virtual void stopMonitoring() = 0;
};

using ASDNetServiceRef = std::shared_ptr<ASDNetService>;

/// Browses one service type and reports each record as it comes and as it goes (the same record
/// object both times).
class ASDNetServiceBrowser
{
public:
    using Handler = std::function<void(const ASDNetServiceRef &)>;
    virtual ~ASDNetServiceBrowser() = default;
    virtual QString serviceType() const = 0;
    /// The handlers are called on the main thread while browsing.
    virtual void startBrowser(Handler found, Handler removed) = 0;
    /// Forgets the records found without reporting them removed.
    virtual void stopBrowser() = 0;
};

/// Makes the browsers.
class ASDServiceDiscovery
{
public:
    virtual ~ASDServiceDiscovery() = default;
    virtual std::unique_ptr<ASDNetServiceBrowser> browserForServiceType(const QString &type) = 0;
    /// Browsers on the system's DNS-SD daemon.
    static std::shared_ptr<ASDServiceDiscovery> systemDiscovery();
};

/// The time the collection keeps its dates in, and its delayed work on the main thread.
class ASDCabinetClock
{
public:
    virtual ~ASDCabinetClock() = default;
    /// Seconds on a clock that does not go back.
    virtual double now() const = 0;
    /// Runs the block on the main thread after `seconds`.
    virtual void performAfterDelay(double seconds, std::function<void()> block) = 0;
    /// The steady clock and the main run loop.
    static std::shared_ptr<ASDCabinetClock> systemClock();
};
