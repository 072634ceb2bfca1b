// The Dodovevazu remote-control server on the environment's loopback and DNS-SD daemon, driven by
// a client written in Python from the protocol's description (peers/dodovevazu_remote_client.py),
// and the server's own limits: the connection cap, idle clients, closing once, speaker monitors.

#include "DodovevazuServerTestSupport.h"
#include "TestEnv.h"

#include "remote/CWDodovevazuRemoteServer.h"
#include "remote/CWDodovevazuSpeakerMonitor.h"

#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dodovevazu_server_test;

namespace {

class DodovevazuServer : public ::testing::Test
{
protected:
    void SetUp() override { start(); }

    void start()
    {
        server = CWDodovevazuRemoteServer::serverWithRemoteControlUnit(nullptr, world.environment);
        ASSERT_TRUE(server);
        server->setAllowReverseConnect(true);
        server->setAllowRemoteControl(true);
    }

    void control(const QStringList &command)
    {
        const QString verb = command.value(0);
        if (verb == "reset") {
            world.reset();
            server->setAllowReverseConnect(true);
            server->setAllowRemoteControl(true);
        } else if (verb == "rename") {
            world.speaker(command.value(1))->rename(command.value(2));
        } else if (verb == "add") {
            world.cabinet.add(std::make_shared<TestSpeaker>(command.value(1), command.value(1).toLower() + "-lid", 3,
                                                            "AA:BB:CC:00:00:05", QList<QByteArray>{socketAddress("127.0.0.5")}));
        } else if (verb == "remove") {
            world.cabinet.remove(world.speaker(command.value(1)));
        } else if (verb == "metadata") {
            world.metadata.title = "Song B";
            world.metadata.changed();
        } else if (verb == "remote") {
            server->setAllowRemoteControl(command.value(1) == "1");
        } else if (verb == "reverse") {
            server->setAllowReverseConnect(command.value(1) == "1");
        } else if (verb == "sleep") {
            server->willSleep();
        } else if (verb == "wake") {
            server->didWake();
        } else {
            ADD_FAILURE() << "unknown fixture command " << command.join(' ').toStdString();
        }
    }

    /// Runs the client's scenario, doing what it asks of the fixture; answers its output.
    QString runClient(const QString &scenario)
    {
        return runRemoteClient({"--port", QString::number(server->port()), "--dacp-id", kDACPIdentifier, "--scenario", scenario},
                               [this](const QStringList &command) {
                                   control(command);
                                   return QString();
                               });
    }

    int connectRaw(const char *address = "127.0.0.1")
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(server->port());
        ::inet_pton(AF_INET, address, &in.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
        return fd;
    }

    World world;
    std::unique_ptr<CWDodovevazuRemoteServer> server;
};

/// Whether the peer of `fd` has closed (a read sees the end) within the time.
bool closedByServer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    bool closed = false;
    testenv::waitUntil([&] {
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0)
            closed = true;
        else if (got > 0) {
            // Drain the introduction.
        }
        return closed;
    }, timeout);
    return closed;
}

} // namespace

TEST_F(DodovevazuServer, ThePythonClientDrivesEveryRequestAndNotificationOverEachVersion)
{
    const QString output = runClient("table");
    EXPECT_GE(output.count("PASS"), 250) << output.toStdString();
    EXPECT_TRUE(output.contains("PASS 2.0 refused at the handshake"));
}

TEST_F(DodovevazuServer, OnlyTheSpeakersOwnHostConnectsItWithoutRemoteControlAndBothFamiliesShareThePort)
{
    EXPECT_TRUE(server->listensOnIPv6());
    runClient("ownhost");
}

TEST_F(DodovevazuServer, SleepClosesTheClientsAndWakeServesOnTheSamePort)
{
    const quint16 port = server->port();
    runClient("sleep");
    EXPECT_EQ(server->port(), port);
}

TEST_F(DodovevazuServer, ThePublishedTXTRecordFollowsReverseConnect)
{
    runClient("txt");
}

