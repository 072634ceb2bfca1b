// The receiving side's remote control against this application's own Dodovevazu server, in the
// test environment: the sender manager finds the server through DNS-SD and reads its TXT record,
// its client lists the server's speakers, connects one, sets its volume, reads the metadata and
// the source list and chooses a source, and a server that goes to sleep closes the client.

#include "DodovevazuServerTestSupport.h"
#include "TestEnv.h"

#include "dezovurodarazar/remote/SVSZizaridManager.h"
#include "remote/CWDodovevazuRemoteServer.h"
#include "speakers/CWSpeaker.h"

#include <QUuid>

#include <gtest/gtest.h>

using namespace dodovevazu_server_test;
using namespace std::chrono_literals;

namespace {

/// Another test's server may still be in the daemon's cache: this one's identifier is its own.
const QString kInstanceIdentifier = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

class DodovevazuClientEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        world.environment.serviceName = QStringLiteral("ZZ Client Sender %1").arg(::getpid());
        world.environment.instanceIdentifier = [] { return kInstanceIdentifier; };
        server = CWDodovevazuRemoteServer::serverWithRemoteControlUnit(nullptr, world.environment);
        ASSERT_TRUE(server);
        server->setAllowReverseConnect(true);
        server->setAllowRemoteControl(true);
        manager.start();
        ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithName(name()) != nullptr; }, 15s))
            << "the manager does not find the server's publication; " << whatEachSideHas();
    }

    /// For a failure: the name the server's record went out under, if it did, and what the
    /// manager found.
    std::string whatEachSideHas() const
    {
        const NetService *published = server->netService();
        QStringList found;
        for (const std::shared_ptr<NetService> &service : manager.zizaridsIncludingClosed(true))
            found << service->name();
        return QStringLiteral("the server published as \"%1\", the manager found [%2]")
            .arg(published ? published->name() : QStringLiteral("(nothing)"), found.join(QStringLiteral(", ")))
            .toStdString();
    }

    QString name() const { return world.environment.serviceName; }
    std::shared_ptr<SVSRemoteSpeaker> clientSpeaker(const QString &id) const
    {
        return manager.currentZizarid() ? manager.currentZizarid()->speakerWithIdentifier(id) : nullptr;
    }

    World world;
    std::unique_ptr<CWDodovevazuRemoteServer> server;
    SVSZizaridManager manager;
};

} // namespace

TEST_F(DodovevazuClientEndToEnd, TheClientListsConnectsAndSetsTheVolumeOfTheServersSpeakers)
{
    const auto service = manager.zizaridWithName(name());
    ASSERT_TRUE(manager.selectZizarid(service));
    CWRClient *client = manager.currentZizarid();
    ASSERT_TRUE(client);
    ASSERT_TRUE(testenv::waitUntil([&] { return client->isCWRReady() && client->remoteSpeakerList().speakers().size() == 7; }, 15s))
        << "speakers listed: " << client->remoteSpeakerList().speakers().size();
    EXPECT_FALSE(client->isLegacyVersion());
    EXPECT_FALSE(client->isUpgradableVersion());
    EXPECT_TRUE(client->canRemoteControl());
    EXPECT_TRUE(client->canReverseConnect());
    const auto kitchen = clientSpeaker("kitchen-lid");
    ASSERT_TRUE(kitchen);
    EXPECT_EQ(kitchen->name(), "Kitchen");
    EXPECT_EQ(kitchen->type(), "airplay");
    EXPECT_TRUE(kitchen->hasPassword());
    EXPECT_FLOAT_EQ(kitchen->volume(), 0.5f);
    EXPECT_EQ(clientSpeaker("local-lid")->type(), "local");

    NotificationObserver observer;
    QList<Notification> errors;
    observer.observe(CWRClientErrorNotification, client, [&](const Notification &n) { errors << n; });

    ASSERT_TRUE(client->connectToSpeakerWithIdentifier("den-lid"));
    ASSERT_TRUE(testenv::waitUntil([&] { return clientSpeaker("den-lid")->isConnected(); }, 10s));
    EXPECT_EQ(world.speaker("den-lid")->state(), CWSpeakerStateConnected);

    client->setSpeakerVolume(0.25, "den-lid");
    ASSERT_TRUE(testenv::waitUntil([&] { return world.speaker("den-lid")->volume() == 0.25f; }, 10s));
    ASSERT_TRUE(testenv::waitUntil([&] { return clientSpeaker("den-lid")->volume() == 0.25f; }, 10s));

    ASSERT_TRUE(client->disconnectSpeakerWithIdentifier("den-lid"));
    ASSERT_TRUE(testenv::waitUntil([&] { return !clientSpeaker("den-lid")->isConnected(); }, 10s));

    // The server's speaker that fails: the failure comes back with the speaker's identifier.
    ASSERT_TRUE(client->connectToSpeakerWithIdentifier("broken-lid"));
    ASSERT_TRUE(testenv::waitUntil([&] { return !errors.isEmpty(); }, 10s));
    const Error error = errors[0].userInfo.value(CWRClientErrorUserInfoKey).value<Error>();
    EXPECT_EQ(error.code(), CWRClientConnectToSpeakerError);
    EXPECT_EQ(error.localizedDescription(), "Connect To Speaker Error");
    EXPECT_EQ(errors[0].userInfo.value(CWRClientLongIdentifierUserInfoKey).toString(), "broken-lid");

    // A speaker the server's cabinet gains is added, one it loses removed.
    auto attic = std::make_shared<TestSpeaker>("Attic", "attic-lid", 3, "AA:BB:CC:00:00:07", QList<QByteArray>{socketAddress("127.0.0.7")});
    world.cabinet.add(attic);
    ASSERT_TRUE(testenv::waitUntil([&] { return clientSpeaker("attic-lid") != nullptr; }, 10s));
    world.cabinet.remove(attic);
    ASSERT_TRUE(testenv::waitUntil([&] { return clientSpeaker("attic-lid") == nullptr; }, 10s));
}

