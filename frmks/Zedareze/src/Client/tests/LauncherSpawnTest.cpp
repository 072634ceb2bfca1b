// Without a daemon the launcher is started by its path over a socket pair, with the service's
// arguments and environment, and the connection runs over our end.

#include "ClientTestSupport.h"

#include "Client/KSAUXPCServiceProcess.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "StderrCapture.h"
#include "TestEnv.h"

#include <QFile>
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
