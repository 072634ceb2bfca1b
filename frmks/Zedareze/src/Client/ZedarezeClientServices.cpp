// Service configurations, loading and connecting, and pruning of services that no longer match.

#include "Client/ZedarezeClient.h"

#include "Client/KSAUXPCServiceProcess.h"
#include "Hosting/KSAUHostingLog.h"
#include "Logging/KSAUDebugLogger.h"
#include "Shared/KSAUServiceConstants.h"

#include <QFileInfo>

#include <chrono>
#include <thread>

namespace {

// With the interval below it bounds the polling in tryConnections: 15 tries, each after a 0.1 s
// sleep, wait about 1.5 s in all before giving up, besides the time the lookups take.
constexpr int kConnectionTries = 15;
constexpr double kConnectionTryInterval = 0.1;

// The component has to stand between two colons, so a label that merely starts or ends with it is
// not taken for a host service.
QString labelSeparatorComponent()
{
    return QLatin1Char(':') + KSAUServiceConstants::hostServiceLabelComponent + QLatin1Char(':');
}

// For a host service label this is the client's bundle identifier, which pruneStaleHostServices
// compares with its own. A label without a colon comes back whole.
QString firstLabelPart(const QString &label)
{
    return label.section(QLatin1Char(':'), 0, 0);
}

void clientLog(const QString &function, const QString &message)
{
    debugLog<ZedarezeClient>(function, [message] { return message; });
}

} // namespace

// Answers from the cache, or builds the configuration and stores it. A failure is not cached, so a
// bundle that lacks the executable is looked up again on the next call. Two threads may build the
// same key at once; the later insert then replaces the earlier one.
std::optional<ECAudiodServiceConfig> ZedarezeClient::serviceConfiguration(const HostServiceKey &key)
{
    {
        // The inner block ends this guard before the build, so the lock is not held during the
        // executable lookup and the signature, nor still held when the guard further down takes
        // it.
        std::lock_guard guard(lock);
        const auto cached = cachedSeviceConfig.constFind(key);
        if (cached != cachedSeviceConfig.cend())
            return *cached;
    }
    const std::optional<QString> executable = hostExecutableURL(m_bundle, key.hostArchitecture);
    // Both optionals are dereferenced below: the executable as the program, the identifier as part
    // of the label.
    if (!executable || !m_bundle.bundleIdentifier)
        return std::nullopt;

    // The sampler and debugger settings are read now and frozen into the arguments: a key answered
    // from the cache keeps the values it was built with.
    const KSAUHostLaunchContext context(m_bundle.bundlePath, hostAppName(m_bundle), key.groupingMode, descriptorHint(key),
                                        true, KSAUDebugLogger::sharedLogger()->samplerEnabled(),
                                        waitForDebuggerAttachRequested());
    ECAudiodServiceConfig configuration;
    configuration.label = hostServiceLabel(*m_bundle.bundleIdentifier, key);
    configuration.program = *executable;
    configuration.programArguments = context.programArguments();
    configuration.runAtLoad = false;
    configuration.keepAlive = false;
    // The architecture entry is read back by pruneStaleHostServices, to find the executable that a
    // loaded service ought to run.
    configuration.environmentVariables = {
        {KSAUServiceConstants::envSignatureUUID, executableSignature(*executable)},
        {KSAUServiceConstants::envHostArch, key.hostArchitecture.environmentValue()},
    };

    std::lock_guard guard(lock);
    cachedSeviceConfig.insert(key, configuration);
    return configuration;
}

