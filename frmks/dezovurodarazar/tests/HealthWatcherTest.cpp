// The session's health watchers on a clock the test moves: how long a silent stream stays
// healthy, unhappy and dead, when the next check is due, and that the delegate hears each change
// once. A packet from another thread brings an unhappy stream back through one check on the main
// thread.
#include "TestEnv.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSConnectionHealthWatcher.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct RecordingDelegate : SVSConnectionHealthWatcherDelegate
{
    std::vector<int> changes;
    void healthWatcherHealthDidChange(SVSConnectionHealthWatcher &watcher) override { changes.push_back(watcher.health()); }
};

struct WatcherCase
{
    const char *name;
    double unhappy;
    double death;
    double silence;      // seconds since the last packet at the check
    int health;          // what the check finds
    double nextCheck;    // seconds until the check it schedules
};

// The session's two watchers: general (5 s, 15 s) and audio (1 s, 10 s).
const WatcherCase kCases[] = {
    {"general, just noted", SVSConnection::kGeneralUnhappyInterval, SVSConnection::kGeneralDeathInterval, 0.0, 0, 5.0},
    {"general, 4.5 s quiet", SVSConnection::kGeneralUnhappyInterval, SVSConnection::kGeneralDeathInterval, 4.5, 0, 0.5},
    {"general, 5 s quiet", SVSConnection::kGeneralUnhappyInterval, SVSConnection::kGeneralDeathInterval, 5.0, 1, 10.0},
    {"general, 14 s quiet", SVSConnection::kGeneralUnhappyInterval, SVSConnection::kGeneralDeathInterval, 14.0, 1, 1.0},
    {"general, 15 s quiet", SVSConnection::kGeneralUnhappyInterval, SVSConnection::kGeneralDeathInterval, 15.0, 2, 1.0},
    {"general, 60 s quiet", SVSConnection::kGeneralUnhappyInterval, SVSConnection::kGeneralDeathInterval, 60.0, 2, 1.0},
    {"audio, 0.25 s quiet", SVSConnection::kAudioUnhappyInterval, SVSConnection::kAudioDeathInterval, 0.25, 0, 0.75},
    {"audio, 1 s quiet", SVSConnection::kAudioUnhappyInterval, SVSConnection::kAudioDeathInterval, 1.0, 1, 9.0},
    {"audio, 9.5 s quiet", SVSConnection::kAudioUnhappyInterval, SVSConnection::kAudioDeathInterval, 9.5, 1, 0.5},
    {"audio, 10 s quiet", SVSConnection::kAudioUnhappyInterval, SVSConnection::kAudioDeathInterval, 10.0, 2, 1.0},
};

} // namespace

TEST(HealthWatcher, SilenceGivesHealthAndNextCheck)
{
    for (const WatcherCase &c : kCases) {
        SCOPED_TRACE(c.name);
        double now = 1000.0;
        RecordingDelegate delegate;
        const auto watcher = SVSConnectionHealthWatcher::healthWatcherWithDelegate(&delegate, c.unhappy, c.death,
                                                                                   [&now] { return now; });
        watcher->run();
        now += c.silence;
        watcher->_checkHealth();
        EXPECT_EQ(watcher->health(), c.health);
        EXPECT_DOUBLE_EQ(watcher->scheduledCheckInterval(), c.nextCheck);
        // The delegate hears of a change only.
        EXPECT_EQ(delegate.changes, c.health == 0 ? std::vector<int>{} : std::vector<int>{c.health});
    }
}

TEST(HealthWatcher, EachChangeIsToldOnce)
{
    double now = 50.0;
    RecordingDelegate delegate;
    const auto watcher = SVSConnectionHealthWatcher::healthWatcherWithDelegate(&delegate, 1.0, 10.0, [&now] { return now; });
    watcher->run();
    for (const double step : {0.5, 0.6, 3.0, 7.0, 1.0}) { // quiet for 0.5, 1.1, 4.1, 11.1, 12.1 s
        now += step;
        watcher->_checkHealth();
    }
    EXPECT_EQ(delegate.changes, (std::vector<int>{1, 2}));
}

TEST(HealthWatcher, PacketFromAnotherThreadRecoversAtOnce)
{
    // Unhappy with the next scheduled check far away: only the packet's own check can recover it.
    double now = 50.0;
    RecordingDelegate delegate;
    const auto watcher = SVSConnectionHealthWatcher::healthWatcherWithDelegate(&delegate, 1.0, 600.0, [&now] { return now; });
    watcher->run();
    now += 1.5;
    watcher->_checkHealth();
    ASSERT_EQ(watcher->health(), SVSConnectionHealthWatcher::Unhappy);

    std::thread([&] { watcher->notePacketRecevied(); }).join();
    EXPECT_TRUE(testenv::waitUntil([&] { return watcher->health() == SVSConnectionHealthWatcher::Healthy; }));
    EXPECT_EQ(delegate.changes, (std::vector<int>{1, 0}));
    EXPECT_DOUBLE_EQ(watcher->scheduledCheckInterval(), 1.0);
}

TEST(HealthWatcher, StoppedWatcherTellsNothing)
{
    double now = 0.0;
    RecordingDelegate delegate;
    const auto watcher = SVSConnectionHealthWatcher::healthWatcherWithDelegate(&delegate, 1.0, 10.0, [&now] { return now; });
    watcher->run();
    watcher->stop();
    EXPECT_LT(watcher->scheduledCheckInterval(), 0.0);
    now += 20.0;
    watcher->_checkHealth();
    EXPECT_TRUE(delegate.changes.empty());
}
