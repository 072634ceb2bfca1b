// The receiver's DACP transmitter against the sending application's remote-control unit in the
// test environment: the unit's DACP server is found by DNS-SD as a receiver finds it, every
// command of the table arrives at the unit with the session's Active-Remote, and a service under
// the sender's name on another host never gets a request.

#include "DACPTestSupport.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"

#include "dezovurodarazar/remote/SVSDACPTransmitter.h"
#include "dnssd/NetService.h"
#include "engine/CWRemoteSpeaker.h"
#include "foundation/NotificationCenter.h"
#include "remote/CWDACPServer.h"
#include "remote/CWRemoteControlScriptHandler.h"
#include "remote/CWRemoteControlUnit.h"
#include "speakers/CWAudioSource.h"
#include "virirez/FNErrorWindow.h"
#include "virirez/FNFileRef.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using namespace std::chrono_literals;
using namespace dacptest;

namespace {

const QString kActiveRemote = QStringLiteral("2718281828");

struct ReadyRecorder : SVSDACPTransmitterDelegate
{
    void transmitterIsReady(SVSDACPTransmitter *) override { events << "ready"; }
    void transmitterIsNotReady(SVSDACPTransmitter *) override { events << "notReady"; }
    QStringList events;
};

class DACPTransmitterTest : public testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        presenter = std::make_shared<FNHeadlessErrorPresenter>();
        FNErrorWindow::setPresenter(presenter);
    }
    void TearDown() override
    {
        if (observation)
            NotificationCenter::defaultCenter().removeObserver(observation);
        unit.reset();
        FNErrorWindow::setPresenter(nullptr);
    }

    std::shared_ptr<FNHeadlessErrorPresenter> presenter;
    std::unique_ptr<CWRemoteControlUnit> unit;
    quint64 observation = 0;
};

} // namespace