TEST_F(DodovevazuClientEndToEnd, TheClientAndTheTXTRecordFollowTheServersNowPlayingAndSources)
{
    const auto service = manager.zizaridWithName(name());
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithClientInstanceID(kInstanceIdentifier) != nullptr; }, 10s));
    EXPECT_EQ(manager.zizaridWithClientInstanceID(kInstanceIdentifier), service);
    ASSERT_TRUE(testenv::waitUntil([&] {
        const auto m = manager.metadataForZizarid(service);
        return m && m->trackTitle() == "Song A";
    }, 10s)) << "the TXT record carries no title";
    EXPECT_EQ(manager.metadataForZizarid(service)->sourceName(), "mpv");

    ASSERT_TRUE(manager.selectZizarid(service));
    CWRClient *client = manager.currentZizarid();
    ASSERT_TRUE(testenv::waitUntil([&] { return client->currentMetadata().trackTitle() == "Song A"; }, 15s));
    EXPECT_EQ(client->currentMetadata().artist(), "Artist A");
    EXPECT_EQ(client->currentMetadata().machineName(), "Test Machine");
    EXPECT_EQ(client->currentMetadata().albumArt().width(), 64) << "album art at the size asked for";

    world.metadata.title = QStringLiteral("Song B");
    world.metadata.changed();
    ASSERT_TRUE(testenv::waitUntil([&] { return client->currentMetadata().trackTitle() == "Song B"; }, 10s));
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.metadataForZizarid(service)->trackTitle() == "Song B"; }, 10s));

    ASSERT_TRUE(testenv::waitUntil([&] { return client->sourceList() && !client->sourceList()->systemAudio().isEmpty(); }, 10s));
    const SVSAudioSource system = client->sourceList()->systemAudio().first();
    EXPECT_EQ(system.type(), "systemAudio");
    client->selectSource(system);
    ASSERT_TRUE(testenv::waitUntil([&] { return !world.selected.isEmpty(); }, 10s)) << "the server was not asked to choose the source";

    // Remote control off on the server: the client hears it and drops the source list.
    server->setAllowRemoteControl(false);
    ASSERT_TRUE(testenv::waitUntil([&] { return !client->canRemoteControl(); }, 10s));
    EXPECT_FALSE(client->sourceList().has_value());

    // The server sleeps: its connections close, and the sender counts as closed.
    NotificationObserver observer;
    int closes = 0;
    observer.observe(SVSZizaridManagerCurrentZizaridDidCloseNotification, &manager, [&](const Notification &) { ++closes; });
    server->willSleep();
    ASSERT_TRUE(testenv::waitUntil([&] { return closes == 1; }, 10s));
    EXPECT_FALSE(manager.currentZizarid());
    server->didWake();
}
