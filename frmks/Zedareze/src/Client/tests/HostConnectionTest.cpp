// Connections to a host service: one launch for any number of askers, the race to store one,
// what a new connection hears first, and a host's request to be sampled.

#include "HostTestSupport.h"

#include "Hosting/KSAUXPCProtocols.h"
#include "Logging/KSAUDebugLogger.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "TestEnv.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

using namespace zedareze::client_test;
using namespace std::chrono_literals;

namespace {

// Exercises how a client launches, shares, loses and replaces its connection to a host, with a
// fixture that counts launches and a fake host that records the selectors it receives. Every test
// that connects directly uses the one key built here, so repeated asks compete for the same table
// entry. Replies and sampler calls can arrive on other threads, so the tests guard what they
// collect with a mutex and poll for it, and where nothing should arrive they pause before
// checking.
HostServiceKey sharedKey()
{
    return {QStringLiteral("aufx.Conn.conn"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::currentProcess};
}

} // namespace

TEST(HostConnectionTest, TwoThreadsAskingForOneHostCauseOneLaunch)
{
    HostFixture f;
    // Keep the first launch busy long enough for the second asker to find it under way.
    f.duringLaunch = [] { std::this_thread::sleep_for(200ms); };
    std::shared_ptr<XPCConnection> first, second;
    // value_or keeps a failed connect from being dereferenced in the thread; the failure is then
    // reported by the assertion on first, after both threads have been joined.
    std::thread a([&] { first = f.client->connectHost(sharedKey(), std::nullopt).value_or(XPCRemoteObjectProxy()).connection(); });
    // A head start of 20 ms against a launch held for 200 ms leaves about 180 ms in which the
    // second thread finds the first one's launch still running.
    std::this_thread::sleep_for(20ms);
    std::thread b([&] { second = f.client->connectHost(sharedKey(), std::nullopt).value_or(XPCRemoteObjectProxy()).connection(); });
    a.join();
    b.join();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(f.launches, 1);
    // hostConnection only looks the key up, while connectHost could launch; the count staying at 1
    // after the next call shows that it too took the stored connection.
    EXPECT_EQ(f.client->hostConnection(sharedKey()), first);
    EXPECT_TRUE(f.client->connectHost(sharedKey(), std::nullopt));
    EXPECT_EQ(f.launches, 1);
    // The host is told how it was started before anything else.
    ASSERT_TRUE(testenv::waitUntil([&] { return !f.host->selectors().isEmpty(); }, 60s));
    EXPECT_EQ(f.host->selectors().constFirst(), QStringLiteral("applyLaunchContextWithEncodedLaunchContext:"));
    // The accent colour follows from the main queue.
    EXPECT_TRUE(testenv::waitUntil(
        [&] { return f.host->selectors().contains(QStringLiteral("hostAppThemeChangedWithAccentColor:")); }, 60s));
}

TEST(HostConnectionTest, AConnectionThatLosesTheRaceIsInvalidatedAndTheWinnerReturned)
{
    HostFixture f;
    const ConnectionPair winner = makeConnectionPair();
    winner.client->setRemoteObjectInterface(ZedarezeHostXPCInterface());
    // Stores a rival under the same key while this client's own launch is still under way, so the
    // table is already taken when that launch comes to store its result.
    f.duringLaunch = [&] { ZedarezeClientTestAccess::addLiveConnection(*f.client, sharedKey(), winner.client); };
    const std::optional<XPCRemoteObjectProxy> proxy = f.client->connectHost(sharedKey(), std::nullopt);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->connection(), winner.client);
    EXPECT_EQ(f.client->hostConnection(sharedKey()), winner.client);
    // The launch did happen: the race is settled when the connection is stored, not by skipping
    // the work.
    EXPECT_EQ(f.launches, 1);
    // The loser was never resumed and tells the host nothing.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(f.host->selectors().isEmpty());
}

TEST(HostConnectionTest, AFailedSetUpLeavesNothingAndNoLabelMeansNoAttempt)
{
    HostFixture f;
    // An unreachable host still counts as a launch, so the count is 1 after the failure. The next
    // ask raises it to 2, which shows that the failure was not kept under the key.
    f.reachable = false;
    EXPECT_FALSE(f.client->connectHost(sharedKey(), std::nullopt));
    EXPECT_EQ(f.launches, 1);
    f.reachable = true;
    EXPECT_TRUE(f.client->connectHost(sharedKey(), std::nullopt));
    EXPECT_EQ(f.launches, 2);

    // Without a launcher there is no configuration, so no label, so no attempt at all.
    BundleFolder empty;
    TestEnvironment environment;
    const auto bare = ZedarezeClient::initWithBundle(empty.bundle(), environment.environment(false));
    EXPECT_FALSE(bare->connectHost(sharedKey(), std::nullopt));
    EXPECT_FALSE(bare->hostConnection(sharedKey()));
}

