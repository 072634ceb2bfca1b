#pragma once
// What the DNS-SD tests share: avahi-publish and avahi-browse as independent peers, and a
// delegate that records what it is told.

#include "dnssd/NetService.h"
#include "dnssd/NetServiceBrowser.h"

#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace dnssdtest {

/// A name no other test uses.
QString uniqueName(const QString &prefix);

/// A service published by avahi-publish for as long as the object lives.
class Publisher
{
public:
    Publisher(const QString &name, const QString &type, int port, const QStringList &txt);
    ~Publisher();
    /// Waits for "Established under name"; false when it failed (the reason in `errors()`).
    bool waitUntilEstablished(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    QString errors() const { return m_errors; }
    /// Ends it as a user would (SIGTERM: the daemon withdraws the records).
    void withdraw();

private:
    QProcess m_process;
    QString m_errors;
};

/// A resolved line of `avahi-browse -rtp`.
struct BrowsedService {
    QString name;
    QString type;
    QString hostName;
    QString address;
    int port = 0;
    QStringList txt; // each string as published (order not kept)
};

/// Every service of a type that `avahi-browse -rtp` resolves right now.
std::vector<BrowsedService> browse(const QString &type);
/// What `avahi-browse` resolves right now of the services of a type whose names contain `part`,
/// a line each, for a failing test's message.
QString describeBrowsed(const QString &type, const QString &part);
/// Waits until `avahi-browse` resolves a service of the type named `name` for which `accept`
/// holds.
std::optional<BrowsedService> waitForBrowsed(const QString &type, const QString &name,
                                             const std::function<bool(const BrowsedService &)> &accept = {},
                                             std::chrono::milliseconds timeout = std::chrono::seconds(15));

/// Records every delegate call, in order, as text ("found NAME", "resolved", ...).
class Recorder : public NetServiceDelegate, public NetServiceBrowserDelegate
{
public:
    QStringList events;
    std::vector<std::shared_ptr<NetService>> found;
    std::vector<std::shared_ptr<NetService>> removed;
    std::vector<Error> errors;
    std::vector<QByteArray> txtUpdates;

    bool has(const QString &event) const { return events.contains(event); }
    int count(const QString &event) const { return int(events.count(event)); }
    std::shared_ptr<NetService> foundNamed(const QString &name) const;

    void netServiceWillPublish(NetService *) override { events << "willPublish"; }
    void netServiceDidPublish(NetService *s) override { events << "published " + s->name(); }
    void netServiceDidNotPublish(NetService *, const Error &e) override;
    void netServiceDidLosePublication(NetService *) override { events << "lost"; }
    void netServiceWillResolve(NetService *) override { events << "willResolve"; }
    void netServiceDidResolveAddress(NetService *) override { events << "resolved"; }
    void netServiceDidNotResolve(NetService *, const Error &e) override;
    void netServiceDidStop(NetService *) override { events << "stopped"; }
    void netServiceDidUpdateTXTRecordData(NetService *, const QByteArray &data) override;

    void netServiceBrowserWillSearch(NetServiceBrowser *) override { events << "willSearch"; }
    void netServiceBrowserDidFindService(NetServiceBrowser *, const std::shared_ptr<NetService> &s, bool) override;
    void netServiceBrowserDidRemoveService(NetServiceBrowser *, const std::shared_ptr<NetService> &s, bool) override;
    void netServiceBrowserDidNotSearch(NetServiceBrowser *, const Error &e) override;
    void netServiceBrowserDidStopSearch(NetServiceBrowser *) override { events << "stoppedSearch"; }
};

/// Resolves the service (recording into `recorder`) and waits for the first answer.
bool resolveAndWait(NetService &service, Recorder &recorder,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// The environment's avahi-daemon, replaced by one of ours: for a test that runs in an environment
/// of its own (it disturbs every test beside it).
class DaemonRestarter
{
public:
    ~DaemonRestarter();
    /// Ends the running daemon, waits until it is gone and a moment longer, and starts a new one
    /// with the environment's configuration (fatal failures when it cannot).
    void restart();
    /// Only ends it (the daemon stays away until `start`).
    void stop();
    void start();

private:
    QProcess m_daemon;
};

/// "127.0.0.1:7000" for a socket address of a resolved service.
QString addressText(const QByteArray &socketAddress);

} // namespace dnssdtest
