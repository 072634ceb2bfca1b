// A hand-moved clock, a scripted host and a client that reaches it.

#include "HostTestSupport.h"

#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "Shared/KSAUViewSizingPolicy.h"
#include "TestEnv.h"


#include <algorithm>
#include <cmath>
#include <thread>

namespace zedareze::client_test {

using namespace std::chrono_literals;

// ---- ManualClock -----------------------------------------------------------------------------

QDateTime ManualClock::now() const
{
    std::lock_guard guard(m_mutex);
    return m_start.addMSecs(m_offset);
}

void ManualClock::after(DispatchQueue &queue, double seconds, DispatchQueue::Block block)
{
    std::lock_guard guard(m_mutex);
    m_delays.append(seconds);
    const qint64 milliseconds = seconds > 0 ? qint64(std::llround(seconds * 1000)) : 0;
    m_due.push_back({m_offset + milliseconds, m_order++, &queue, std::move(block)});
}

bool ManualClock::wait(KSAUSignal &signal, double seconds)
{
    qint64 deadline = 0;
    {
        std::lock_guard guard(m_mutex);
        deadline = m_offset + qint64(std::llround(seconds * 1000));
    }
    for (;;) {
        if (signal.isSignalled())
            return true;
        {
            std::lock_guard guard(m_mutex);
            if (m_offset >= deadline)
                return false;
        }
        signal.waitUntil(std::chrono::steady_clock::now() + 2ms);
    }
}

void ManualClock::advance(double seconds)
{
    qint64 target = 0;
    {
        std::lock_guard guard(m_mutex);
        target = m_offset + qint64(std::llround(seconds * 1000));
    }
    for (;;) {
        Due due;
        {
            std::lock_guard guard(m_mutex);
            const auto next = std::min_element(m_due.begin(), m_due.end(), [](const Due &a, const Due &b) {
                return a.at != b.at ? a.at < b.at : a.order < b.order;
            });
            if (next == m_due.end() || next->at > target) {
                m_offset = target;
                return;
            }
            due = std::move(*next);
            m_due.erase(next);
            m_offset = std::max(m_offset, due.at);
        }
        due.queue->async(std::move(due.block));
        due.queue->sync([] {});
    }
}

double ManualClock::elapsed() const
{
    std::lock_guard guard(m_mutex);
    return double(m_offset) / 1000.0;
}

QList<double> ManualClock::delays() const
{
    std::lock_guard guard(m_mutex);
    return m_delays;
}

// ---- FakeHost --------------------------------------------------------------------------------

namespace {

/// The host's connections must not keep it alive: it owns the thread they run on.
class WeakHostObject : public XPCExportedObject
{
public:
    explicit WeakHostObject(std::weak_ptr<FakeHost> host) : m_host(std::move(host)) {}
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override
    {
        if (const std::shared_ptr<FakeHost> host = m_host.lock())
            host->invoke(selector, arguments, std::move(reply));
    }

private:
    std::weak_ptr<FakeHost> m_host;
};

} // namespace

void FakeHost::script(std::deque<Script> scripts, Script fallback)
{
    std::lock_guard guard(m_mutex);
    m_scripts = std::move(scripts);
    m_fallback = fallback;
}

void FakeHost::attach(UniqueFd hostEnd)
{
    const std::shared_ptr<XPCConnection> connection = XPCConnection::connectionWithSocket(std::move(hostEnd));
    connection->setExportedInterface(ZedarezeHostXPCInterface());
    connection->setRemoteObjectInterface(ZedarezeClientXPCInterface());
    connection->setExportedObject(std::make_shared<WeakHostObject>(weak_from_this()));
    m_thread.perform([&] { connection->resume(); });
    std::lock_guard guard(m_mutex);
    m_connections.push_back(connection);
}

void FakeHost::dropConnections()
{
    std::vector<std::shared_ptr<XPCConnection>> connections;
    {
        std::lock_guard guard(m_mutex);
        connections.swap(m_connections);
        m_kept.clear();
    }
    for (const auto &connection : connections)
        connection->invalidate();
}

void FakeHost::invoke(const QString &selector, const QVariantList &, XPCReplyBlock reply)
{
    Script script;
    {
        std::lock_guard guard(m_mutex);
        m_selectors.append(selector);
        if (selector == QLatin1String("viewControllerForRegistrationWithRegistration:insets:completion:")) {
            script.answer = m_viewAnswer;
        } else if (selector != QLatin1String("registerWithRegistration:rate:channels:settings:completion:")) {
            return;
        }
    }
    if (selector == QLatin1String("viewControllerForRegistrationWithRegistration:insets:completion:")) {
        if (script.answer == Answer::State) {
            UniqueFd a, b;
            UnixPacketSocket::makePair(a, b);
            reply({XPCObjectValue(std::make_shared<KSAUServiceWindowInitialState>(
                QRectF(0, 0, 320, 200), 7, 42, XPCListenerEndpoint(std::move(a)), std::make_shared<KSAUViewSizingPolicy>(false, true)))});
        } else if (script.answer == Answer::WrongClass) {
            reply({XPCObjectValue(std::make_shared<KSAUColorValue>(QColor(Qt::red)))});
        }
        return;
    }
    {
        std::lock_guard guard(m_mutex);
        m_registrationTimes.append(m_clock->elapsed());
        if (m_scripts.empty()) {
            script = m_fallback;
        } else {
            script = m_scripts.front();
            m_scripts.pop_front();
        }
        if (script.answer == Answer::Never) {
            m_kept.push_back(std::move(reply));
            return;
        }
    }
    const QVariant nil;
    switch (script.answer) {
    case Answer::Status:
        reply({nil, script.status});
        return;
    case Answer::State: {
        UniqueFd a, b;
        UnixPacketSocket::makePair(a, b);
        const auto state = std::make_shared<KSAUInitialState>(XPCListenerEndpoint(std::move(a)), 0.01,
                                                              AUParameterTree::createTreeWithChildren({}),
                                                              QStringLiteral("port"), KSAUParameterValueMap{},
                                                              KSAUParameterValueMap{}, QVariantMap{{QStringLiteral("k"), 1}});
        reply({XPCObjectValue(state), 0});
        return;
    }
    case Answer::WrongClass:
        reply({XPCObjectValue(std::make_shared<KSAUColorValue>(QColor(Qt::red))), 0});
        return;
    case Answer::OutOfRange:
        reply({nil, qint64(1) << 40});
        return;
    case Answer::Never:
        return;
    }
}

void FakeHost::setViewAnswer(Answer answer)
{
    std::lock_guard guard(m_mutex);
    m_viewAnswer = answer;
}

void FakeHost::requestSample(qint64 pid)
{
    std::shared_ptr<XPCConnection> connection;
    {
        std::lock_guard guard(m_mutex);
        if (m_connections.empty())
            return;
        connection = m_connections.front();
    }
    connection->remoteObjectProxy().invoke(QStringLiteral("runDebugSamplerWithPid:"), {pid});
}

QList<double> FakeHost::registrationTimes() const
{
    std::lock_guard guard(m_mutex);
    return m_registrationTimes;
}

QStringList FakeHost::selectors() const
{
    std::lock_guard guard(m_mutex);
    return m_selectors;
}

int FakeHost::connections() const
{
    std::lock_guard guard(m_mutex);
    return int(m_connections.size());
}

void FakeHost::answerKept(qint64 status)
{
    std::vector<XPCReplyBlock> kept;
    {
        std::lock_guard guard(m_mutex);
        kept.swap(m_kept);
    }
    for (const XPCReplyBlock &reply : kept)
        reply({QVariant(), status});
}

// ---- Outcome ---------------------------------------------------------------------------------

KSAURegistrationCompletion Outcome::completion()
{
    return [this](std::shared_ptr<const KSAUInitialState> state, qint32 status) {
        std::lock_guard guard(mutex);
        ++calls;
        this->status = status;
        this->state = std::move(state);
    };
}

int Outcome::count() const
{
    std::lock_guard guard(mutex);
    return calls;
}

qint32 Outcome::lastStatus() const
{
    std::lock_guard guard(mutex);
    return status;
}

bool Outcome::hasState() const
{
    std::lock_guard guard(mutex);
    return state != nullptr;
}

// ---- HostFixture -----------------------------------------------------------------------------

HostFixture::HostFixture(const std::function<void(ZedarezeClientEnvironment &)> &customize)
{
    folder.addLauncher();
    ZedarezeClientEnvironment environment;
    environment.insideAudioDaemon = true;
    environment.observeApplication = false;
    environment.clock = clock;
    environment.sleep = [](double) {};
    environment.connectionForServiceLabel = [this](const QString &) -> std::shared_ptr<XPCConnection> {
        ++launches;
        if (duringLaunch)
            duringLaunch();
        if (!reachable)
            return nullptr;
        ConnectionPair pair = makeConnectionPair();
        host->attach(std::move(pair.hostEnd));
        return pair.client;
    };
    if (customize)
        customize(environment);
    client = ZedarezeClient::initWithBundle(folder.bundle(), std::move(environment));
}

HostFixture::~HostFixture()
{
    drain();
    client.reset();
    host->dropConnections();
}

KSAURegistrationPtr HostFixture::registration(bool liveParameters)
{
    const QString uid = QStringLiteral("aufx.%1.test").arg(QUuid::createUuid().toString(QUuid::Id128).left(4));
    return std::make_shared<KSAURegistration>(unit(uid, QStringLiteral("Maker")), QUuid::createUuid().toString(QUuid::WithoutBraces),
                                              liveParameters);
}

HostServiceKey HostFixture::key(const KSAURegistrationPtr &registration) const
{
    return client->hostServiceKey(registration->descriptor());
}

KSAURegistrationPtr HostFixture::registerConnected(Outcome &outcome, bool notifyOnInvalidation)
{
    const KSAURegistrationPtr made = registration();
    EXPECT_TRUE(client->connectHost(key(made), std::nullopt));
    client->registerWithRegistration(made, 44100, 2, {}, false, false, notifyOnInvalidation, outcome.completion());
    // The flow starts on the queue and schedules its first attempt from there.
    drain();
    drain();
    clock->advance(0);
    // The attempt queued a set-up of its connection behind itself (a no-op while connected): let
    // it run now, not after a test has dropped the connection.
    drain();
    return made;
}

void HostFixture::drain()
{
    if (client)
        ZedarezeClientTestAccess::drain(*client);
}

} // namespace zedareze::client_test
