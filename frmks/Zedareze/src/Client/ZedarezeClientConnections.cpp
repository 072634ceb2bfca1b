// Connections to host services: one per key, set up once for any number of askers, dropped when
// they break, and what a fresh one is told first.

#include "Client/ZedarezeClient.h"

#include "Client/KSAUConnectionThread.h"
#include "Client/ZedarezeClientExportedObject.h"
#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAUTypedProxy.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Hosting/KSAURegistration.h"
#include "Shared/KSAUQueueAffinity.h"

#include <csignal>
#include <mutex>

namespace {

// Turns a host service key or label into a resumed connection and a proxy on it. Both connectHost
// overloads only choose how a connection is made; establishConnection runs that maker or waits for
// a set-up in progress, then installs the handlers, stores the connection, resumes it and sends
// the first messages. A drop goes through invalidateConnection, which empties the tables at once
// and leaves the registration retries to registrationQueue. The tables of connections, process
// identifiers and set-ups in progress are guarded by lock, which some paths take again while
// holding it, so it has to be a recursive mutex.
constexpr int kDebuggerPidTries = 30;
constexpr double kDebuggerPidInterval = 0.1;

void connectionLog(const QString &function, const QString &message)
{
    debugLog<ZedarezeClient>(function, [message] { return message; });
}

std::mutex &endModalSessionLock()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void()> &endModalSessionHandler()
{
    static std::function<void()> handler;
    return handler;
}

void endHostModalSession()
{
    // The handler is copied under the mutex and called after it is released, so a handler that
    // itself calls setEndModalSessionHandler does not deadlock.
    std::function<void()> handler;
    {
        std::lock_guard guard(endModalSessionLock());
        handler = endModalSessionHandler();
    }
    if (handler)
        handler();
}

bool environmentFlag(const char *name)
{
    // Case does not matter. An unset variable reads as an empty string and so counts as off.
    const QString value = qEnvironmentVariable(name).toLower();
    return value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("yes");
}

bool processExists(pid_t pid)
{
    // Signal 0 delivers nothing and only checks the target. EPERM means the process exists but
    // belongs to someone else. The test for a positive pid matters because kill takes 0 and
    // negative numbers as process groups.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace

void ZedarezeClient::setEndModalSessionHandler(std::function<void()> handler)
{
    std::lock_guard guard(endModalSessionLock());
    endModalSessionHandler() = std::move(handler);
}

std::optional<XPCRemoteObjectProxy> ZedarezeClient::hostProxy(const std::shared_ptr<XPCConnection> &connection)
{
    return KSAU_TYPED_PROXY(connection, *ZedarezeHostXPCInterface(), false);
}

std::optional<XPCRemoteObjectProxy> ZedarezeClient::connectHost(const HostServiceKey &key, const std::optional<QString> &label)
{
    // An empty label counts as no label, and the label of the key's own configuration takes its
    // place. The label is used for the connection itself only inside the audio daemon; elsewhere
    // the maker goes by the key's configuration, read when a set-up really runs.
    std::optional<QString> serviceLabel = label;
    if (!serviceLabel || serviceLabel->isEmpty()) {
        if (const std::optional<ECAudiodServiceConfig> configuration = serviceConfiguration(key))
            serviceLabel = configuration->label;
    }
    if (!serviceLabel || serviceLabel->isEmpty())
        return std::nullopt;
    return hostProxy(establishConnection(key, [this, key, label = *serviceLabel](pid_t *processIdentifier) -> std::shared_ptr<XPCConnection> {
        if (isInsideAudioDaemon())
            return m_environment.connectionForServiceLabel(label);
        const std::optional<ECAudiodServiceConfig> configuration = serviceConfiguration(key);
        if (!configuration)
            return nullptr;
        return loadAndConnectService(*configuration, true, processIdentifier);
    }));
}

// Here the label decides which service is reached, while the key only says under which entry the
// connection is stored and shared.
std::optional<XPCRemoteObjectProxy> ZedarezeClient::connectHost(const QString &label, const HostServiceKey &key)
{
    return hostProxy(establishConnection(key, [this, label](pid_t *processIdentifier) {
        return connectionForLabel(label, processIdentifier);
    }));
}

std::shared_ptr<XPCConnection> ZedarezeClient::connectionForLabel(const QString &label, pid_t *processIdentifier)
{
    // Three cases in order: inside the daemon the environment connects by label, with a daemon at
    // hand the daemon looks the label up, and otherwise the label is parsed back into a key. The
    // first case leaves processIdentifier untouched, so storeConnection asks the connection for
    // it.
    if (isInsideAudioDaemon())
        return m_environment.connectionForServiceLabel(label);
    if (m_environment.audiod) {
        Error error;
        const std::optional<ECAudiodServiceConfig> service = m_environment.audiod->serviceForLabel(label, &error);
        if (!service)
            return nullptr;
        return loadAndConnectService(*service, true, processIdentifier);
    }
    // Without a daemon nobody keeps a table of services: a label stands for the service this
    // client starts itself when it is the label of that key's own configuration.
    const std::optional<HostServiceKey> key = hostServiceKey(label);
    const std::optional<ECAudiodServiceConfig> configuration = key ? serviceConfiguration(*key) : std::nullopt;
    if (!configuration || configuration->label != label)
        return nullptr;
    return loadAndConnectService(*configuration, true, processIdentifier);
}

// The first asker for a key enters a dispatch group and does the work without holding the lock;
// later ones find the group and wait on it. Every return after the group is entered must go
// through finish, or those waiters would hang and the key would stay marked as in progress.
std::shared_ptr<XPCConnection> ZedarezeClient::establishConnection(const HostServiceKey &key, const ConnectionMaker &make)
{
    std::shared_ptr<KSAUDispatchGroup> group;
    {
        std::unique_lock guard(lock);
        if (const auto connected = hostConnections.constFind(key); connected != hostConnections.cend())
            return *connected;
        if (const auto inFlight = inFlightConnectionEstablishments.constFind(key);
            inFlight != inFlightConnectionEstablishments.cend()) {
            const std::shared_ptr<KSAUDispatchGroup> waitFor = *inFlight;
            // The lock is released for the wait because the set-up needs it to store its
            // connection.
            guard.unlock();
            waitFor->wait();
            guard.lock();
            // A waiter does not try again: if the set-up it waited for failed, it gets null as
            // well.
            return hostConnections.value(key);
        }
        group = std::make_shared<KSAUDispatchGroup>();
        group->enter();
        inFlightConnectionEstablishments.insert(key, group);
    }
    const auto finish = [&](std::shared_ptr<XPCConnection> result) {
        {
            std::lock_guard guard(lock);
            // The entry is removed before the group is left, so a waiter that wakes up and asks
            // again does not find the finished group. The comparison keeps this from removing a
            // group that another set-up put there.
            if (inFlightConnectionEstablishments.value(key) == group)
                inFlightConnectionEstablishments.remove(key);
        }
        group->leave();
        return result;
    };

    pid_t processIdentifier = 0;
    const std::shared_ptr<XPCConnection> connection = make(&processIdentifier);
    if (!connection)
        return finish(nullptr);

    connection->setExportedInterface(ZedarezeClientXPCInterface());
    // The exported object gets the client as a weak pointer and keeps only a weak one to the
    // connection, so neither is kept alive by what it exports.
    connection->setExportedObject(std::make_shared<ZedarezeClientExportedObject>(weak_from_this(), connection));
    connection->setRemoteObjectInterface(ZedarezeHostXPCInterface());
    // Interruption (the host died) is handled exactly like invalidation: the connection goes and
    // the next request makes a new one.
    const auto handler = [weakClient = weak_from_this(), weakConnection = std::weak_ptr<XPCConnection>(connection), key] {
        const std::shared_ptr<XPCConnection> dropped = weakConnection.lock();
        if (!dropped)
            return;
        // Passing the dropped connection as the match protects a newer one: if the key already has
        // another connection, a late call from the old one removes nothing.
        if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
            client->invalidateConnection(key, dropped);
        // Runs even when the client is already gone, because the modal session handler belongs to
        // the process and not to a client.
        endHostModalSession();
    };
    // Both handlers are in place before the connection is stored and resumed, so a break right
    // after the start is noticed.
    connection->setInvalidationHandler(handler);
    connection->setInterruptionHandler(handler);

    if (!storeConnection(connection, key, processIdentifier)) {
        // The handlers go first so that invalidating this surplus connection does not run them and
        // end a modal session. The caller gets the connection that is already stored.
        clearHandlers(connection);
        connection->invalidate();
        std::lock_guard guard(lock);
        return finish(hostConnections.value(key));
    }
    // Another thread may have called invalidateConnection since the connection was stored. In that
    // case it is given up here instead of being resumed, and the caller gets whatever the table
    // now holds, possibly null.
    bool stillOurs = false;
    {
        std::lock_guard guard(lock);
        stillOurs = hostConnections.value(key) == connection;
    }
    if (!stillOurs) {
        clearHandlers(connection);
        connection->invalidate();
        std::lock_guard guard(lock);
        return finish(hostConnections.value(key));
    }
    connectionLog(QStringLiteral("connectHost"), QStringLiteral("Resuming connection for ") + key.description());
    KSAUConnectionThread::shared().perform([&] { connection->resume(); });
    attachDebuggerIfRequested(connection);
    newProxyWork(key, connection);
    // Waiters are released only now, after the launch context has been sent, so what they send
    // comes after it.
    return finish(connection);
}

bool ZedarezeClient::storeConnection(const std::shared_ptr<XPCConnection> &connection, const HostServiceKey &key,
                                     pid_t processIdentifier)
{
    std::lock_guard guard(lock);
    // An existing entry is never replaced; the caller has to give up its own connection when this
    // returns false.
    if (hostConnections.contains(key))
        return false;
    hostConnections.insert(key, connection);
    // A pid reported by the maker wins; with 0 the connection is asked instead. The table is keyed
    // by the bare address, so the entry must go before the connection is freed, or a new
    // connection at the same address would inherit it.
    hostProcessIdentifiers.insert(connection.get(), processIdentifier > 0 ? processIdentifier : connection->processIdentifier());
    return true;
}

// Also forgets the process identifier. hostConnection takes a missing entry there as a sign that
// the connection is dead, so the two tables have to be kept in step.
void ZedarezeClient::clearHandlers(const std::shared_ptr<XPCConnection> &connection)
{
    connection->setInvalidationHandler({});
    connection->setInterruptionHandler({});
    std::lock_guard guard(lock);
    hostProcessIdentifiers.remove(connection.get());
}

void ZedarezeClient::newProxyWork(const HostServiceKey &key, const std::shared_ptr<XPCConnection> &connection)
{
    const std::optional<XPCRemoteObjectProxy> proxy = hostProxy(connection);
    if (!proxy)
        return;
    // Sent before the proxy is handed out, so on this connection it precedes every registration.
    if (const std::optional<ECAudiodServiceConfig> configuration = serviceConfiguration(key)) {
        // Without a configuration, or when its program arguments give no launch context, nothing
        // is sent and the set-up goes on.
        const std::optional<KSAUHostLaunchContext> context = KSAUHostLaunchContext::initWithArguments(configuration->programArguments);
        if (context) {
            if (const std::optional<QString> encoded = context->encodedValue())
                proxy->invoke(QStringLiteral("applyLaunchContextWithEncodedLaunchContext:"), {*encoded});
        }
    }
    // The accent colour is sent later from the main queue. Only weak pointers travel with the
    // task, so a client or connection that has gone by then just makes it do nothing.
    DispatchQueue::main().async([weakClient = weak_from_this(), weakConnection = std::weak_ptr<XPCConnection>(connection)] {
        const std::shared_ptr<ZedarezeClient> client = weakClient.lock();
        const std::shared_ptr<XPCConnection> target = weakConnection.lock();
        if (client && target)
            client->sendAccentColor({target});
    });
}

// With Synchronous the set-up is run through syncIfNeeded before the lookup; with Asynchronous it
// is only queued, so this call may still find nothing and a later one succeeds. With another value
// nothing is started.
std::optional<XPCRemoteObjectProxy> ZedarezeClient::hostProxyIfConnected(const HostServiceKey &key, SetUp setUp)
{
    const auto setUpConnection = [weakClient = weak_from_this(), key] {
        if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
            client->connectHost(key, std::nullopt);
    };
    if (setUp == SetUp::Synchronous)
        syncIfNeeded(*registrationQueue, setUpConnection);
    else if (setUp == SetUp::Asynchronous)
        registrationQueue->async(setUpConnection);
    return hostProxy(hostConnection(key));
}

std::optional<XPCRemoteObjectProxy> ZedarezeClient::registrationHostProxy(const KSAURegistration &registration,
                                                                         const std::optional<QString> &hostServiceLabel,
                                                                         SetUp setUp)
{
    // A label that parses as a key is tried first. If no proxy comes of it, whatever is stored
    // under that key is dropped and the registration's own descriptor decides. A label that does
    // not parse is passed over.
    if (hostServiceLabel) {
        if (const std::optional<HostServiceKey> labelKey = hostServiceKey(*hostServiceLabel)) {
            if (std::optional<XPCRemoteObjectProxy> proxy = connectHost(*hostServiceLabel, *labelKey))
                return proxy;
            invalidateConnection(*labelKey, nullptr);
        }
    }
    return hostProxyIfConnected(hostServiceKey(registration.descriptor()), setUp);
}

std::shared_ptr<XPCConnection> ZedarezeClient::hostConnection(const HostServiceKey &key) const
{
    std::lock_guard guard(lock);
    const std::shared_ptr<XPCConnection> connection = hostConnections.value(key);
    // Live while its handlers are set; they are cleared when it is dropped.
    return connection && hostProcessIdentifiers.contains(connection.get()) ? connection : nullptr;
}

// With a null match, whatever connection the key has is removed and then invalidated. With a
// match, it is removed only if it is still that very connection.
void ZedarezeClient::invalidateConnection(const HostServiceKey &key, const std::shared_ptr<XPCConnection> &matching)
{
    std::shared_ptr<XPCConnection> removed;
    {
        std::lock_guard guard(lock);
        const auto found = hostConnections.find(key);
        if (found == hostConnections.end() || (matching && *found != matching))
            return;
        removed = *found;
        hostConnections.erase(found);
        // clearHandlers takes lock again while it is held here. It also comes before invalidate(),
        // so dropping a connection on purpose does not call the handler.
        clearHandlers(removed);
    }
    connectionLog(QStringLiteral("invalidateConnection"), QStringLiteral("Invalidating connection for ") + key.description());
    // A connection that broke on its own is not invalidated again.
    if (!matching)
        removed->invalidate();
    // Retries are queued rather than run here, since this may be called from a connection's own
    // handler.
    registrationQueue->async([weakClient = weak_from_this(), key] {
        if (const std::shared_ptr<ZedarezeClient> client = weakClient.lock())
            client->handleConnectionInvalidated(key);
    });
}

void ZedarezeClient::handleConnectionInvalidated(const HostServiceKey &key)
{
    pruneStaleHostServices(QStringLiteral("connection-invalidated"));
    QHash<QUuid, std::function<void()>> retries;
    {
        std::lock_guard guard(lock);
        // The retries are taken out and the entry emptied under the lock, then called without it.
        // A retry that registers itself again lands in the fresh entry and is not called a second
        // time by this loop.
        retries = inFlightRegistrationRetryHandlers.value(key);
        inFlightRegistrationRetryHandlers.insert(key, {});
    }
    for (const std::function<void()> &retry : std::as_const(retries))
        retry();
}

pid_t ZedarezeClient::hostProcessIdentifier(const std::shared_ptr<XPCConnection> &connection) const
{
    if (!connection)
        return 0;
    std::lock_guard guard(lock);
    // 0 stands for an unknown connection as well as a null one, and processExists answers false
    // for it.
    return hostProcessIdentifiers.value(connection.get(), 0);
}

bool ZedarezeClient::hostProcessIsRunning(const std::shared_ptr<XPCConnection> &connection) const
{
    return processExists(hostProcessIdentifier(connection));
}

void ZedarezeClient::ping(const std::function<void()> &response)
{
    if (response)
        response();
}

void ZedarezeClient::attachDebuggerIfRequested(const std::shared_ptr<XPCConnection> &connection)
{
    if (!environmentFlag("KS_ATTACH_XCODE_ON_RESUME"))
        return;
    for (int attempt = 0; attempt < kDebuggerPidTries; ++attempt) {
        const pid_t pid = hostProcessIdentifier(connection);
        if (processExists(pid)) {
            {
                std::lock_guard guard(lock);
                // A process already announced is not announced again. The check and the insert
                // share one lock, so two threads cannot both print the message for one pid.
                if (xcodeAttachedPIDs.contains(pid))
                    return;
                xcodeAttachedPIDs.insert(pid);
            }
            // No development tool here takes an attach request from another program: say where
            // to attach instead.
            qWarning().noquote() << QStringLiteral("ZedarezeHost started as process %1: attach a debugger to it now").arg(pid);
            return;
        }
        sleep(kDebuggerPidInterval);
    }
}
