// The host client's test fixtures.

#include "ClientTestSupport.h"

#include "Logging/KSAUDebugLogger.h"
#include "Shared/KSAUServiceConstants.h"
#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zedareze::client_test {

// Missing folders on the way are made too, so a test may place its bundle several levels below the
// root. The tree is removed with `m_dir`.
BundleFolder::BundleFolder(const QString &relativeBundlePath)
{
    m_path = m_dir.path() + QLatin1Char('/') + relativeBundlePath;
    QDir().mkpath(m_path);
}

KSAUClientBundle BundleFolder::bundle() const
{
    KSAUClientBundle bundle;
    bundle.bundlePath = m_path;
    bundle.bundleIdentifier = kClientIdentifier;
    bundle.infoDictionary = {{QStringLiteral("CFBundleName"), QStringLiteral("Zizarid")}};
    // The same path that `addLauncher()` without a root writes below, so a launcher added that way
    // lies within the bundle's private frameworks.
    bundle.privateFrameworksPath = m_path;
    return bundle;
}

QString BundleFolder::addExecutable(const QString &relative, const QByteArray &content) const
{
    // With the default bundle, "bin/tool" becomes app/bin/tool below the root, while "/bin/tool"
    // becomes bin/tool directly below it.
    const QString path = relative.startsWith(QLatin1Char('/')) ? m_dir.path() + relative : m_path + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // An empty path tells the caller that nothing was written.
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(content);
    file.close();
    // A newly written file has no execute permission of its own, and without it the launcher could
    // not be started.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QString BundleFolder::addLauncher(const QString &rootRelative) const
{
    // An empty root must not leave a leading slash, as `addExecutable` would then place the
    // launcher below the temporary root and not below the bundle.
    const QString prefix = rootRelative.isEmpty() ? QString() : rootRelative + QLatin1Char('/');
    return addExecutable(prefix + QStringLiteral("Zedareze/XPCServices/ZedarezeHostLauncher.x86.xpc/ZedarezeHostLauncher"));
}

// Copies the script from the source tree to the launcher's place, so that starting the launcher
// runs the script.
QString BundleFolder::addLauncherScript(const QString &scriptName) const
{
    QFile script(testenv::sourceDir() + QStringLiteral("/frmks/Zedareze/src/Client/tests/") + scriptName);
    if (!script.open(QIODevice::ReadOnly))
        return {};
    return addExecutable(QStringLiteral("Zedareze/XPCServices/ZedarezeHostLauncher.x86.xpc/ZedarezeHostLauncher"), script.readAll());
}

// The near end comes back as a connection not yet resumed, the far end as a bare descriptor that
// the caller wraps or just holds. When no socket pair can be made, both are empty.
ConnectionPair makeConnectionPair()
{
    UniqueFd ours, theirs;
    if (!UnixPacketSocket::makePair(ours, theirs))
        return {};
    return {XPCConnection::connectionWithSocket(std::move(ours)), std::move(theirs)};
}

// The reply block is never called: the object records and does not answer. The lock lets a test
// read the calls while a connection delivers others.
void RecordingExportedObject::invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock)
{
    std::lock_guard guard(m_mutex);
    m_calls.append({selector, arguments});
}

// Answers copies taken under the lock, in order of arrival, so the caller may keep them while more
// calls come in.
QList<QVariantList> RecordingExportedObject::calls(const QString &selector) const
{
    std::lock_guard guard(m_mutex);
    QList<QVariantList> found;
    for (const auto &[name, arguments] : m_calls) {
        if (name == selector)
            found.append(arguments);
    }
    return found;
}

// The labels come out sorted, because the table is an ordered map, and not in the order of
// loading.
QStringList ScriptedAudiod::serviceLabels()
{
    std::lock_guard guard(m_mutex);
    QStringList labels;
    for (const auto &[label, config] : m_services)
        labels.append(label);
    return labels;
}

// An unknown label gives none and error 3; `unloadService` uses the same code for the same case.
std::optional<ECAudiodServiceConfig> ScriptedAudiod::serviceForLabel(const QString &label, Error *error)
{
    std::lock_guard guard(m_mutex);
    const auto found = m_services.find(label);
    if (found == m_services.end()) {
        if (error)
            *error = Error(QStringLiteral("ECAudiodErrorDomain"), 3, {});
        return std::nullopt;
    }
    return found->second;
}

bool ScriptedAudiod::loadService(const ECAudiodServiceConfig &config, Error *)
{
    std::lock_guard guard(m_mutex);
    m_loads.append(config.label);
    m_services[config.label] = config;
    // With 0 the service runs at once, a positive number starts a countdown in
    // `connectionForService`, and a negative one does neither, so the service is loaded but does
    // not start.
    if (m_requestsUntilRunning == 0)
        m_running.insert(config.label);
    else if (m_requestsUntilRunning > 0)
        m_pendingRequests[config.label] = m_requestsUntilRunning;
    return true;
}