TEST(HostConnectionTest, ADroppedConnectionLeavesTheTableAndTheNextAskLaunchesAgain)
{
    HostFixture f;
    const std::shared_ptr<XPCConnection> connection = f.client->connectHost(sharedKey(), std::nullopt)->connection();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(f.client->hostProcessIsRunning(connection));
    f.host->dropConnections();
    // The client learns of the drop asynchronously, so the process queries below wait until the
    // entry has left the table. They are asked with the old connection, which the test still
    // holds, and must answer 0 and false.
    ASSERT_TRUE(testenv::waitUntil([&] { return !f.client->hostConnection(sharedKey()); }, 60s));
    EXPECT_EQ(f.client->hostProcessIdentifier(connection), 0);
    EXPECT_FALSE(f.client->hostProcessIsRunning(connection));
    // Because the test still owns the old connection, its address cannot be reused, and a
    // different pointer really means a different connection.
    EXPECT_NE(f.client->connectHost(sharedKey(), std::nullopt)->connection(), connection);
    EXPECT_EQ(f.launches, 2);
}

TEST(HostConnectionTest, ViewRequestsAnswerTheHostsWindowOrNothing)
{
    struct Case
    {
        const char *name;
        FakeHost::Answer answer;
        // When this is false there is no host to reply, so the answer chosen in that row plays no
        // part.
        bool reachable;
        bool expectState;
    };
    const Case cases[] = {
        {"window state", FakeHost::Answer::State, true, true},
        {"reply of a class the protocol does not allow", FakeHost::Answer::WrongClass, true, false},
        {"no host", FakeHost::Answer::State, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HostFixture f;
        f.reachable = c.reachable;
        f.host->setViewAnswer(c.answer);
        std::mutex mutex;
        int calls = 0;
        std::shared_ptr<const KSAUServiceWindowInitialState> state;
        f.client->viewControllerForRegistration(f.registration(), QMarginsF(1, 2, 3, 4), std::nullopt,
                                                [&](std::shared_ptr<const KSAUServiceWindowInitialState> answer) {
                                                    std::lock_guard guard(mutex);
                                                    ++calls;
                                                    state = std::move(answer);
                                                });
        ASSERT_TRUE(testenv::waitUntil([&] { std::lock_guard guard(mutex); return calls > 0; }, 60s));
        std::lock_guard guard(mutex);
        // The callback runs once in the failing rows too, with a null state, so a caller is not
        // left waiting when no window can be had.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(state != nullptr, c.expectState);
        if (state) {
            EXPECT_EQ(state->contextID(), 42u);
            EXPECT_EQ(state->frame().size(), QSizeF(320, 200));
        }
    }
}

TEST(HostConnectionTest, TheSamplerActsOnlyWhenSwitchedOnAndOnlyOnTheConnectionsOwnHost)
{
    struct Case
    {
        const char *name;
        bool enabled;
        bool ownPid;
        bool expectSample;
    };
    const Case cases[] = {
        {"on, the host itself", true, true, true},
        {"on, another process", true, false, false},
        {"off, the host itself", false, true, false},
    };
    const std::shared_ptr<KSAUDebugLogger> logger = KSAUDebugLogger::sharedLogger();
    // The logger is shared by the whole process, so its switch is remembered here and put back
    // after the last row.
    const bool wasEnabled = logger->samplerEnabled();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir logs;
        std::mutex mutex;
        QList<std::pair<qint32, QString>> samples;
        HostFixture f([&](ZedarezeClientEnvironment &environment) {
            environment.logFolder = logs.path() + QStringLiteral("/Logs");
            // Stands in for real sampling by recording the process and the output path it is
            // given.
            environment.sampler = [&](qint32 pid, const QString &path) {
                std::lock_guard guard(mutex);
                samples.append({pid, path});
            };
        });
        logger->setSamplerEnabled(c.enabled);
        const std::shared_ptr<XPCConnection> connection = f.client->connectHost(sharedKey(), std::nullopt)->connection();
        const pid_t host = f.client->hostProcessIdentifier(connection);
        // A dropped connection reports 0 as its process, so a positive value is needed before the
        // number can serve as the host's own.
        ASSERT_GT(host, 0);
        // The offset makes a number that differs from the connection's host, for instance 4321
        // becomes 104321. No such process has to exist, since the request must be turned down.
        f.host->requestSample(c.ownPid ? host : host + 100000);
        if (c.expectSample) {
            ASSERT_TRUE(testenv::waitUntil([&] { std::lock_guard guard(mutex); return !samples.isEmpty(); }, 60s));
            std::lock_guard guard(mutex);
            EXPECT_EQ(samples.constFirst().first, host);
            // Named after this process, not after the one it samples, in the application's logs.
            const QString expected = logs.path() + QStringLiteral("/Logs/ZedarezeHost(")
                                     + QString::fromLocal8Bit(program_invocation_short_name) + QStringLiteral(") Debug Sample.txt");
            EXPECT_EQ(samples.constFirst().second, expected);
            // The test made only the temporary folder and the recording sampler creates nothing,
            // so Logs has to be created before the sampler is called.
            EXPECT_TRUE(QFileInfo(logs.path() + QStringLiteral("/Logs")).isDir());
        } else {
            // A refused request gives no signal to wait for, so a stray sample gets 300 ms to show
            // up.
            std::this_thread::sleep_for(300ms);
            std::lock_guard guard(mutex);
            EXPECT_TRUE(samples.isEmpty());
        }
    }
    logger->setSamplerEnabled(wasEnabled);
}
