#include "shell/CWRecoveryPacketsStatisticsStorage.h"
#include "shell/CWRoundtripStatisticsStorage.h"
#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsCounter.h"
#include "shell/CWStatisticsManager.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// A clock the test moves by hand.
double gFakeNow = 0.0;
double fakeClock() { return gFakeNow; }

class FakeClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        gFakeNow = 100.0;
        CWRoundtripStatisticsStorage::setClock(&fakeClock);
    }
    void TearDown() override { CWRoundtripStatisticsStorage::setClock(nullptr); }
};

struct CounterCase
{
    const char *name;
    std::vector<double> values;
    std::uint32_t count;
    double min, max, average, deviation;
};

} // namespace

TEST(CWStatisticsCounter, Table)
{
    const double inf = INFINITY;
    const std::vector<CounterCase> cases = {
        {"one value", {0.25}, 1, 0.25, 0.25, 0.25, 0.0},
        {"two values", {1.0, 3.0}, 2, 1.0, 3.0, 2.0, 1.0},
        {"population deviation", {2, 4, 4, 4, 5, 5, 7, 9}, 8, 2, 9, 5, 2},
        // Equal values whose textbook variance comes out a hair below zero: never NaN.
        {"equal values", std::vector<double>(1000, 0.1), 1000, 0.1, 0.1, 0.1, 0.0},
        {"negative and positive", {-1.0, 1.0}, 2, -1.0, 1.0, 0.0, 1.0},
    };
    for (const CounterCase &c : cases) {
        SCOPED_TRACE(c.name);
        CWStatisticsCounter counter;
        for (double v : c.values)
            counter.addValue(v);
        EXPECT_EQ(counter.count(), c.count);
        EXPECT_DOUBLE_EQ(counter.min(), c.min);
        EXPECT_DOUBLE_EQ(counter.max(), c.max);
        EXPECT_NEAR(counter.average(), c.average, 1e-12);
        EXPECT_FALSE(std::isnan(counter.standardDeviation()));
        EXPECT_NEAR(counter.standardDeviation(), c.deviation, 1e-9);
    }
    CWStatisticsCounter empty;
    EXPECT_EQ(empty.count(), 0u);
    EXPECT_EQ(empty.min(), inf);
    EXPECT_EQ(empty.max(), -inf);
    EXPECT_TRUE(std::isnan(empty.average()));
    EXPECT_TRUE(std::isnan(empty.standardDeviation()));
}

TEST(CWStatisticsCounter, EqualValuesThatCancelBadlyNeverGoNaN)
{
    // Values for which sumsq - sum*sum/n rounds below zero.
    CWStatisticsCounter counter;
    for (int i = 0; i < 3; ++i)
        counter.addValue(0.1 + 0.2);
    EXPECT_EQ(counter.standardDeviation(), 0.0);
}

