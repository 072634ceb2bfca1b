// A real host process, started by the client, killed while a registration waits for it: the
// connection goes, the registration is retried with its back-off, and a new host answers.

#include "HostTestSupport.h"

#include "TestEnv.h"

#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace zedareze::client_test;
using namespace std::chrono_literals;

namespace {

QStringList lines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace

TEST(HostKillTest, KillingTheHostDropsItsConnectionAndTheRegistrationRetriesWithBackOff)
{
    BundleFolder folder;
    const QString launcher = folder.addLauncherScript(QStringLiteral("host_standin.py"));
    ASSERT_FALSE(launcher.isEmpty());
    const QString calls = QFileInfo(launcher).absolutePath() + QStringLiteral("/calls");
    const auto clock = std::make_shared<ManualClock>();
    TestEnvironment test;
    ZedarezeClientEnvironment environment = test.environment(false);
    environment.clock = clock;
    const auto client = ZedarezeClient::initWithBundle(folder.bundle(), environment);
    const auto registration = std::make_shared<KSAURegistration>(unit(QStringLiteral("aufx.Kil1.kil1"), QStringLiteral("Maker")),
                                                                 QStringLiteral("instance-kill"));
    registration->descriptor()->setLastLoadError(0);
    const HostServiceKey key = client->hostServiceKey(registration->descriptor());

    Outcome outcome;
    client->registerWithRegistration(registration, 44100, 2, {}, outcome.completion());
    ZedarezeClientTestAccess::drain(*client);
    ZedarezeClientTestAccess::drain(*client);
    // Attempt 1 finds no connection (its set-up is queued behind it); attempt 2 reaches the host.
    clock->advance(0);
    ZedarezeClientTestAccess::drain(*client);
    ASSERT_TRUE(client->hostConnection(key));
    clock->advance(0.5);
    ASSERT_TRUE(testenv::waitUntil([&] { return lines(calls).join(QLatin1Char('\n')).contains(QStringLiteral("1 registerWith")); }, 60s))
        << lines(calls).join(QLatin1Char('\n')).toStdString();

    const std::shared_ptr<XPCConnection> connection = client->hostConnection(key);
    ASSERT_TRUE(connection);
    const pid_t host = client->hostProcessIdentifier(connection);
    ASSERT_GT(host, 0);
    EXPECT_NE(host, ::getpid());
    EXPECT_TRUE(lines(calls).constFirst().endsWith(QString::number(host)));
    EXPECT_TRUE(client->hostProcessIsRunning(connection));
    ASSERT_EQ(::kill(host, SIGKILL), 0);

    ASSERT_TRUE(testenv::waitUntil([&] { return !client->hostConnection(key); }, 60s));
    ZedarezeClientTestAccess::drain(*client);
    // The waiting attempt (2) is retried after its back-off of 0.5 s.
    ASSERT_TRUE(testenv::waitUntil([&] { return clock->delays().constLast() == 0.5; }, 60s));
    EXPECT_EQ(outcome.count(), 0);
    clock->advance(0.5);
    ZedarezeClientTestAccess::drain(*client);
    clock->advance(1.0);
    ASSERT_TRUE(testenv::waitUntil([&] { return outcome.count() > 0; }, 60s)) << clock->delays().size();
    EXPECT_EQ(outcome.count(), 1);
    EXPECT_EQ(outcome.lastStatus(), 4321);
    EXPECT_TRUE(testenv::processHasEnded(host));
    EXPECT_TRUE(lines(calls).join(QLatin1Char('\n')).contains(QStringLiteral("2 registerWith")));
    // Attempt 1 finds no host: back-off 0.25, then attempt 2 waits for the key's next slot (0.5 s
    // after attempt 1). The host dies under attempt 2: back-off 0.5. Attempt 3 finds no host yet:
    // back-off 1.0. Attempt 4 reaches the new host.
    const double timeout = KSAUDescriptor::instantiationTimeout();
    EXPECT_EQ(clock->delays(), (QList<double>{0, 0.25, 0.25, timeout, 0.5, 0, 1.0, 0, timeout}));
}
