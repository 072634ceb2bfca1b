// Hiding and unhiding an AirPlay receiver in the whole cabinet, on the test environment's DNS-SD
// daemon with shairport-sync as the receiver: a hidden receiver's records are kept aside, and
// unhiding builds the speaker from them, which then plays.

#include "CWTestAudioFeeder.h"
#include "TestEnv.h"
#include "engine/CWRemoteSpeaker.h"
#include "foundation/UserDefaults.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWPreferences.h"
#include "speakers/CWSpeakerCabinet.h"

#include <QUuid>

#include <gtest/gtest.h>

#include <optional>

using namespace std::chrono_literals;

namespace {

class SpeakerHidingPeerTest : public ::testing::Test
{
protected:
    void SetUp() override { testenv::require("ZZ_TESTENV_RUN"); }

    void TearDown() override
    {
        if (!cabinet)
            return;
        for (const auto &speaker : cabinet->allSpeakers())
            speaker->disconnect();
        testenv::waitUntil([this] { return cabinet->activeSpeakers().isEmpty(); }, 20s);
        silence.reset(); // once nothing plays any more
    }

    /// A cabinet over the test's own preferences and the environment's DNS-SD daemon, as the
    /// application starts one.
    void makeCabinet()
    {
        cabinet.reset();
        CWSpeakerCabinet::Environment environment;
        environment.preferences = &prefs;
        cabinet = CWSpeakerCabinet::cabinetWithPlistRepresentation({}, nullptr, environment);
        cabinet->addInitialSpeakers();
        ASSERT_TRUE(testenv::waitUntil([this] { return cabinet->isBrowsing(); }));
    }

    std::shared_ptr<CWRemoteSpeaker> speakerNamed(const QString &name) const
    {
        for (const auto &speaker : cabinet->airplaySpeakers()) {
            if (speaker->name() == name)
                return speaker;
        }
        return nullptr;
    }

    /// shairport-sync under `name`, its UDP ports from `port` + 10 on.
    static std::unique_ptr<peers::ShairportReceiver> startedReceiver(const QString &name, int port)
    {
        peers::ShairportOptions options;
        options.name = name;
        options.port = port;
        options.udpPortBase = port + 10;
        auto receiver = std::make_unique<peers::ShairportReceiver>(options);
        QString error;
        EXPECT_TRUE(receiver->start(&error)) << error.toStdString();
        return receiver;
    }

    std::optional<QVariantMap> hiddenEntryFor(const QString &identifier) const
    {
        for (const QVariant &entry : cabinet->hiddenSpeakerEntries())
            if (entry.toMap().value(CWHiddenSpeakerLongIdentifierKey) == identifier)
                return entry.toMap();
        return std::nullopt;
    }

    QString suite = QStringLiteral("zz.hiding.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    std::shared_ptr<CWSpeakerCabinet> cabinet;
    /// What a speaker that is switched on plays.
    std::optional<CWTestSilenceSource> silence;
};

} // namespace

TEST_F(SpeakerHidingPeerTest, AHiddenReceiverUnhiddenFromItsKeptRecordsAppearsAndPlays)
{
    const QString name = QStringLiteral("ZZ Hidden");
    const auto receiver = startedReceiver(name, 7550);
    ASSERT_TRUE(receiver->isRunning());
    ASSERT_NO_FATAL_FAILURE(makeCabinet());
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerNamed(name) != nullptr; }, 10s));
    const QString identifier = speakerNamed(name)->longIdentifier();

    // Hidden in this run, and hidden already when the cabinet starts (the application's next
    // run): either way only the kept records can bring it back, since the receiver's records do
    // not change and nothing is found anew.
    for (const bool inAnEarlierRun : {false, true}) {
        SCOPED_TRACE(inAnEarlierRun ? "hidden in an earlier run" : "hidden in this run");
        const auto speaker = speakerNamed(name);
        ASSERT_TRUE(speaker);
        cabinet->hideSpeaker(speaker);
        EXPECT_EQ(speakerNamed(name), nullptr);
        ASSERT_TRUE(hiddenEntryFor(identifier));
        if (inAnEarlierRun) {
            ASSERT_NO_FATAL_FAILURE(makeCabinet());
            ASSERT_TRUE(testenv::waitUntil([&] { return !cabinet->hiddenServices().isEmpty(); }, 10s))
                << "its records were never kept aside";
        }
        testenv::waitUntil([] { return false; }, 1s); // it would show up by now
        EXPECT_EQ(speakerNamed(name), nullptr) << "a hidden speaker stays out of the list";

        cabinet->unhideSpeaker(*hiddenEntryFor(identifier));
        EXPECT_FALSE(hiddenEntryFor(identifier)) << "still in the hidden list";
        const auto back = speakerNamed(name);
        ASSERT_TRUE(back) << "not built from its kept records";
        EXPECT_EQ(back->longIdentifier(), identifier);
        EXPECT_TRUE(cabinet->hiddenServices().isEmpty()) << "the kept records stay kept";
    }

    // And it plays: silence, as far as the receiver writing what it was sent.
    const auto speaker = speakerNamed(name);
    silence.emplace();
    ASSERT_TRUE(silence->isValid());
    speaker->connect();
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateConnected; }, 20s))
        << receiver->log().toStdString();
    EXPECT_TRUE(testenv::waitUntil([&] { return receiver->audio().size() > 44100 * 4; }, 10s))
        << "the receiver played nothing\n" << receiver->log().right(3000).toStdString();
}

TEST_F(SpeakerHidingPeerTest, AReceiverThatLeftWhileHiddenIsNotBroughtBackUntilItReturns)
{
    const QString name = QStringLiteral("ZZ Hidden Gone");
    auto receiver = startedReceiver(name, 7580);
    ASSERT_TRUE(receiver->isRunning());
    ASSERT_NO_FATAL_FAILURE(makeCabinet());
    ASSERT_TRUE(testenv::waitUntil([&] { return speakerNamed(name) != nullptr; }, 10s));
    const QString identifier = speakerNamed(name)->longIdentifier();
    cabinet->hideSpeaker(speakerNamed(name));
    ASSERT_FALSE(cabinet->hiddenServices().isEmpty());

    // Its records are withdrawn while it is hidden: the kept ones describe nothing any more.
    receiver->stop();
    EXPECT_TRUE(testenv::waitUntil([&] { return cabinet->hiddenServices().isEmpty(); }, 10s))
        << "the records of a receiver that left are still kept";
    cabinet->unhideSpeaker(*hiddenEntryFor(identifier));
    EXPECT_FALSE(hiddenEntryFor(identifier));
    EXPECT_EQ(speakerNamed(name), nullptr) << "a speaker was built for a receiver that is gone";

    // Back on the network: found as any receiver is.
    receiver = startedReceiver(name, 7580);
    EXPECT_TRUE(testenv::waitUntil([&] { return speakerNamed(name) != nullptr; }, 10s));
}
