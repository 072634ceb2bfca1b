// Without a daemon the launcher is started by its path over a socket pair, with the service's
// arguments and environment, and the connection runs over our end.

#include "ClientTestSupport.h"

#include "Client/KSAUXPCServiceProcess.h"
#include "Logging/KSAUDebugLogger.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "StderrCapture.h"
#include "TestEnv.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonArray>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace zedareze::client_test;
using namespace std::chrono_literals;

TEST(LauncherSpawnTest, TheLauncherIsStartedByPathAndAnswersOverTheSocketPair)
{
    BundleFolder folder;
    const QString launcher = folder.addLauncherScript(QStringLiteral("launcher_standin.py"));
    ASSERT_FALSE(launcher.isEmpty());
    TestEnvironment environment;
    const auto client = ZedarezeClient::initWithBundle(folder.bundle(), environment.environment(false));
    const KSAUDescriptorPtr descriptor = unit(QStringLiteral("aufx.Cl06.cl06"), QStringLiteral("Maker"));
    HostServiceKey key = client->hostServiceKey(descriptor);
    key.hostArchitecture = KSAUHostArchitecture::x86_64;
    const std::optional<ECAudiodServiceConfig> config = client->serviceConfiguration(key);
    ASSERT_TRUE(config);

    const AudioUnitLogging logging;
    StderrCapture capture;
    const std::shared_ptr<XPCConnection> connection = client->loadAndConnectService(*config, true);
    const QByteArray log = capture.text();
    ASSERT_TRUE(connection) << log.toStdString();
    EXPECT_TRUE(log.contains(("Launching launcher service com.rizudoza.ZedarezeHostLauncher.x86 for " + config->label
                              + " arch=x86_64").toUtf8()))
        << log.toStdString();

    const auto requests = std::make_shared<RecordingExportedObject>();
    const QString sampler = QStringLiteral("runDebugSamplerWithPid:");
    connection->setExportedInterface(ZedarezeClientXPCInterface());
    connection->setExportedObject(requests);
    connection->setRemoteObjectInterface(ZedarezeHostXPCInterface());
    connection->resume();
    ZedarezeClientTestAccess::addConnection(*client, key, connection);
    client->hostAppThemeChanged();

    ASSERT_TRUE(testenv::waitUntil([&] { return !requests->calls(sampler).isEmpty(); }, 60s));
    EXPECT_NE(requests->calls(sampler).constFirst().value(0).toLongLong(), qint64(::getpid()));

    QFile reportFile(folder.path() + QStringLiteral("/Zedareze/XPCServices/ZedarezeHostLauncher.x86.xpc/report.json"));
    ASSERT_TRUE(reportFile.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(reportFile.readAll()).object();
    EXPECT_EQ(report.value(QStringLiteral("argv")).toVariant().toStringList(), config->programArguments);
    EXPECT_EQ(report.value(QStringLiteral("fd")).toString(), QStringLiteral("3"));
    EXPECT_EQ(report.value(QStringLiteral("arch")).toString(), QStringLiteral("x86_64"));
    EXPECT_EQ(report.value(QStringLiteral("signature")).toString(), ZedarezeClient::executableSignature(launcher));
    EXPECT_EQ(report.value(QStringLiteral("selector")).toString(), QStringLiteral("hostAppThemeChangedWithAccentColor:"));
    const QJsonObject color = report.value(QStringLiteral("body")).toArray().at(0).toObject();
    EXPECT_EQ(color.value(QStringLiteral("$class")).toString(), QStringLiteral("NSColor"));
    // No desktop application here: the colour falls back to blue.
    EXPECT_EQ(color.value(QStringLiteral("blue")).toDouble(), 1.0);
    EXPECT_EQ(color.value(QStringLiteral("red")).toDouble(), 0.0);
    connection->invalidate();
}

TEST(LauncherSpawnTest, NoLauncherMeansNoConnection)
{
    BundleFolder folder;
    const QString launcher = folder.addLauncher();
    TestEnvironment environment;
    const auto client = ZedarezeClient::initWithBundle(folder.bundle(), environment.environment(false));
    const std::optional<ECAudiodServiceConfig> config =
        client->serviceConfiguration({QStringLiteral("__shared__"), KSAUHostGroupingMode::uid, KSAUHostArchitecture::x86_64});
    ASSERT_TRUE(config);
    ASSERT_TRUE(QFile::remove(launcher));
    EXPECT_FALSE(client->loadAndConnectService(*config, true));

    Error error;
    EXPECT_FALSE(KSAUXPCServiceProcess::launch(QStringLiteral("relative/launcher"), {}, {}, &error).connection);
    EXPECT_EQ(error.code(), EINVAL);
    EXPECT_FALSE(KSAUXPCServiceProcess::launch(folder.path() + QStringLiteral("/none"), {}, {}, &error).connection);
    EXPECT_EQ(error.code(), ENOENT);
}

// A host that asks for a sample of itself while sampling is on gets one taken by the debugger: ten
// rounds of every thread's stack in the application's log folder, readable by the user only,
// while the client goes on running.
TEST(LauncherSpawnTest, AHostsOwnSampleRequestIsServedByTheDebugger)
{
    BundleFolder folder;
    ASSERT_FALSE(folder.addLauncherScript(QStringLiteral("launcher_standin.py")).isEmpty());
    QTemporaryDir logs;
    TestEnvironment test;
    ZedarezeClientEnvironment environment = test.environment(false);
    environment.logFolder = logs.path() + QStringLiteral("/Logs");
    const auto client = ZedarezeClient::initWithBundle(folder.bundle(), environment);
    const std::shared_ptr<KSAUDebugLogger> logger = KSAUDebugLogger::sharedLogger();
    const bool wasEnabled = logger->samplerEnabled();
    logger->setSamplerEnabled(true);

    HostServiceKey key = client->hostServiceKey(unit(QStringLiteral("aufx.Smp1.smp1"), QStringLiteral("Maker")));
    key.hostArchitecture = KSAUHostArchitecture::x86_64;
    ASSERT_TRUE(client->connectHost(key, std::nullopt));
    const std::shared_ptr<XPCConnection> connection = client->hostConnection(key);
    ASSERT_TRUE(connection);
    const pid_t host = client->hostProcessIdentifier(connection);
    ASSERT_GT(host, 0);

    QFile sample(client->debugSamplePath());
    const auto rounds = [&] {
        if (!sample.open(QIODevice::ReadOnly))
            return qsizetype(0);
        const QByteArray text = sample.readAll();
        sample.close();
        return text.count("detached]");
    };
    // Ten rounds of the debugger take a minute and a half on a busy machine: the wait ends well
    // before the test program's own limit, so that a failure says what it was waiting for.
    constexpr auto kSampleWait = 150s;
    ASSERT_TRUE(testenv::waitUntil([&] { return rounds() >= 10; }, kSampleWait))
        << "waited " << kSampleWait.count() << " s for the debugger's ten rounds of the host's stacks in "
        << sample.fileName().toStdString() << ": " << rounds() << " so far";
    sample.open(QIODevice::ReadOnly);
    const QByteArray text = sample.readAll();
    // The debugger was on the host, not on this process.
    EXPECT_EQ(text.count("(process " + QByteArray::number(host) + ") detached]"), 10) << text.left(2000).toStdString();
    EXPECT_TRUE(text.contains("Thread 1")) << text.left(2000).toStdString();
    EXPECT_EQ(QFileInfo(sample).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    // Sampling never ends the client, and leaves the host running.
    EXPECT_TRUE(client->hostProcessIsRunning(connection));
    logger->setSamplerEnabled(wasEnabled);
    connection->invalidate();
}
