// The speaker collection on the real DNS-SD daemon of the test environment: shairport-sync
// appears as a speaker and goes again; a speaker playing through a record that vanishes stays
// until it is switched off; a TXT change published by a small publisher of our own is followed.

#include "CWTestAudioFeeder.h"
#include "TestEnv.h"
#include "dnssd/NetService.h"
#include "engine/CWRemoteSpeaker.h"
#include "peers/ShairportReceiver.h"
#include "speakers/ASDSpeakerCabinet.h"

#include <QScopeGuard>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

/// A record of our own on the daemon, with a TXT record that can change while it is out.
class Publication : private NetServiceDelegate
{
public:
    Publication(const QString &type, const QString &name, int port, const TXTRecordDictionary &txt)
        : m_service(QStringLiteral("local."), type, name, port)
    {
        m_service.setDelegate(this);
        m_service.setTXTRecordData(NetService::dataFromTXTRecordDictionary(txt));
        m_service.publishWithOptions(NetService::NoAutoRename);
    }
    ~Publication() override
    {
        m_service.setDelegate(nullptr);
        m_service.stop();
    }
    bool waitUntilPublished() { return testenv::waitUntil([this] { return m_published; }, 10s); }
    bool setTXT(const TXTRecordDictionary &txt)
    {
        return m_service.setTXTRecordData(NetService::dataFromTXTRecordDictionary(txt));
    }
    void withdraw() { m_service.stop(); }

private:
    void netServiceDidPublish(NetService *) override { m_published = true; }
    NetService m_service;
    bool m_published = false;
};

class SpeakerDiscoveryPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        cabinet = std::make_unique<ASDSpeakerCabinet>();
        ASSERT_TRUE(testenv::waitUntil([this] { return cabinet->isBrowsing(); }));
    }

    void TearDown() override
    {
        for (const auto &speaker : cabinet->allSpeakers())
            speaker->disconnect();
        testenv::waitUntil([this] { return !cabinet->hasRemovedSpeakers() && cabinet->activeSpeakers().isEmpty(); }, 20s);
    }

    std::shared_ptr<CWRemoteSpeaker> speakerNamed(const QString &name) const
    {
        for (const auto &speaker : cabinet->airplaySpeakers()) {
            if (speaker->name() == name)
                return speaker;
        }
        return nullptr;
    }

    static peers::ShairportOptions receiverOptions(const QString &name, int port)
    {
        peers::ShairportOptions options;
        options.name = name;
        options.port = port;
        options.udpPortBase = port + 10;
        return options;
    }

    static void start(peers::ShairportReceiver &receiver)
    {
        QString error;
        ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    }

    std::unique_ptr<ASDSpeakerCabinet> cabinet;
};

TEST_F(SpeakerDiscoveryPeerTest, ShairportAppearsWithinThreeSecondsAndGoesWhenItStops)
{
    const auto options = receiverOptions(QStringLiteral("ZZ Discovered"), 7510);
    peers::ShairportReceiver receiver(options);
    ASSERT_NO_FATAL_FAILURE(start(receiver));
    // From the moment its record can be resolved on the network.
    EXPECT_TRUE(testenv::waitUntil([&] { return speakerNamed(options.name) != nullptr; }, 3s))
        << receiver.log().toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerNamed(options.name) != nullptr; }, 10s));
    EXPECT_EQ(speakerNamed(options.name)->longIdentifier(), receiver.serviceName());

    receiver.stop();
    EXPECT_TRUE(testenv::waitUntil([&] { return speakerNamed(options.name) == nullptr; }, 10s));
}

TEST_F(SpeakerDiscoveryPeerTest, APlayingSpeakerOutlivesItsRecordAndLeavesWhenSwitchedOff)
{
    const auto options = receiverOptions(QStringLiteral("ZZ Zombie Host"), 7530);
    peers::ShairportReceiver receiver(options);
    ASSERT_NO_FATAL_FAILURE(start(receiver));
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerNamed(options.name) != nullptr; }, 10s));

    // A second record for the same receiver, which we can take away while the receiver plays on.
    auto record = std::make_unique<Publication>(QStringLiteral("_raop._tcp."), QStringLiteral("0A0B0C0D0E0F@ZZ Zombie"),
                                                options.port, speakerNamed(options.name)->txtRecord());
    ASSERT_TRUE(record->waitUntilPublished());
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerNamed("ZZ Zombie") != nullptr; }, 10s));
    const auto speaker = speakerNamed("ZZ Zombie");
    // Playing needs audio.
    CWTestSilenceSource silence;
    ASSERT_TRUE(silence.isValid());
    const auto switchOff = qScopeGuard([&] {
        speaker->disconnect();
        testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateIdle; }, 20s);
    });
    speaker->connect();
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateConnected; }, 20s))
        << receiver.log().toStdString();

    record->withdraw();
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->isBonjourZombie(); }, 10s));
    EXPECT_EQ(speakerNamed("ZZ Zombie"), speaker);
    EXPECT_EQ(speaker->state(), CWSpeakerStateConnected);

    speaker->disconnect();
    EXPECT_TRUE(testenv::waitUntil([&] { return speakerNamed("ZZ Zombie") == nullptr; }, 20s));
    EXPECT_EQ(speaker->state(), CWSpeakerStateIdle);
    EXPECT_NE(speakerNamed(options.name), nullptr) << "the receiver's own record is still out";
}

TEST_F(SpeakerDiscoveryPeerTest, FollowsAChangeOfTheTXTRecord)
{
    // A HomePod-like device that publishes both records; it turns restricted and back.
    TXTRecordDictionary raopTXT{{"pk", "5a5a545854"}, {"am", "AudioAccessory5,1"}, {"tp", "UDP"}, {"et", "0,1"},
                                {"cn", "0,1"}};
    TXTRecordDictionary airplayTXT{{"pk", "5a5a545854"}, {"am", "AudioAccessory5,1"}, {"act", "0"},
                                   {"deviceid", "1A:2B:3C:4D:5E:6F"}};
    Publication raop(QStringLiteral("_raop._tcp."), QStringLiteral("1A2B3C4D5E6F@ZZ Changing"), 7599, raopTXT);
    Publication airplay(QStringLiteral("_airplay._tcp."), QStringLiteral("ZZ Changing"), 7598, airplayTXT);
    ASSERT_TRUE(raop.waitUntilPublished());
    ASSERT_TRUE(airplay.waitUntilPublished());
    const auto present = [&] {
        const auto speaker = speakerNamed("ZZ Changing");
        return speaker && speaker->netServices().size() == 2;
    };
    ASSERT_TRUE(testenv::waitUntil(present, 10s));

    airplayTXT["act"] = "2";
    ASSERT_TRUE(airplay.setTXT(airplayTXT));
    EXPECT_TRUE(testenv::waitUntil([&] { return speakerNamed("ZZ Changing") == nullptr; }, 10s));

    // Back as it was, with the change counter a device moves with every change.
    airplayTXT["act"] = "0";
    airplayTXT["seed"] = "2";
    ASSERT_TRUE(airplay.setTXT(airplayTXT));
    EXPECT_TRUE(testenv::waitUntil(present, 10s));
}

} // namespace