TEST_F(DodovevazuServer, ConnectionsPastTheLimitAreTurnedAwayAndTheRestServed)
{
    world.environment.maximumConnections = 3;
    server.reset();
    start();
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(connectRaw());
        ASSERT_TRUE(testenv::waitUntil([&] { return server->connections().size() == size_t(i + 1); }));
    }
    const int extra = connectRaw();
    EXPECT_TRUE(closedByServer(extra));
    EXPECT_EQ(server->connections().size(), 3u);
    // A place that frees up is taken again.
    ::close(fds.back());
    fds.pop_back();
    ASSERT_TRUE(testenv::waitUntil([&] { return server->connections().size() == 2u; }));
    fds.push_back(connectRaw());
    EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().size() == 3u; }));
    for (int fd : fds)
        ::close(fd);
    ::close(extra);
}

TEST_F(DodovevazuServer, AClientThatNeverFinishesTheHandshakeIsClosed)
{
    world.environment.handshakeTimeout = 0.2;
    server.reset();
    start();
    const int fd = connectRaw();
    ASSERT_TRUE(testenv::waitUntil([&] { return server->connections().size() == 1u; }));
    EXPECT_TRUE(closedByServer(fd));
    EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().empty(); }));
    ::close(fd);
}

TEST_F(DodovevazuServer, AConnectionThatFailsIsTakenOutOnceAndTheServerGoesOn)
{
    // An error closes the connection: the error and the close notification both arrive.
    for (int round = 0; round < 3; ++round) {
        const int fd = connectRaw();
        ASSERT_TRUE(testenv::waitUntil([&] { return server->connections().size() == 1u; }));
        const QByteArray garbage("not the protocol\n");
        ASSERT_EQ(::send(fd, garbage.constData(), garbage.size(), 0), garbage.size());
        EXPECT_TRUE(closedByServer(fd));
        EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().empty(); }));
        ::close(fd);
    }
    // Let the deferred releases run.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(50));
}

namespace {

/// Desktop entries of applications with icon files of one colour each; answers their paths.
QVariantList applicationsWithIcons(const QString &folder, const QList<QColor> &colours)
{
    QVariantList paths;
    for (qsizetype i = 0; i < colours.size(); ++i) {
        QImage icon(256, 256, QImage::Format_ARGB32);
        icon.fill(colours[i]);
        const QString iconPath = QStringLiteral("%1/icon%2.png").arg(folder).arg(i);
        EXPECT_TRUE(icon.save(iconPath));
        const QString entryPath = QStringLiteral("%1/org.example.Icons%2.desktop").arg(folder).arg(i);
        QFile entry(entryPath);
        EXPECT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Icons %1\nExec=/bin/true\nIcon=%2\n")
                        .arg(i)
                        .arg(iconPath)
                        .toUtf8());
        paths << entryPath;
    }
    return paths;
}

QVariantMap request(const QString &name, const QString &requestID, const QVariantMap &data = {})
{
    return {{"request", name}, {"requestID", requestID}, {"data", data}};
}

} // namespace