TEST_F(FakeClock, RoundTripSequences)
{
    struct Step { std::uint32_t event; double at; };
    struct Case { const char *name; std::vector<Step> steps; std::uint32_t count; double min, max; };
    const std::vector<Case> cases = {
        {"request then reply", {{0, 100.0}, {1, 100.5}}, 1, 0.5, 0.5},
        {"0, 0, 1 measures from the second request", {{0, 100.0}, {0, 101.0}, {1, 101.25}}, 1, 0.25, 0.25},
        {"reply without request is not counted", {{1, 100.0}, {1, 101.0}}, 0, INFINITY, -INFINITY},
        {"second reply is not counted", {{0, 100.0}, {1, 100.5}, {1, 102.0}}, 1, 0.5, 0.5},
        {"event 3 chains measurements", {{3, 100.0}, {3, 100.5}, {3, 101.5}}, 2, 0.5, 1.0},
        {"events 2 and others are ignored", {{0, 100.0}, {2, 100.1}, {7, 100.2}, {1, 100.4}}, 1, 0.4, 0.4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CWRoundtripStatisticsStorage storage;
        for (const Step &s : c.steps) {
            gFakeNow = s.at;
            storage.postEvent(s.event);
        }
        const CWStatisticsCounter counter = storage.counter();
        EXPECT_EQ(counter.count(), c.count);
        if (c.count == 0) {
            EXPECT_EQ(counter.min(), c.min);
            EXPECT_EQ(counter.max(), c.max);
        } else {
            EXPECT_NEAR(counter.min(), c.min, 1e-9);
            EXPECT_NEAR(counter.max(), c.max, 1e-9);
        }
    }
}

TEST_F(FakeClock, Descriptions)
{
    CWRoundtripStatisticsStorage empty;
    EXPECT_EQ(empty.viewableDescription(), "0 packets, min/avg/max/stddev inf/nan/-inf/nan");

    CWRoundtripStatisticsStorage roundTrips;
    for (double rtt : {0.5, 1.5}) {
        roundTrips.postEvent(0);
        gFakeNow += rtt;
        roundTrips.postEvent(1);
    }
    EXPECT_EQ(roundTrips.viewableDescription(),
              "2 packets, min/avg/max/stddev 0.500000/1.000000/1.500000/0.500000");
    roundTrips.reset();
    EXPECT_EQ(roundTrips.viewableDescription(), empty.viewableDescription());

    CWRecoveryPacketsStatisticsStorage audio;
    EXPECT_EQ(audio.viewableDescription(), "0 sent, 0 attempted recovery, 0.0%");
    for (int i = 0; i < 200; ++i)
        audio.postEvent(2);
    for (int i = 0; i < 3; ++i)
        audio.postEvent(3);
    audio.postEvent(0);
    audio.postEvent(1);
    EXPECT_EQ(audio.viewableDescription(), "200 sent, 3 attempted recovery, 1.5%");
    // Resend requests dropped over a receiver's budget show only once there are any.
    audio.postEvent(4);
    audio.postEvent(4);
    EXPECT_EQ(audio.refusedCount(), 2u);
    EXPECT_EQ(audio.viewableDescription(), "200 sent, 3 attempted recovery, 1.5%, 2 refused");
    audio.reset();
    EXPECT_EQ(audio.viewableDescription(), "0 sent, 0 attempted recovery, 0.0%");
}

TEST(CWStatisticsCollector, KeysAndStorages)
{
    const auto collector = CWStatisticsCollector::collector();
    const auto map = collector->statisticsDictionary();
    EXPECT_EQ(map.keys(), QStringList({"Audio", "Audio recovery timing", "RTSP", "Timing"}));
    EXPECT_NE(dynamic_cast<CWRecoveryPacketsStatisticsStorage *>(map.value("Audio").get()), nullptr);
    for (const char *key : {"RTSP", "Timing", "Audio recovery timing"})
        EXPECT_NE(dynamic_cast<CWRoundtripStatisticsStorage *>(map.value(key).get()), nullptr) << key;

    // A key spelled out (not the constant) reaches the same storage; an unknown key is ignored.
    collector->postEvent(2, QString::fromUtf8("Au") + QString::fromUtf8("dio"));
    collector->postEvent(2, "No such key");
    auto *audio = static_cast<CWRecoveryPacketsStatisticsStorage *>(map.value("Audio").get());
    EXPECT_EQ(audio->sentCount(), 1u);
    collector->reset();
    EXPECT_EQ(audio->sentCount(), 0u);
    EXPECT_EQ(collector->storageForKey("Audio").get(), audio) << "a reset keeps the storage objects";
}

class StatisticsManagerTest : public ::testing::Test
{
protected:
    CWStatisticsManager manager;
    int speaker = 0, otherSpeaker = 0, rtsp = 0, rtp = 0;

    std::uint64_t sent(const void *s)
    {
        auto collector = manager.collectorForSpeaker(s);
        if (!collector)
            return ~0ull;
        return static_cast<CWRecoveryPacketsStatisticsStorage *>(collector->storageForKey(kCWStatisticsAudioKey).get())
            ->sentCount();
    }
};

TEST_F(StatisticsManagerTest, RoutesEventsThroughObjectsAndSpeakers)
{
    manager.registerSpeaker(&speaker);
    manager.registerSpeaker(&otherSpeaker);
    manager.registerObject(&rtp, &speaker);
    manager.postEvent(2, kCWStatisticsAudioKey, &rtp);     // registered object
    manager.postEvent(2, kCWStatisticsAudioKey, &speaker); // the speaker itself
    manager.postEvent(2, kCWStatisticsAudioKey, &rtsp);    // unknown: dropped
    EXPECT_EQ(sent(&speaker), 2u);
    EXPECT_EQ(sent(&otherSpeaker), 0u);

    // Addresses compare by value: a copy of the registered address reaches the collector.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(6001);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    manager.registerObject(CWStatisticsObject::address(&address, sizeof(address)), &otherSpeaker);
    sockaddr_in copy = address;
    manager.postEvent(3, kCWStatisticsAudioKey, CWStatisticsObject::address(&copy, sizeof(copy)));
    auto *audio = static_cast<CWRecoveryPacketsStatisticsStorage *>(
        manager.collectorForSpeaker(&otherSpeaker)->storageForKey(kCWStatisticsAudioKey).get());
    EXPECT_EQ(audio->receivedCount(), 1u);
    EXPECT_EQ(CWStatisticsObject::address(&copy, sizeof(copy)).description(), "127.0.0.1:6001");

    manager.deregisterObject(&rtp, &speaker);
    manager.postEvent(2, kCWStatisticsAudioKey, &rtp);
    EXPECT_EQ(sent(&speaker), 2u);

    manager.resetSpeaker(&speaker);
    EXPECT_EQ(sent(&speaker), 0u);
}

TEST_F(StatisticsManagerTest, DeregisteringASpeakerDropsItsObjectsLateEvents)
{
    manager.registerSpeaker(&speaker);
    manager.registerObject(&rtsp, &speaker);
    manager.registerObject(&rtp, &speaker);
    const auto oldCollector = manager.collectorForSpeaker(&speaker);
    manager.deregisterSpeaker(&speaker);
    EXPECT_EQ(manager.collectorForSpeaker(&speaker), nullptr);
    manager.postEvent(2, kCWStatisticsAudioKey, &rtp);
    manager.postEvent(0, kCWStatisticsRTSPKey, &rtsp);
    EXPECT_EQ(static_cast<CWRecoveryPacketsStatisticsStorage *>(oldCollector->storageForKey("Audio").get())->sentCount(), 0u);

    // A speaker made again at the same address starts with nothing registered.
    manager.registerSpeaker(&speaker);
    manager.postEvent(2, kCWStatisticsAudioKey, &rtp);
    EXPECT_EQ(sent(&speaker), 0u);
    // Objects cannot join a speaker that is not registered.
    manager.registerObject(&rtp, &otherSpeaker);
    manager.postEvent(2, kCWStatisticsAudioKey, &rtp);
    EXPECT_EQ(sent(&otherSpeaker), ~0ull);
}

TEST_F(StatisticsManagerTest, ThreeProducersLoseNoCount)
{
    // The RTP sending queue posts 2, the control listener 3 under "Audio" and "Audio recovery
    // timing", a command thread 0 and 1 under "RTSP" and also 3 under "Audio recovery timing"
    // (a second producer of one round-trip storage), while the main thread registers and
    // deregisters other speakers and reads the descriptions.
    constexpr int kEvents = 200000;
    int control = 0;
    manager.registerSpeaker(&speaker);
    manager.registerObject(&rtp, &speaker);
    manager.registerObject(&rtsp, &speaker);
    manager.registerObject(&control, &speaker);

    std::atomic<int> running{3};
    std::vector<std::thread> producers;
    producers.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i)
            manager.postEvent(2, kCWStatisticsAudioKey, &rtp);
        --running;
    });
    producers.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i) {
            manager.postEvent(3, kCWStatisticsAudioKey, &control);
            manager.postEvent(3, kCWStatisticsAudioRecoveryTimingKey, &control);
        }
        --running;
    });
    producers.emplace_back([&] {
        for (int i = 0; i < kEvents; ++i) {
            manager.postEvent(0, kCWStatisticsRTSPKey, &rtsp);
            manager.postEvent(1, kCWStatisticsRTSPKey, &rtsp);
            manager.postEvent(3, kCWStatisticsAudioRecoveryTimingKey, &rtsp);
        }
        --running;
    });
    std::vector<int> others(8);
    int rounds = 0;
    while (running.load() > 0) {
        int &other = others[rounds++ % others.size()];
        manager.registerSpeaker(&other);
        manager.registerObject(&other + 1, &other);
        const auto collector = manager.collectorForSpeaker(&speaker);
        for (const auto &storage : collector->statisticsDictionary())
            EXPECT_FALSE(storage->viewableDescription().isEmpty());
        manager.deregisterSpeaker(&other);
    }
    for (auto &t : producers)
        t.join();

    const auto collector = manager.collectorForSpeaker(&speaker);
    auto *audio = static_cast<CWRecoveryPacketsStatisticsStorage *>(collector->storageForKey(kCWStatisticsAudioKey).get());
    auto *rtspStorage = static_cast<CWRoundtripStatisticsStorage *>(collector->storageForKey(kCWStatisticsRTSPKey).get());
    auto *recovery = static_cast<CWRoundtripStatisticsStorage *>(
        collector->storageForKey(kCWStatisticsAudioRecoveryTimingKey).get());
    EXPECT_EQ(audio->sentCount(), std::uint64_t(kEvents));
    EXPECT_EQ(audio->receivedCount(), std::uint64_t(kEvents));
    EXPECT_EQ(rtspStorage->counter().count(), std::uint32_t(kEvents));
    // Every event 3 but the very first finds a measurement outstanding.
    EXPECT_EQ(recovery->counter().count(), std::uint32_t(2 * kEvents - 1));
    EXPECT_FALSE(std::isnan(rtspStorage->counter().standardDeviation()));
    EXPECT_GT(rounds, 0);
}