// The waits of tryConnections go through the environment's own sleep where one is set; otherwise
// the calling thread really blocks.
void ZedarezeClient::sleep(double seconds) const
{
    if (m_environment.sleep)
        m_environment.sleep(seconds);
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Starts the launcher as a child process, without the daemon. Gives nullptr for any other name,
// for a missing executable and for a failed start; the process identifier is written only on
// success, so the caller has to clear it first.
std::shared_ptr<XPCConnection> ZedarezeClient::connectionToXPCService(const QString &name, const ECAudiodServiceConfig &config,
                                                                      pid_t *processIdentifier)
{
    // The one service reached by name is the compatible launcher of the application's bundle; it
    // is started with the configuration's arguments and environment, which tell it the
    // architecture and the launch context.
    std::optional<QString> executable;
    // The x86_64 executable is started whichever architecture the configuration names, and
    // config.program is not consulted.
    if (name == ZedarezeHostLauncherCompatBundleID)
        executable = hostExecutableURL(m_bundle, KSAUHostArchitecture::x86_64);
    if (!executable) {
        clientLog(QStringLiteral("loadAndConnectService"), QStringLiteral("No executable for service ") + name);
        return nullptr;
    }
    Error error;
    KSAUXPCServiceProcess process = KSAUXPCServiceProcess::launch(*executable, config.programArguments,
                                                                  config.environmentVariables, &error);
    if (!process.connection)
        clientLog(QStringLiteral("loadAndConnectService"), QStringLiteral("Could not start service %1: %2").arg(name, error.debugDescription()));
    else if (processIdentifier)
        // Both ends of a socket pair name its maker as the peer: the child is known from the spawn.
        *processIdentifier = process.processIdentifier;
    return process.connection;
}

// Sleeps before each lookup, the first included, because the caller has just failed to connect or
// just asked for a load. A service that answers on the third try is returned after about 0.3 s.
std::shared_ptr<XPCConnection> ZedarezeClient::tryConnections(ECAudiodClient &audiod, const QString &label) const
{
    for (int attempt = 0; attempt < kConnectionTries; ++attempt) {
        sleep(kConnectionTryInterval);
        Error error;
        if (std::shared_ptr<XPCConnection> connection = audiod.connectionForService(label, &error))
            return connection;
    }
    return nullptr;
}

// Unloads this client's other host services whose fingerprint equals the configuration's, that is,
// the same service left under another label. The configuration's own label is spared:
// loadAndConnectService settles that one by its signature.
void ZedarezeClient::unloadDormantServices(ECAudiodClient &audiod, const ECAudiodServiceConfig &config)
{
    const QString fingerprint = KSAUServiceConfigurationFingerprint(config);
    const QString client = firstLabelPart(config.label);
    for (const QString &other : audiod.serviceLabels()) {
        // The label tests come first, so that a configuration is fetched only for this client's
        // other host services.
        if (!other.contains(labelSeparatorComponent()) || firstLabelPart(other) != client || other == config.label)
            continue;
        Error error;
        const std::optional<ECAudiodServiceConfig> service = audiod.serviceForLabel(other, &error);
        // A service whose configuration cannot be read stays loaded, since there is nothing to
        // compare.
        if (!service || KSAUServiceConfigurationFingerprint(*service) != fingerprint)
            continue;
        clientLog(QStringLiteral("loadAndConnectService"), QStringLiteral("Unloading dormant ") + other);
        audiod.unloadService(other, &error);
    }
}

// Takes one of three routes: a lookup through the environment inside the daemon, a directly
// launched process where the daemon's path is unavailable, or else the daemon, which is asked to
// connect, load, poll and at last reload. Gives nullptr when the route taken yields no connection.
std::shared_ptr<XPCConnection> ZedarezeClient::loadAndConnectService(const ECAudiodServiceConfig &config, bool allowReload,
                                                                     pid_t *processIdentifier)
{
    const QString function = QStringLiteral("loadAndConnectService");
    // Cleared before any return: only the directly launched process fills it in, so 0 after a
    // successful call means a connection found by label.
    if (processIdentifier)
        *processIdentifier = 0;
    if (isInsideAudioDaemon())
        return m_environment.connectionForServiceLabel(config.label);
    if (!audioDaemonPathAvailable()) {
        const QVariant architecture = config.environmentVariables.value(KSAUServiceConstants::envHostArch);
        clientLog(function, QStringLiteral("Launching launcher service ") + ZedarezeHostLauncherCompatBundleID + QStringLiteral(" for ")
                          + config.label + QStringLiteral(" arch=")
                          + (architecture.isValid() ? architecture.toString() : QStringLiteral("<nil>")));
        return connectionToXPCService(ZedarezeHostLauncherCompatBundleID, config, processIdentifier);
    }
    // A configuration may outlive its program in the cache; without the file the daemon is not
    // asked for anything.
    if (!QFileInfo::exists(config.program))
        return nullptr;

    ECAudiodClient &audiod = *m_environment.audiod;
    Error error;
    // A service that already answers is used as it is, so signatures are compared only for one
    // that could not be reached.
    if (std::shared_ptr<XPCConnection> connection = audiod.connectionForService(config.label, &error))
        return connection;

    if (allowReload) {
        unloadDormantServices(audiod, config);
        if (const std::optional<ECAudiodServiceConfig> loaded = audiod.serviceForLabel(config.label, &error)) {
            // With an equal signature the loaded service is left alone and goes straight to the
            // polling.
            if (loaded->signature() != config.signature()) {
                clientLog(function, QStringLiteral("Signature for ") + config.label + QStringLiteral(" has changed, reloading..."));
                audiod.unloadService(config.label, &error);
                audiod.loadService(config, &error);
            }
        } else {
            clientLog(function, QStringLiteral("Loading ") + config.label + QStringLiteral(" ..."));
            audiod.loadService(config, &error);
        }
    }

    if (std::shared_ptr<XPCConnection> connection = tryConnections(audiod, config.label))
        return connection;
    // Without allowReload nothing has been loaded or unloaded up to here, and nothing will be.
    if (!allowReload) {
        clientLog(function, QStringLiteral("Connection for ") + config.label + QStringLiteral(" was nil; skipping reload"));
        return nullptr;
    }
    // Last resort: even a service with a matching signature is unloaded and loaded afresh, then
    // asked for a connection once.
    clientLog(function, QStringLiteral("Connection for ") + config.label + QStringLiteral(" was nil, reloading service..."));
    audiod.unloadService(config.label, &error);
    audiod.loadService(config, &error);
    return audiod.connectionForService(config.label, &error);
}

// Unloads this client's host services that no longer fit its bundle. The reason is logged, and the
// value "client-launch" also changes what is spared.
void ZedarezeClient::pruneStaleHostServices(const QString &reason)
{
    if (isInsideAudioDaemon() || !audioDaemonPathAvailable() || !m_bundle.bundleIdentifier)
        return;
    const QString &client = *m_bundle.bundleIdentifier;
    const std::optional<QString> appName = hostAppName(m_bundle);
    ECAudiodClient &audiod = *m_environment.audiod;
    for (const QString &label : audiod.serviceLabels()) {
        if (!label.contains(labelSeparatorComponent()) || firstLabelPart(label) != client)
            continue;
        Error error;
        const std::optional<ECAudiodServiceConfig> service = audiod.serviceForLabel(label, &error);
        if (!service)
            continue;
        const std::optional<KSAUHostLaunchContext> context = KSAUHostLaunchContext::initWithArguments(service->programArguments);
        // A service whose arguments do not give a launch context with a host application name is
        // left loaded.
        if (!context || !context->hostAppName())
            continue;
        const QVariant architectureValue = service->environmentVariables.value(KSAUServiceConstants::envHostArch);
        const KSAUHostArchitecture architecture = KSAUHostArchitecture::initWithEnvironmentValue(
            architectureValue.isValid() ? std::optional<QString>(architectureValue.toString()) : std::nullopt,
            KSAUHostArchitecture::currentProcess);
        const std::optional<QString> executable = hostExecutableURL(m_bundle, architecture);
        // With no executable for that architecture there is nothing to hold the service's program
        // against, so it stays.
        if (!executable)
            continue;
        // All four have to match. After the bundle has moved, for instance, the bundle path
        // differs and the service counts as stale even if its grouping mode is unchanged. A bundle
        // without a host application name matches nothing, as the context has one by now.
        const bool current = context->hostAppName() == appName && context->groupingMode() == hostGroupingMode()
                             && service->program == *executable && context->bundlePath() == m_bundle.bundlePath;
        if (current)
            continue;
        const QString suffix = QStringLiteral(" (client=") + client + QStringLiteral(", ") + reason + QLatin1Char(')');
        // At client launch a stale service that is still connected is spared; under any other
        // reason it is unloaded even while in use.
        if (reason == QLatin1String("client-launch") && audiod.hasLiveConnectionForService(label)) {
            clientLog(QStringLiteral("pruneStaleHostServices"), QStringLiteral("Skipping prune of connected host service ") + label + suffix);
            continue;
        }
        clientLog(QStringLiteral("pruneStaleHostServices"), QStringLiteral("Unloading stale host service ") + label + suffix);
        audiod.unloadService(label, &error);
    }
}