// Every command of the table, sent by the transmitter of a session from 127.0.0.1, reaches the
// unit with the session's Active-Remote: the transport commands run their handlers in the user's
// program, volume and mute act on the speaker the Active-Remote names.
TEST_F(DACPTransmitterTest, EveryCommandReachesTheSendersRemoteControlUnit)
{
    const QString dacpID = uniqueDACPID();
    QTemporaryDir dataHome;
    const QString sourceID = QStringLiteral("org.example.TransmitterPlayer");
    const QString folder = dataHome.filePath("zizarid/RemoteControl");
    QDir().mkpath(folder);
    const QString program = folder + "/dacp." + sourceID;
    {
        QFile file(program);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\necho \"$1\" >> \"$0.log\"\n");
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    auto speaker = CWRemoteSpeaker::speakerWithNetServices(
        {enginetest::raopRecord(QStringLiteral("020000000043@Transmitter Speaker"), {})}, nullptr, nullptr);

    CWRemoteControlUnit::Environment environment;
    environment.dacpIdentifier = [dacpID] { return dacpID; };
    environment.speakerWithActiveRemoteID = [speaker](const QString &id) {
        return id == kActiveRemote ? std::static_pointer_cast<CWSpeaker>(speaker) : nullptr;
    };
    environment.sourceApplicationID = [sourceID] { return sourceID; };
    environment.handlerProgram = [&] {
        return CWAudioSource::remoteControlHandlerScript(sourceID, QString(), dataHome.filePath("zizarid"));
    };
    unit = std::make_unique<CWRemoteControlUnit>(std::move(environment));
    unit->setPlistRepresentation(QVariantMap{{"enabled", true}});
    ASSERT_TRUE(testenv::waitUntil([&] { return unit->DACPPort() != 0; }, 10s));

    QStringList arrived;
    observation = NotificationCenter::defaultCenter().addObserver(
        CWDACPDidReceiveControlRequestNotification, unit->DACPServer().get(), [&](const Notification &notification) {
            if (notification.userInfo.value(CWDACPActiveRemoteIDKey).toString() == kActiveRemote)
                arrived << notification.userInfo.value(CWDACPControlRequestKey).toString();
        });

    SVSDACPTransmitter transmitter(dacpID, kActiveRemote, ipv4Address("127.0.0.1", 50123));
    ReadyRecorder recorder;
    transmitter.setDelegate(&recorder);
    transmitter.sendCommand(SVSDACPTransmitter::kCommandPlayPause); // not ready: nothing goes out
    EXPECT_EQ(transmitter.activeConnectionCount(), 0u);
    transmitter.startDiscovery();
    ASSERT_TRUE(testenv::waitUntil([&] { return transmitter.isReady(); }, 15s));
    EXPECT_EQ(recorder.events, QStringList{"ready"});
    EXPECT_EQ(transmitter.targetServiceName(), "iTunes_Ctrl_" + dacpID);
    EXPECT_EQ(transmitter.targetPort(), unit->DACPPort());
    EXPECT_FALSE(transmitter.targetHostName().isEmpty());

    QStringList expected;
    speaker->setVolume(0.5f);
    const bool muted = speaker->muted();
    for (int code = SVSDACPTransmitter::kCommandStop; code <= SVSDACPTransmitter::kCommandShuffleSongs; ++code) {
        const QString name = SVSDACPTransmitter::commandName(code);
        expected << name;
        transmitter.sendCommand(code);
        // One at a time, so that the order of arrival is the order sent.
        ASSERT_TRUE(testenv::waitUntil([&] { return arrived.size() == expected.size(); }, 10s)) << qPrintable(name);
    }
    EXPECT_EQ(arrived, (QStringList{"stop", "playpause", "previtem", "nextitem", "beginrew", "beginff", "playresume",
                                    "pause", "volumeup", "volumedown", "mutetoggle", "shufflesongs"}));
    EXPECT_TRUE(testenv::waitUntil([&] { return transmitter.activeConnectionCount() == 0; }, 10s));

    // What the unit did with them.
    EXPECT_FLOAT_EQ(speaker->volume(), 0.5f) << "volume up and down";
    EXPECT_EQ(speaker->muted(), !muted);
    ASSERT_TRUE(unit->scriptHandler());
    unit->scriptHandler()->waitUntilIdle();
    QFile log(program + ".log");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    QStringList handlers;
    for (const QString &command : expected) {
        if (command != "volumeup" && command != "volumedown" && command != "mutetoggle")
            handlers << CWRemoteControlScriptHandler::handlerNameForCommand(command);
    }
    EXPECT_EQ(QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts), handlers);

    // Outside the table nothing goes out.
    transmitter.sendCommand(0);
    transmitter.sendCommand(13);
    EXPECT_EQ(transmitter.activeConnectionCount(), 0u);

    // The sender goes away: not ready, and commands stay home.
    unit->setEnabled(false);
    ASSERT_TRUE(testenv::waitUntil([&] { return !transmitter.isReady(); }, 15s));
    EXPECT_EQ(recorder.events, (QStringList{"ready", "notReady"}));
    transmitter.sendCommand(SVSDACPTransmitter::kCommandPause);
    EXPECT_EQ(transmitter.activeConnectionCount(), 0u);
}

