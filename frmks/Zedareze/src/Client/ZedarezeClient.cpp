// The host client: making it, where it runs, and its grouping mode.

#include "Client/ZedarezeClient.h"

#include "Hosting/KSAURegistration.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Logging/KSAUDebugLogger.h"
#include "Shared/KSAUInitialState.h"
#include "Shared/KSAUParameterCoding.h"
#include "Shared/KSAUServiceConstants.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "Shared/KSAUViewSizingPolicy.h"

#include <cerrno>

namespace {

struct SharedClient
{
    std::mutex mutex;
    std::shared_ptr<ZedarezeClient> client;
};

SharedClient &sharedClient()
{
    // Never destroyed: at exit the client would otherwise go after the notification centre, the
    // connections' thread and the queues it uses, whichever of them was made after it. Its host
    // programs end with the process's end of their connections.
    static SharedClient *const shared = new SharedClient;
    return *shared;
}

} // namespace

std::shared_ptr<ZedarezeClient> ZedarezeClient::shared()
{
    SharedClient &shared = sharedClient();
    std::lock_guard guard(shared.mutex);
    if (!shared.client)
        shared.client = initWithBundle(KSAUClientBundle::mainBundle());
    return shared.client;
}

std::shared_ptr<ZedarezeClient> ZedarezeClient::sharedIfMade()
{
    SharedClient &shared = sharedClient();
    std::lock_guard guard(shared.mutex);
    return shared.client;
}

ZedarezeClient::ZedarezeClient(const KSAUClientBundle &bundle, ZedarezeClientEnvironment environment)
    : m_bundle(parentBundle(bundle).value_or(bundle))
    , m_environment(std::move(environment))
    , m_insideAudioDaemon(m_environment.insideAudioDaemon.value_or(
          processIsAudioDaemon(KSAUClientBundle::mainBundle().bundleIdentifier, QString::fromLocal8Bit(program_invocation_short_name))))
    , registrationQueue(std::make_unique<DispatchQueue>(QStringLiteral("com.rizudoza.zedareze.registration")))
    , samplerQueue(std::make_unique<DispatchQueue>(QStringLiteral("com.rizudoza.zedareze.sampler")))
{
    // What crosses to the hosts and back on the host-service connections; once per process, so
    // that no later client writes the registry while connections read it.
    static std::once_flag registered;
    std::call_once(registered, [] {
        KSAURegistration::registerClass();
        KSAUInitialState::registerClass();
        KSAUServiceWindowInitialState::registerClass();
        KSAUViewSizingPolicy::registerClass();
        KSAURegisterParameterClasses();
        KSAUColorValue::registerClass();
    });
}

std::shared_ptr<ZedarezeClient> ZedarezeClient::initWithBundle(const KSAUClientBundle &bundle, ZedarezeClientEnvironment environment)
{
    const bool observe = environment.observeApplication;
    std::shared_ptr<ZedarezeClient> client(new ZedarezeClient(bundle, std::move(environment)));
    if (observe) {
        DispatchQueue::main().async([weak = std::weak_ptr<ZedarezeClient>(client)] {
            if (const std::shared_ptr<ZedarezeClient> strong = weak.lock())
                strong->setUpObservers();
        });
    }
    KSAUDebugLogger::sharedLogger()->logMessage(client->description() + QStringLiteral(" creating ZedarezeClient for ")
                                                + client->m_bundle.bundleIdentifier.value_or(QStringLiteral("unknown")));
    client->pruneStaleHostServices(QStringLiteral("client-launch"));
    return client;
}

ZedarezeClient::~ZedarezeClient()
{
    // The hosts of a client that goes away hear it at once instead of when the process ends.
    QList<std::shared_ptr<XPCConnection>> connections;
    {
        std::lock_guard guard(lock);
        connections = hostConnections.values();
        hostConnections.clear();
        hostProcessIdentifiers.clear();
    }
    for (const std::shared_ptr<XPCConnection> &connection : std::as_const(connections)) {
        connection->setInvalidationHandler({});
        connection->setInterruptionHandler({});
        connection->invalidate();
    }
}

QString ZedarezeClient::description() const
{
    return QStringLiteral("<ZedarezeClient: 0x%1>").arg(quintptr(this), 0, 16);
}

KSAUHostGroupingMode ZedarezeClient::hostGroupingMode() const
{
    std::lock_guard guard(lock);
    return m_hostGroupingMode;
}

void ZedarezeClient::setHostGroupingMode(KSAUHostGroupingMode mode)
{
    std::lock_guard guard(lock);
    m_hostGroupingMode = mode;
}

bool ZedarezeClient::audioDaemonPathAvailable() const
{
    // No daemon and no audio policies exist here: the path opens only when a daemon client was
    // installed for the process.
    return m_insideAudioDaemon || m_environment.audiod != nullptr;
}

bool ZedarezeClient::processIsAudioDaemon(const std::optional<QString> &bundleIdentifier, const QString &processName)
{
    const QLatin1String marker("vexaudio");
    return (bundleIdentifier && bundleIdentifier->toLower().contains(marker)) || processName.toLower().contains(marker);
}