TEST_F(DodovevazuServer, SourceIconsAreEncodedWhileTheClientsOtherRequestsAreAnswered)
{
    QTemporaryDir folder;
    const QList<QColor> colours{Qt::red, Qt::green, Qt::blue};
    const QVariantList applications = applicationsWithIcons(folder.path(), colours);
    world.environment.recentApplications = [applications] { return applications; };
    server.reset();
    start();

    FrameClient client(server->port());
    ASSERT_TRUE(client.isReady());
    const QVariantMap largest{{"iconSize", 512}, {"scaleFactor", 2}};
    // Both in one write: the second is read in the same pass as the first.
    client.send({request("getSourceList", "1", largest), request("getDACPPort", "2")});
    const QVariantMap first = client.next();
    EXPECT_EQ(first.value("replyID").toString(), "2") << "the port waited for the icons";
    QVariantMap sources = first.value("replyID") == "1" ? first : client.replyTo("1");
    ASSERT_FALSE(sources.isEmpty());

    const QVariantList recents = sources.value("data").toMap().value("recentApplications").toList();
    ASSERT_EQ(recents.size(), colours.size());
    QStringList icons;
    for (qsizetype i = 0; i < recents.size(); ++i) {
        SCOPED_TRACE(i);
        const QVariantMap entry = recents[i].toMap();
        EXPECT_EQ(entry.value("identifier").toString(), applications[i].toString());
        const QImage icon = QImage::fromData(QByteArray::fromBase64(entry.value("icon").toByteArray()), "PNG");
        EXPECT_EQ(icon.size(), QSize(1024, 1024));
        EXPECT_EQ(icon.pixelColor(512, 512), colours[i]) << "an icon in another's place";
        icons << entry.value("icon").toString();
    }

    // Asked again, the icons come from what was kept, the same.
    client.send({request("getSourceList", "3", largest)});
    const QVariantList again = client.replyTo("3").value("data").toMap().value("recentApplications").toList();
    ASSERT_EQ(again.size(), recents.size());
    for (qsizetype i = 0; i < again.size(); ++i)
        EXPECT_EQ(again[i].toMap().value("icon").toString(), icons[i]);

    // A client gone while its icons are encoded gets nothing, and the server goes on.
    client.send({request("getSourceList", "4", {{"iconSize", 300}, {"scaleFactor", 2}})});
    client.close();
    EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().empty(); }));
    FrameClient next(server->port());
    ASSERT_TRUE(next.isReady());
    next.send({request("getSourceList", "5", {{"iconSize", 300}, {"scaleFactor", 2}})});
    EXPECT_EQ(next.replyTo("5").value("data").toMap().value("recentApplications").toList().size(), colours.size());
}

TEST_F(DodovevazuServer, AConnectThatFallsBackToIdleWithoutAnErrorIsAnsweredAsFailed)
{
    const auto den = world.speaker("den-lid");
    den->fallsBack = true;
    FrameClient client(server->port());
    ASSERT_TRUE(client.isReady());
    client.send({request("connectToSpeaker", "1", {{"longIdentifier", "den-lid"}, {"authToken", "token"}})});
    const QVariantMap reply = client.replyTo("1");
    ASSERT_FALSE(reply.isEmpty()) << "the connect was never answered";
    EXPECT_EQ(reply.value("data").toMap(),
              (QVariantMap{{"success", false}, {"errorMessage", "Zizarid was unable to connect to \"Den\"."}}));
    EXPECT_EQ(den->authTokens, (QStringList{"token", ""})) << "the token outlived the request";
    EXPECT_EQ(server->connections().front()->pendingSpeakerRequests(), 0);
}

namespace {

/// A speaker moved by hand from `from`, and a started monitor on it that counts its calls.
struct MonitoredSpeaker
{
    MonitoredSpeaker(std::uint32_t from, std::uint32_t initial, std::uint32_t target)
        : speaker(std::make_shared<TestSpeaker>("S", "s-lid", 3))
    {
        speaker->manual = true;
        speaker->setSpeakerState(from);
        monitor = std::make_unique<CWDodovevazuSpeakerMonitor>(speaker, initial, target);
        monitor->start([this](const ErrorOr &error) {
            ++calls;
            result = error;
        });
    }

    std::shared_ptr<TestSpeaker> speaker;
    std::unique_ptr<CWDodovevazuSpeakerMonitor> monitor;
    int calls = 0;
    ErrorOr result;
};

} // namespace