// A service under the sender's DACP name published by another host (127.0.0.2) is not taken by
// the transmitter of a session from 127.0.0.1: it never becomes ready and the other host gets no
// request, so no Active-Remote. The same publication is taken by a session from 127.0.0.2, and
// its request carries the session's headers.
TEST_F(DACPTransmitterTest, AServiceUnderTheSendersNameOnAnotherHostIsRefused)
{
    const QString dacpID = uniqueDACPID();
    RecordingListener other("127.0.0.2");
    const QString host = QStringLiteral("zz-other-%1.local").arg(::getpid());
    OtherHostPublication publication(host, QStringLiteral("127.0.0.2"), "iTunes_Ctrl_" + dacpID, other.port());

    SVSDACPTransmitter refused(dacpID, kActiveRemote, ipv4Address("127.0.0.1"));
    SVSDACPTransmitter taken(dacpID, kActiveRemote, ipv4Address("127.0.0.2"));
    refused.startDiscovery();
    taken.startDiscovery();
    ASSERT_TRUE(testenv::waitUntil([&] { return taken.isReady(); }, 15s)) << "the publication did not resolve";
    EXPECT_EQ(taken.targetPort(), other.port());

    // The refused one has seen the same answers by now; give it a little longer all the same.
    testenv::waitUntil([] { return false; }, 1s);
    EXPECT_FALSE(refused.isReady());
    refused.sendCommand(SVSDACPTransmitter::kCommandPlayPause);
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(other.clientCount(), 0u);
    EXPECT_EQ(refused.activeConnectionCount(), 0u);

    taken.sendCommand(SVSDACPTransmitter::kCommandNextItem);
    ASSERT_TRUE(testenv::waitUntil([&] { return other.received().contains("\r\n\r\n"); }, 10s));
    const QByteArray request = other.received();
    EXPECT_TRUE(request.startsWith("GET /ctrl-int/1/nextitem HTTP/1.1\r\n")) << request.constData();
    EXPECT_TRUE(request.contains("\r\nActive-Remote: " + kActiveRemote.toLatin1() + "\r\n")) << request.constData();
    EXPECT_TRUE(request.contains("\r\nDACP-ID: " + dacpID.toLatin1() + "\r\n")) << request.constData();
    EXPECT_EQ(other.clientCount(), 1u);

    // Once ready, another service under the name is not even resolved.
    auto second = std::make_shared<NetService>("local.", "_dacp._tcp.", "iTunes_Ctrl_" + dacpID);
    taken.netServiceBrowserDidFindService(nullptr, second, false);
    EXPECT_EQ(second->delegate(), nullptr);
    EXPECT_EQ(taken.targetPort(), other.port());
    EXPECT_EQ(taken.targetHostName(), host + ".");
}

// The host check itself: the same host whatever the ports, an IPv4-mapped IPv6 address is its
// IPv4 address, and nothing unknown ever matches.
TEST(SVSDACPTransmitter, SameHostComparesAddressesNotPorts)
{
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(7000);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    const QByteArray mappedBytes(reinterpret_cast<const char *>(&mapped), sizeof mapped);
    sockaddr_in6 loopback6 = mapped;
    ::inet_pton(AF_INET6, "::1", &loopback6.sin6_addr);
    const QByteArray loopback6Bytes(reinterpret_cast<const char *>(&loopback6), sizeof loopback6);

    const struct {
        QByteArray a, b;
        bool same;
    } cases[] = {
        {ipv4Address("127.0.0.1", 1), ipv4Address("127.0.0.1", 2), true},
        {ipv4Address("127.0.0.1"), ipv4Address("127.0.0.2"), false},
        {ipv4Address("127.0.0.1"), mappedBytes, true},
        {loopback6Bytes, mappedBytes, false},
        {loopback6Bytes, loopback6Bytes, true},
        {ipv4Address("127.0.0.1"), QByteArray(), false},
        {QByteArray(), QByteArray(), false},
        {ipv4Address("127.0.0.1").left(4), ipv4Address("127.0.0.1"), false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SVSDACPTransmitter::isSameHost(cases[i].a, cases[i].b), cases[i].same);
        EXPECT_EQ(SVSDACPTransmitter::isSameHost(cases[i].b, cases[i].a), cases[i].same);
    }
    EXPECT_EQ(SVSDACPTransmitter::commandName(SVSDACPTransmitter::kCommandStop), "stop");
    EXPECT_EQ(SVSDACPTransmitter::commandName(SVSDACPTransmitter::kCommandShuffleSongs), "shufflesongs");
    EXPECT_TRUE(SVSDACPTransmitter::commandName(0).isEmpty());
    EXPECT_TRUE(SVSDACPTransmitter::commandName(13).isEmpty());
}
