#pragma once
// What the host client's tests share: application folders of their own with launchers put where
// a test wants them, a scripted service table standing in for the audio daemon, and a way into
// the client's tables.

#include "Client/ZedarezeClient.h"

#include <QTemporaryDir>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zedareze::client_test {

inline const QString kClientIdentifier = QStringLiteral("com.rizudoza.Zizarid");

/// A folder standing for an application's bundle.
class BundleFolder
{
public:
    explicit BundleFolder(const QString &relativeBundlePath = QStringLiteral("app"));
    QString root() const { return m_dir.path(); }
    QString path() const { return m_path; }
    /// The bundle, with the application's identifier and name, its folder as private frameworks.
    KSAUClientBundle bundle() const;
    /// An executable file at `relative` (below the bundle, or below the root when it starts with
    /// "/"), made with its folders; answers its absolute path.
    QString addExecutable(const QString &relative, const QByteArray &content = "#!/bin/sh\nexit 0\n") const;
    /// The compatible launcher at its place in the framework's folder of `root`.
    QString addLauncher(const QString &rootRelative = QString()) const;
    /// The compatible launcher made of a script of the tests' folder; empty when the script
    /// cannot be read.
    QString addLauncherScript(const QString &scriptName) const;

private:
    QTemporaryDir m_dir;
    QString m_path;
};

/// An in-process pair: the connection the client would hold, and the host's end.
struct ConnectionPair
{
    std::shared_ptr<XPCConnection> client;
    UniqueFd hostEnd;
};
ConnectionPair makeConnectionPair();

/// An exported object that keeps every call it is sent, by selector.
class RecordingExportedObject : public XPCExportedObject
{
public:
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override;
    /// The arguments of every call of `selector` so far.
    QList<QVariantList> calls(const QString &selector) const;

private:
    mutable std::mutex m_mutex;
    QList<std::pair<QString, QVariantList>> m_calls;
};

/// The daemon's service table, scripted: loaded services, services that run (connections are
/// handed out for them), and services that start running only after some more connection
/// requests. Every call is counted.
class ScriptedAudiod : public ECAudiodClient
{
public:
    QStringList serviceLabels() override;
    std::optional<ECAudiodServiceConfig> serviceForLabel(const QString &label, Error *error) override;
    bool loadService(const ECAudiodServiceConfig &config, Error *error) override;
    bool unloadService(const QString &label, Error *error) override;
    std::shared_ptr<XPCConnection> connectionForService(const QString &label, Error *error) override;
    bool hasLiveConnectionForService(const QString &label) override;

    /// A service the daemon already knows.
    void addService(const ECAudiodServiceConfig &config, bool running = false);
    void setLive(const QString &label, bool live);
    /// A service loaded from now on runs after this many further connection requests (-1: never).
    void setRequestsUntilRunning(int requests) { m_requestsUntilRunning = requests; }

    int connectionRequests() const;
    QStringList loads() const;
    QStringList unloads() const;
    bool isLoaded(const QString &label) const;

private:
    mutable std::mutex m_mutex;
    std::map<QString, ECAudiodServiceConfig> m_services;
    std::map<QString, int> m_pendingRequests; // label -> requests left until it runs
    QSet<QString> m_running;
    QSet<QString> m_live;
    int m_requestsUntilRunning = 0;
    int m_connectionRequests = 0;
    QStringList m_loads;
    QStringList m_unloads;
    std::vector<ConnectionPair> m_connections;
};

/// An environment with the daemon (or none), counted instant sleeps, and no application observers.
struct TestEnvironment
{
    std::shared_ptr<ScriptedAudiod> audiod;
    std::shared_ptr<std::atomic<int>> sleeps = std::make_shared<std::atomic<int>>(0);
    ZedarezeClientEnvironment environment(bool withDaemon = true);
};

/// A service configuration as the client would build it for `bundle`, here written by hand.
ECAudiodServiceConfig configuration(const QString &label, const QString &program, const KSAUHostLaunchContext &context,
                                    const QString &architecture = QStringLiteral("x86_64"),
                                    const QString &signature = QStringLiteral("00000000-00000001-00000002-00000003"));

/// A unit of the catalogue with the given uid and vendor.
KSAUDescriptorPtr unit(const QString &uid, const std::optional<QString> &vendor);

/// Turns the "Audio Unit" channel on for as long as it lives.
class AudioUnitLogging
{
public:
    AudioUnitLogging();
    ~AudioUnitLogging();
};

} // namespace zedareze::client_test

class ZedarezeClientTestAccess
{
public:
    static void addConnection(ZedarezeClient &client, const HostServiceKey &key, std::shared_ptr<XPCConnection> connection)
    {
        std::lock_guard guard(client.lock);
        client.hostConnections.insert(key, std::move(connection));
    }
    static qsizetype cachedExecutables(ZedarezeClient &client)
    {
        std::lock_guard guard(client.lock);
        return client.hostExecutableURLCache.size();
    }
    /// Waits until the registration queue has run what was queued so far.
    static void drain(ZedarezeClient &client)
    {
        client.registrationQueue->sync([] {});
    }
    static QList<QUuid> retryHandlers(ZedarezeClient &client, const HostServiceKey &key)
    {
        std::lock_guard guard(client.lock);
        return client.inFlightRegistrationRetryHandlers.value(key).keys();
    }
    static void addLiveConnection(ZedarezeClient &client, const HostServiceKey &key, std::shared_ptr<XPCConnection> connection)
    {
        std::lock_guard guard(client.lock);
        client.hostProcessIdentifiers.insert(connection.get(), 0);
        client.hostConnections.insert(key, std::move(connection));
    }
    static bool observing(ZedarezeClient &client)
    {
        std::lock_guard guard(client.lock);
        return client.cancellable != nullptr;
    }
};