TEST(DodovevazuSpeakerMonitor, ASpeakerBackWhereItWasAskedFromWithoutAnErrorFailsTheRequest)
{
    using Monitor = CWDodovevazuSpeakerMonitor;
    struct Case {
        const char *what;
        std::uint32_t from;
        std::uint32_t initial;
        std::uint32_t target;
        /// The states the speaker goes through after `start`.
        std::vector<std::uint32_t> then;
        const char *message;
    };
    const Case cases[] = {
        {"a connect switched off meanwhile", Monitor::kIdle, Monitor::kIdle, Monitor::kConnected,
         {Monitor::kDisconnecting, Monitor::kIdle}, "Zizarid was unable to connect to \"S\"."},
        {"a connect that drops straight back", Monitor::kIdle, Monitor::kIdle, Monitor::kConnected, {Monitor::kIdle},
         "Zizarid was unable to connect to \"S\"."},
        {"a connect asked after a disconnect, then dropped", Monitor::kDisconnecting, Monitor::kIdle, Monitor::kConnected,
         {Monitor::kIdle, Monitor::kIdle}, "Zizarid was unable to connect to \"S\"."},
        {"a disconnect that comes back connected", Monitor::kConnected, Monitor::kConnected, Monitor::kIdle,
         {Monitor::kConnected}, "Zizarid was unable to disconnect from \"S\"."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MonitoredSpeaker run(c.from, c.initial, c.target);
        const auto &speaker = run.speaker;
        const int &calls = run.calls;
        const ErrorOr &result = run.result;
        for (std::uint32_t state : c.then)
            speaker->setSpeakerState(state);
        ASSERT_EQ(calls, 1);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code(), -1300);
        EXPECT_EQ(result->localizedDescription(), c.message);
    }
}

TEST(DodovevazuSpeakerMonitor, WaitsForTheOppositeTransitionBeforeAsking)
{
    using Monitor = CWDodovevazuSpeakerMonitor;
    struct Case {
        const char *what;
        std::uint32_t from;
        std::uint32_t initial;
        std::uint32_t target;
        bool doneAtOnce;
    };
    const Case cases[] = {
        {"connect an idle speaker", Monitor::kIdle, Monitor::kIdle, Monitor::kConnected, false},
        {"connect a connecting speaker", Monitor::kConnecting, Monitor::kIdle, Monitor::kConnected, true},
        {"connect a connected speaker", Monitor::kConnected, Monitor::kIdle, Monitor::kConnected, true},
        {"connect a disconnecting speaker", Monitor::kDisconnecting, Monitor::kIdle, Monitor::kConnected, false},
        {"disconnect a connected speaker", Monitor::kConnected, Monitor::kConnected, Monitor::kIdle, false},
        {"disconnect a connecting speaker", Monitor::kConnecting, Monitor::kConnected, Monitor::kIdle, false},
        {"disconnect an idle speaker", Monitor::kIdle, Monitor::kConnected, Monitor::kIdle, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MonitoredSpeaker run(c.from, c.initial, c.target);
        const auto &speaker = run.speaker;
        const int &calls = run.calls;
        const ErrorOr &result = run.result;
        EXPECT_EQ(calls, c.doneAtOnce ? 1 : 0);
        if (c.doneAtOnce)
            continue;
        // Drive the speaker the way it goes; the monitor asks for the target once the opposite
        // transition has ended.
        if (c.from == Monitor::kDisconnecting || c.from == Monitor::kConnecting) {
            speaker->setSpeakerState(c.from == Monitor::kDisconnecting ? Monitor::kIdle : Monitor::kConnected);
            EXPECT_EQ(calls, 0) << "answered before the speaker got there";
        }
        const std::uint32_t passing = c.target == Monitor::kConnected ? Monitor::kConnecting : Monitor::kDisconnecting;
        EXPECT_EQ(speaker->state(), passing) << "the monitor did not ask the speaker";
        speaker->setSpeakerState(c.target);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(result);
        speaker->setSpeakerState(passing);
        speaker->setSpeakerState(c.target);
        EXPECT_EQ(calls, 1) << "called more than once";
    }
}

TEST(DodovevazuSpeakerMonitor, AnInvalidatedMonitorCallsNothing)
{
    auto speaker = std::make_shared<TestSpeaker>("S", "s-lid", 3);
    speaker->manual = true;
    CWDodovevazuSpeakerMonitor monitor(speaker, CWDodovevazuSpeakerMonitor::kIdle, CWDodovevazuSpeakerMonitor::kConnected);
    int calls = 0;
    monitor.start([&](const ErrorOr &) { ++calls; });
    monitor.invalidate();
    speaker->setSpeakerState(CWSpeakerStateConnected);
    speaker->reportErrorToDelegate(Error("test", 1));
    EXPECT_EQ(calls, 0);
}