bool ScriptedAudiod::unloadService(const QString &label, Error *error)
{
    std::lock_guard guard(m_mutex);
    // Recorded before the table is consulted, so an attempt to unload an unknown label is listed
    // as well.
    m_unloads.append(label);
    m_running.remove(label);
    m_pendingRequests.erase(label);
    if (m_services.erase(label) == 0) {
        if (error)
            *error = Error(QStringLiteral("ECAudiodErrorDomain"), 3, {});
        return false;
    }
    return true;
}

std::shared_ptr<XPCConnection> ScriptedAudiod::connectionForService(const QString &label, Error *error)
{
    std::lock_guard guard(m_mutex);
    // Refused requests count too, which lets a test see how often the client tried again.
    ++m_connectionRequests;
    const auto pending = m_pendingRequests.find(label);
    // The request that brings the countdown to 0 is itself served. With 2 set, the first request
    // leaves 1 and is refused with error 4, and the second starts the service and gets a
    // connection.
    if (pending != m_pendingRequests.end() && --pending->second == 0) {
        m_running.insert(label);
        m_pendingRequests.erase(pending);
    }
    if (!m_running.contains(label)) {
        if (error)
            *error = Error(QStringLiteral("ECAudiodErrorDomain"), 4, {});
        return nullptr;
    }
    // The pair is kept for as long as the table lives. Otherwise the host's descriptor would go at
    // the end of this call, and the client would hold a connection without a peer.
    m_connections.push_back(makeConnectionPair());
    return m_connections.back().client;
}

// Answers what `setLive` was told, independently of which services run or have been given
// connections.
bool ScriptedAudiod::hasLiveConnectionForService(const QString &label)
{
    std::lock_guard guard(m_mutex);
    return m_live.contains(label);
}

// Leaves `m_loads` alone, so `loads()` lists what came through `loadService` and not what a test
// prepared.
void ScriptedAudiod::addService(const ECAudiodServiceConfig &config, bool running)
{
    std::lock_guard guard(m_mutex);
    m_services[config.label] = config;
    if (running)
        m_running.insert(config.label);
}

void ScriptedAudiod::setLive(const QString &label, bool live)
{
    std::lock_guard guard(m_mutex);
    if (live)
        m_live.insert(label);
    else
        m_live.remove(label);
}

int ScriptedAudiod::connectionRequests() const
{
    std::lock_guard guard(m_mutex);
    return m_connectionRequests;
}

QStringList ScriptedAudiod::loads() const
{
    std::lock_guard guard(m_mutex);
    return m_loads;
}

QStringList ScriptedAudiod::unloads() const
{
    std::lock_guard guard(m_mutex);
    return m_unloads;
}

bool ScriptedAudiod::isLoaded(const QString &label) const
{
    std::lock_guard guard(m_mutex);
    return m_services.count(label) > 0;
}

ZedarezeClientEnvironment TestEnvironment::environment(bool withDaemon)
{
    ZedarezeClientEnvironment environment;
    environment.insideAudioDaemon = false;
    if (withDaemon) {
        // Made on the first call and reused afterwards, so several environments from one fixture
        // share a service table, and the test can reach it through `audiod`.
        if (!audiod)
            audiod = std::make_shared<ScriptedAudiod>();
        environment.audiod = audiod;
    }
    // The counter is shared with the closure, so a client that outlives the fixture can still
    // count its sleeps. No time passes.
    environment.sleep = [counter = sleeps](double) { ++*counter; };
    environment.observeApplication = false;
    return environment;
}

ECAudiodServiceConfig configuration(const QString &label, const QString &program, const KSAUHostLaunchContext &context,
                                    const QString &architecture, const QString &signature)
{
    ECAudiodServiceConfig config;
    config.label = label;
    config.program = program;
    config.programArguments = context.programArguments();
    config.environmentVariables = {{KSAUServiceConstants::envSignatureUUID, signature},
                                   {KSAUServiceConstants::envHostArch, architecture}};
    return config;
}

// The uid also serves as the unit's name. A descriptor that could not be made is passed on as
// null.
KSAUDescriptorPtr unit(const QString &uid, const std::optional<QString> &vendor)
{
    KSAUDescriptorPtr descriptor = KSAUDescriptor::initWithUid(uid, vendor, uid, false, false);
    if (descriptor && vendor)
        descriptor->setVendor(*vendor);
    return descriptor;
}

AudioUnitLogging::AudioUnitLogging()
{
    KSAUDebugLogger::sharedLogger()->setEnabled(true);
}

// Switches the channel off whatever its state was before, so two of these should not overlap in
// time.
AudioUnitLogging::~AudioUnitLogging()
{
    KSAUDebugLogger::sharedLogger()->setEnabled(false);
}

} // namespace zedareze::client_test
