#pragma once
/// One DNS-SD service record: resolved to host, port, addresses and TXT bytes, watched for TXT
/// changes, or published under a name with a TXT record that can be replaced while it is out.
///
/// Every operation runs on the thread that starts it and reports there, through the delegate,
/// from that thread's Qt event loop. While an operation runs the object stays on that thread.
/// Operations survive a restart of the daemon: a resolve, a TXT watch and a publication pick up
/// again when the daemon is back (a publication reports `netServiceDidPublish` once more).
///
/// Delegate methods whose selectors would clash in C++ carry their second keyword in the name
/// (`netServiceDidNotPublish`, `netServiceDidUpdateTXTRecordData`, ...).

#include "foundation/Error.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <memory>

class NetService;

/// The domain of multicast DNS on the local link, where the system publishes its services.
inline const QString NetServiceLocalDomain = QStringLiteral("local.");

/// The error domain of DNS-SD failures, with its codes. Avahi's own code, when there is one, is
/// kept in the user info under `NetServiceAvahiErrorKey`.
inline const QString NSNetServicesErrorDomain = QStringLiteral("NSNetServicesErrorDomain");
inline const QString NetServiceAvahiErrorKey = QStringLiteral("AvahiError");
enum NSNetServicesError : qint64 {
    NSNetServicesUnknownError = -72000,
    /// The name is taken, on this host or on the network.
    NSNetServicesCollisionError = -72001,
    NSNetServicesNotFoundError = -72002,
    NSNetServicesActivityInProgress = -72003,
    NSNetServicesBadArgumentError = -72004,
    NSNetServicesCancelledError = -72005,
    NSNetServicesInvalidError = -72006,
    NSNetServicesTimeoutError = -72007,
};

/// TXT keys and their values. A null value stands for a key without "=" (a flag), an empty one
/// for "key=".
using TXTRecordDictionary = QMap<QString, QByteArray>;

class NetServiceDelegate
{
public:
    virtual ~NetServiceDelegate() = default;
    virtual void netServiceWillPublish(NetService *service) {}
    /// Published under `service->name()` (which a collision may have changed).
    virtual void netServiceDidPublish(NetService *service) {}
    virtual void netServiceDidNotPublish(NetService *service, const Error &error) {}
    /// A publication that was out is withdrawn for now, because the daemon went away (or lost its
    /// own records); it is published again, with `netServiceDidPublish`, when the daemon is back.
    virtual void netServiceDidLosePublication(NetService *service) {}
    virtual void netServiceWillResolve(NetService *service) {}
    /// Called again when more addresses arrive while the resolve runs.
    virtual void netServiceDidResolveAddress(NetService *service) {}
    virtual void netServiceDidNotResolve(NetService *service, const Error &error) {}
    /// A publication or resolve ended by `stop`, or a resolve whose time-out passed after it found
    /// the service.
    virtual void netServiceDidStop(NetService *service) {}
    virtual void netServiceDidUpdateTXTRecordData(NetService *service, const QByteArray &data) {}
};

class NetService
{
public:
    enum Options {
        /// Report a name collision as `NSNetServicesCollisionError` instead of publishing under
        /// "Name (2)", "Name (3)", ...
        NoAutoRename = 1 << 0,
    };

    /// A record to resolve or watch. Domain "local." (or empty for the default), type such as
    /// "_raop._tcp.".
    NetService(const QString &domain, const QString &type, const QString &name);
    /// A record to publish on `port`. An empty name publishes under this host's name.
    NetService(const QString &domain, const QString &type, const QString &name, int port);
    ~NetService();
    NetService(const NetService &) = delete;
    NetService &operator=(const NetService &) = delete;

    QString domain() const;
    QString type() const;
    QString name() const;

    NetServiceDelegate *delegate() const;
    /// Not owned; may be cleared at any time, also from inside a delegate call.
    void setDelegate(NetServiceDelegate *delegate);

    /// Known after resolving: "host.local.", the port, and the addresses as socket-address bytes
    /// (sockaddr_in or sockaddr_in6 with the port), IPv4 first. Port -1 and empty before.
    QString hostName() const;
    int port() const;
    QList<QByteArray> addresses() const;

    /// The TXT record in its wire form (length-prefixed strings); empty until known.
    QByteArray TXTRecordData() const;
    /// Replaces the TXT record, also while published. False when the data is not a valid TXT
    /// record or the daemon refused it.
    bool setTXTRecordData(const QByteArray &data);

    /// Resolves until `stop`, or until `seconds` have passed when more than 0.
    void resolveWithTimeout(double seconds);
    void publish();
    void publishWithOptions(int options);
    /// Ends a publication (withdrawing it) or a resolve.
    void stop();

    /// Reports every change of the TXT record (the first known record included).
    void startMonitoring();
    void stopMonitoring();

    /// Same domain and type (ignoring case) and the same name.
    bool isEqual(const NetService &other) const;

    static TXTRecordDictionary dictionaryFromTXTRecordData(const QByteArray &data);
    /// Empty when a key is empty or contains "=", or a key-value pair exceeds 255 bytes.
    static QByteArray dataFromTXTRecordDictionary(const TXTRecordDictionary &dictionary);
    /// The name to publish under after `name` collided: "Name" becomes "Name (2)" and
    /// "Name (n)" becomes "Name (n+1)", kept within 63 bytes.
    static QString nameAfterCollision(const QString &name);

private:
    friend class NetServiceBrowser;
    /// Where a browser saw the record (interface index, Avahi protocol); resolving asks there.
    void addOccurrence(int interfaceIndex, int protocol);
    /// Answers whether the record is still seen anywhere.
    bool removeOccurrence(int interfaceIndex, int protocol);
    bool hasOccurrences() const;
    void clearOccurrences();

    class Impl;
    std::unique_ptr<Impl> d;
};

Q_DECLARE_METATYPE(std::shared_ptr<NetService>)
