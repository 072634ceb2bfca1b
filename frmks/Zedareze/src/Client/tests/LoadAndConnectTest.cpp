// Loading, reloading and connecting host services through the daemon's service table, and the
// pruning of services that no longer match this build.

#include "ClientTestSupport.h"

#include "StderrCapture.h"

#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

using namespace zedareze::client_test;

namespace {

// Puts one client, a bundle folder with a launcher and a scripted daemon together for each test.
// Members are initialised in the order they are declared, so `launcher` has to stay below the
// folder that creates it. The client is not made by the constructor but by `start()`: creating it
// already prunes services, so a test decides by the place of its `start()` call whether the
// services it adds are in the table before that prune or only after it.
struct Fixture
{
    BundleFolder folder;
    QString launcher = folder.addLauncher();
    TestEnvironment test;
    std::shared_ptr<ZedarezeClient> client;
    HostServiceKey key{QStringLiteral("aufx.Swi1.swi1"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64};

    Fixture() { test.audiod = std::make_shared<ScriptedAudiod>(); }
    ScriptedAudiod &audiod() { return *test.audiod; }
    std::shared_ptr<ZedarezeClient> start()
    {
        client = ZedarezeClient::initWithBundle(folder.bundle(), test.environment(true));
        return client;
    }
    // Needs `start()` first, since `client` is null until then and the optional is dereferenced
    // unchecked. Tests that build their own client therefore ask that client for the
    // configuration.
    ECAudiodServiceConfig config() { return *client->serviceConfiguration(key); }
    /// A service of this client as another build or setting would have loaded it.
    ECAudiodServiceConfig service(const QString &group, KSAUHostGroupingMode mode, const QString &bundlePath,
                                  const std::optional<QString> &appName = QStringLiteral("Zizarid"),
                                  const QString &architecture = QStringLiteral("x86_64"), const QString &client = kClientIdentifier)
    {
        const HostServiceKey other{group, mode, KSAUHostArchitecture::x86_64};
        // The client identifier goes only into the label, while bundle path and application name
        // go only into the launch context; grouping mode and group go into both. That lets a test
        // make a service differ from the current ones in a single respect.
        return configuration(ZedarezeClient::hostServiceLabel(client, other), launcher,
                             KSAUHostLaunchContext(bundlePath, appName, mode, group, true, false, false), architecture);
    }
};

} // namespace

// The first request already yields a connection, so the call ends there: one request, no load and
// no sleep.
TEST(LoadAndConnectTest, ARunningServiceIsConnectedAtOnce)
{
    Fixture f;
    f.start();
    f.audiod().addService(f.config(), true);
    EXPECT_TRUE(f.client->loadAndConnectService(f.config(), true));
    EXPECT_EQ(f.audiod().connectionRequests(), 1);
    EXPECT_TRUE(f.audiod().loads().isEmpty());
    EXPECT_EQ(*f.test.sleeps, 0);
}

// The first request finds nothing under the label, which leads to a load, and the service then
// runs by the third try. That makes 1 + 3 = 4 requests and one sleep for each of the three tries.
// Nothing is unloaded, because nothing was loaded under the label before.
TEST(LoadAndConnectTest, AnUnknownServiceIsLoadedAndTriedUntilItRuns)
{
    Fixture f;
    f.start();
    f.audiod().setRequestsUntilRunning(3);
    const AudioUnitLogging logging;
    StderrCapture capture;
    EXPECT_TRUE(f.client->loadAndConnectService(f.config(), true));
    const QByteArray log = capture.text();
    EXPECT_EQ(f.audiod().loads(), QStringList{f.config().label});
    EXPECT_TRUE(f.audiod().unloads().isEmpty());
    EXPECT_EQ(f.audiod().connectionRequests(), 1 + 3);
    EXPECT_EQ(*f.test.sleeps, 3);
    EXPECT_TRUE(log.contains(("Loading " + f.config().label + " ...").toUtf8())) << log.toStdString();
}

// In both rounds the service is loaded but not running. What differs is whether the loaded
// configuration equals the one this client would load, and that decides how soon the reload comes.
TEST(LoadAndConnectTest, AServiceIsReloadedOnlyWhenItsSignatureChanged)
{
    for (const bool changed : {false, true}) {
        Fixture f;
        f.start();
        ECAudiodServiceConfig loaded = f.config();
        // A different value for this one environment variable is enough for the loaded service to
        // count as changed.
        if (changed)
            loaded.environmentVariables.insert(QStringLiteral("KS-UUID"), QStringLiteral("00000000-00000000-00000000-00000000"));
        f.audiod().addService(loaded, false);
        f.audiod().setRequestsUntilRunning(1);
        const AudioUnitLogging logging;
        StderrCapture capture;
        const std::shared_ptr<XPCConnection> connection = f.client->loadAndConnectService(f.config(), true);
        const QByteArray log = capture.text();
        const QByteArray line = ("Signature for " + f.config().label + " has changed, reloading...").toUtf8();
        EXPECT_TRUE(connection);
        // One unload and one load happen in either round, so these two checks cannot tell the
        // rounds apart; the log line and the number of sleeps do.
        EXPECT_EQ(f.audiod().unloads(), QStringList{f.config().label});
        EXPECT_EQ(f.audiod().loads(), QStringList{f.config().label});
        EXPECT_EQ(log.contains(line), changed) << log.toStdString();
        // Reloaded at once it runs by the first try; loaded as this build would load it, it is
        // left to run until the tries are used up, and only then reloaded.
        EXPECT_EQ(*f.test.sleeps, changed ? 1 : 15);
    }
}

// With -1 the service never gets to run, so each call goes through all its tries and returns no
// connection. The two rounds show what the reload flag adds to that course.
TEST(LoadAndConnectTest, FifteenTriesThenOneReloadAndOneMoreTry)
{
    for (const bool allowReload : {true, false}) {
        Fixture f;
        f.start();
        f.audiod().setRequestsUntilRunning(-1);
        const AudioUnitLogging logging;
        StderrCapture capture;
        EXPECT_FALSE(f.client->loadAndConnectService(f.config(), allowReload));
        const QByteArray log = capture.text();
        // The same in both rounds: the extra try after the reload comes without a sleep of its
        // own, so 17 requests still go with 15 sleeps.
        EXPECT_EQ(*f.test.sleeps, 15);
        const QString label = f.config().label;
        if (allowReload) {
            EXPECT_EQ(f.audiod().connectionRequests(), 1 + 15 + 1);
            // The label appears twice because the service was unknown at first: one load before
            // the tries and one as part of the reload. Only the second has something to unload,
            // hence the single unload below.
            EXPECT_EQ(f.audiod().loads(), (QStringList{label, label}));
            EXPECT_EQ(f.audiod().unloads(), QStringList{label});
            EXPECT_TRUE(log.contains(("Connection for " + label + " was nil, reloading service...").toUtf8())) << log.toStdString();
        } else {
            EXPECT_EQ(f.audiod().connectionRequests(), 1 + 15);
            // Refusing the reload also rules out the first load. The service is unknown to the
            // daemon here, yet the client merely keeps asking for it: one request and fifteen
            // tries.
            EXPECT_TRUE(f.audiod().loads().isEmpty());
            EXPECT_TRUE(f.audiod().unloads().isEmpty());
            EXPECT_TRUE(log.contains(("Connection for " + label + " was nil; skipping reload").toUtf8())) << log.toStdString();
        }
    }
}

// The first call fails even after its reload. Once the daemon lets the service run, the same
// client connects with the same configuration, so a failed call leaves nothing behind that blocks
// a later one.
TEST(LoadAndConnectTest, AReloadThatRunsIsConnectedByTheLastTry)
{
    Fixture f;
    f.start();
    f.audiod().setRequestsUntilRunning(-1);
    ECAudiodServiceConfig config = f.config();
    // Loaded under this label but never running: the reload after the tries is what makes it run.
    f.audiod().addService(config, false);
    EXPECT_FALSE(f.client->loadAndConnectService(config, true));
    f.audiod().setRequestsUntilRunning(0);
    EXPECT_TRUE(f.client->loadAndConnectService(config, true));
}

// A duplicate is a service of the same client with the same launch arguments under a different
// label. Each of the three services added here is loaded but not running, and only the one that
// meets the whole condition may go.
TEST(LoadAndConnectTest, DormantDuplicatesOfThisClientAreUnloaded)
{
    Fixture f;
    // The client is created before the services are added, so the unload checked below comes from
    // `loadAndConnectService` and not from the prune at creation.
    f.start();
    const QString path = f.folder.path();
    ECAudiodServiceConfig duplicate = f.config();
    duplicate.label = ZedarezeClient::hostServiceLabel(kClientIdentifier, {QStringLiteral("old"), KSAUHostGroupingMode::uid,
                                                                           KSAUHostArchitecture::x86_64});
    duplicate.environmentVariables.insert(QStringLiteral("KS-UUID"), QStringLiteral("00000000-00000000-00000000-0000000F"));
    // Equal to the wanted configuration except for the client in its label, which alone must
    // protect it. `otherService` is the opposite case: this client's label, but a launch context
    // for another group.
    ECAudiodServiceConfig otherClient = f.config();
    otherClient.label.replace(kClientIdentifier, QStringLiteral("com.example.Other"));
    const ECAudiodServiceConfig otherService = f.service(QStringLiteral("aufx.Oth.oth1"), KSAUHostGroupingMode::uid, path);
    for (const ECAudiodServiceConfig &config : {duplicate, otherClient, otherService})
        f.audiod().addService(config, false);

    const AudioUnitLogging logging;
    StderrCapture capture;
    EXPECT_TRUE(f.client->loadAndConnectService(f.config(), true));
    const QByteArray log = capture.text();
    EXPECT_EQ(f.audiod().unloads(), QStringList{duplicate.label});
    EXPECT_TRUE(f.audiod().isLoaded(otherClient.label));
    EXPECT_TRUE(f.audiod().isLoaded(otherService.label));
    EXPECT_TRUE(log.contains(("Unloading dormant " + duplicate.label).toUtf8())) << log.toStdString();
}

// The launcher file is looked for before the daemon is asked anything, so a missing one costs
// neither a request nor fifteen tries. The configuration is taken while the file still exists,
// which leaves the connecting call as the one that fails.
TEST(LoadAndConnectTest, NoLauncherFileMeansNoDaemonTraffic)
{
    Fixture f;
    f.start();
    const ECAudiodServiceConfig config = f.config();
    ASSERT_TRUE(QFile::remove(f.launcher));
    EXPECT_FALSE(f.client->loadAndConnectService(config, true));
    EXPECT_EQ(f.audiod().connectionRequests(), 0);
    EXPECT_TRUE(f.audiod().loads().isEmpty());
}

TEST(LoadAndConnectTest, InsideTheDaemonItsOwnConnectionIsUsed)
{
    Fixture f;
    ZedarezeClientEnvironment environment = f.test.environment(true);
    environment.insideAudioDaemon = true;
    QStringList asked;
    const ConnectionPair pair = makeConnectionPair();
    // The callback refers to `asked` and `pair` by reference, so both have to be declared before
    // the client that holds it and thus outlive it.
    environment.connectionForServiceLabel = [&](const QString &label) {
        asked.append(label);
        return pair.client;
    };
    // An ordinary client would prune this one when it is created, as its bundle path is a
    // different one. It has to be in the table before the client is made for the check below to
    // mean anything.
    f.audiod().addService(f.service(QStringLiteral("stale"), KSAUHostGroupingMode::vendor, QStringLiteral("/elsewhere")));
    const auto client = ZedarezeClient::initWithBundle(f.folder.bundle(), environment);
    EXPECT_TRUE(f.audiod().unloads().isEmpty()) << "the daemon prunes nothing of its own";
    const ECAudiodServiceConfig config = *client->serviceConfiguration(f.key);
    EXPECT_EQ(client->loadAndConnectService(config, true), pair.client);
    EXPECT_EQ(asked, QStringList{config.label});
    EXPECT_EQ(f.audiod().connectionRequests(), 0);
}

// Fills the daemon's table first and then creates the client, whose creation does the pruning. A
// service of this client is stale when its grouping mode, bundle path, application name or
// launcher program differs from the current one.
TEST(LoadAndConnectTest, StaleServicesOfThisClientArePrunedAtStartUnlessConnected)
{
    Fixture f;
    const QString path = f.folder.path();
    // `live` marks a service with a connection in use, which puts off its removal. The last two
    // rows have another grouping mode as well, yet stay: one has no application name to compare,
    // the other belongs to another client.
    const struct {
        const char *what;
        ECAudiodServiceConfig config;
        bool live;
        bool unloaded;
    } rows[] = {
        {"current", f.service(QStringLiteral("aufx.Cur.cur1"), KSAUHostGroupingMode::uid, path), false, false},
        {"another grouping mode", f.service(QStringLiteral("__vendor__X"), KSAUHostGroupingMode::vendor, path), false, true},
        {"another grouping mode, connected", f.service(QStringLiteral("__architecture__"), KSAUHostGroupingMode::architecture, path), true, false},
        {"another bundle", f.service(QStringLiteral("aufx.Bnd.bnd1"), KSAUHostGroupingMode::uid, QStringLiteral("/old/app")), false, true},
        {"another name", f.service(QStringLiteral("aufx.Nam.nam1"), KSAUHostGroupingMode::uid, path, QStringLiteral("Old")), false, true},
        {"no name", f.service(QStringLiteral("aufx.Non.non1"), KSAUHostGroupingMode::vendor, path, std::nullopt), false, false},
        {"another client", f.service(QStringLiteral("__vendor__Y"), KSAUHostGroupingMode::vendor, path, QStringLiteral("Zizarid"),
                                     QStringLiteral("x86_64"), QStringLiteral("com.example.Other")), false, false},
    };
    for (const auto &row : rows) {
        f.audiod().addService(row.config);
        f.audiod().setLive(row.config.label, row.live);
    }
    // Matches the current services in everything but the launcher path, which is enough to make it
    // stale.
    ECAudiodServiceConfig otherProgram = f.service(QStringLiteral("aufx.Prg.prg1"), KSAUHostGroupingMode::uid, path);
    otherProgram.program = QStringLiteral("/old/launcher");
    f.audiod().addService(otherProgram);
    ECAudiodServiceConfig noContext = f.service(QStringLiteral("aufx.Ctx.ctx1"), KSAUHostGroupingMode::vendor, path);
    // With its arguments replaced the service no longer states a launch context. It is kept
    // although its label has another grouping mode, so the label alone does not condemn a service.
    noContext.programArguments = {QStringLiteral("--something-else")};
    f.audiod().addService(noContext);

    const AudioUnitLogging logging;
    StderrCapture capture;
    // Has to run inside the capture, because the prune and its log lines happen while the client
    // is being created.
    f.start();
    const QByteArray log = capture.text();
    for (const auto &row : rows)
        EXPECT_EQ(f.audiod().isLoaded(row.config.label), !row.unloaded) << row.what;
    EXPECT_FALSE(f.audiod().isLoaded(otherProgram.label));
    EXPECT_TRUE(f.audiod().isLoaded(noContext.label));
    const QString suffix = QStringLiteral(" (client=com.rizudoza.Zizarid, client-launch)");
    EXPECT_TRUE(log.contains(("Skipping prune of connected host service " + rows[2].config.label + suffix).toUtf8())) << log.toStdString();
    EXPECT_TRUE(log.contains(("Unloading stale host service " + rows[1].config.label + suffix).toUtf8())) << log.toStdString();

    // After an invalidation a connected stale service goes too.
    f.client->pruneStaleHostServices(QStringLiteral("connection-invalidated"));
    EXPECT_FALSE(f.audiod().isLoaded(rows[2].config.label));
    // The reason given to the prune lifts only the protection of connected services; one that
    // matches this client still stays.
    EXPECT_TRUE(f.audiod().isLoaded(rows[0].config.label));
}

// The service is of a kind that is otherwise pruned, with another grouping mode and bundle path.
// With the launcher gone before the client starts, nothing is unloaded, not even what is plainly
// out of date.
TEST(LoadAndConnectTest, ServicesWhoseLauncherCannotBeFoundAreLeftAlone)
{
    Fixture f;
    const ECAudiodServiceConfig stale = f.service(QStringLiteral("__vendor__X"), KSAUHostGroupingMode::vendor, QStringLiteral("/old"));
    f.audiod().addService(stale);
    ASSERT_TRUE(QFile::remove(f.launcher));
    f.start();
    EXPECT_TRUE(f.audiod().isLoaded(stale.label));
    EXPECT_TRUE(f.audiod().unloads().isEmpty());
}

TEST(LoadAndConnectTest, TheTriesAreSpacedByRealSleepsByDefault)
{
    Fixture f;
    ZedarezeClientEnvironment environment = f.test.environment(true);
    // Without a sleep function in the environment the client really sleeps on the calling thread,
    // so this test takes real time while the others only count.
    environment.sleep = nullptr;
    const auto client = ZedarezeClient::initWithBundle(f.folder.bundle(), environment);
    f.audiod().setRequestsUntilRunning(-1);
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(client->loadAndConnectService(*client->serviceConfiguration(f.key), false));
    // Fifteen tries 0.1 s apart: the calling thread waited at least that long.
    EXPECT_GE(timer.elapsed(), 1400);
    EXPECT_EQ(f.audiod().connectionRequests(), 1 + 15);
}