namespace {

/// Registers a speaker and its connection with the shared manager, then exits: the speaker goes
/// after the manager would have been destroyed, and the process ends with 0 only if the manager
/// still counted its events and took it out.
[[noreturn]] void exitWhileASpeakerIsStillToGo()
{
    // Made before the manager is first used, so destroyed after it would be.
    static struct LastSpeaker
    {
        int speaker = 0;
        int rtp = 0;
        ~LastSpeaker()
        {
            CWStatisticsManager &manager = CWStatisticsManager::sharedManager();
            manager.postEvent(2, kCWStatisticsAudioKey, &rtp);
            const auto collector = manager.collectorForSpeaker(&speaker);
            const bool counted = collector && static_cast<CWRecoveryPacketsStatisticsStorage *>(
                                                  collector->storageForKey(kCWStatisticsAudioKey).get())
                                                      ->sentCount() == 2u;
            manager.deregisterObject(&rtp, &speaker);
            manager.deregisterSpeaker(&speaker);
            std::_Exit(counted && !manager.collectorForSpeaker(&speaker) ? 0 : 3);
        }
    } last;
    CWStatisticsManager &manager = CWStatisticsManager::sharedManager();
    manager.registerSpeaker(&last.speaker);
    manager.registerObject(&last.rtp, &last.speaker);
    manager.postEvent(2, kCWStatisticsAudioKey, &last.rtp);
    std::exit(0);
}

} // namespace

// The last reference to a speaker can go on one of the speaker's own threads while the process
// exits, after its static objects are gone; the speaker then takes its connections out of the
// shared manager, which must still be whole.
TEST(CWStatisticsManagerShared, IsStillWholeWhenASpeakerGoesAsTheProcessExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWhileASpeakerIsStillToGo(), ::testing::ExitedWithCode(0), "");
}
