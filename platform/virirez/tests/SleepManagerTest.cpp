// Sleep and wake against python3-dbusmock's logind on the environment's private system bus.

#include "TestEnv.h"
#include "peers/LogindMock.h"

#include "virirez/FNSleepManager.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <memory>

using namespace std::chrono_literals;

using peers::LogindMock;

namespace {

// Plays the owner: it answers from the bool fields, which a test may change at any moment, and
// records the ID of each question. The two sleepManager overloads differ only in shouldCancel:
// with it the question is about idle sleep, without it about a forced one. By default it refuses
// forced sleep and allows idle sleep.
class RecordingDelegate : public FNSleepManagerDelegate
{
public:
    bool allowForceSleep = false;
    bool allowIdleSleep = true;
    bool cancelIdleSleep = false;
    std::vector<long> forceSleepIDs;
    std::vector<long> idleSleepIDs;
    int wakes = 0;

    bool sleepManager(FNSleepManager *, long id, bool *shouldCancel) override
    {
        idleSleepIDs.push_back(id);
        *shouldCancel = cancelIdleSleep;
        return allowIdleSleep;
    }
    bool sleepManager(FNSleepManager *, long id) override
    {
        forceSleepIDs.push_back(id);
        return allowForceSleep;
    }
    void sleepManagerDidWake(FNSleepManager *) override { ++wakes; }
};

// Brings logind up before each test body. The manager is a local of the test, so it is destroyed
// before the delegate and the mock, which are members here.
class SleepManager : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(logind.start()) << "dbusmock's logind did not come up"; }

    LogindMock logind;
    RecordingDelegate delegate;
};

} // namespace

TEST_F(SleepManager, ForcedSleepWaitsForTheOwnersAllowanceAndWakeTakesTheDelayAgain)
{
    FNSleepManager manager(&delegate);
    // The delay lock must be seen held first, or its absence later would prove nothing.
    ASSERT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay"); }, 5s));

    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(testenv::waitUntil([&] { return delegate.forceSleepIDs.size() == 1; }, 5s));
    const long id = delegate.forceSleepIDs.front();
    // A condition that is never true makes this a fixed pause, long enough for a wrong release to
    // show.
    testenv::waitUntil([] { return false; }, 300ms);
    EXPECT_TRUE(logind.holds("sleep", "delay")) << "sleep must wait while the owner says NO";

    manager.allowForceSleepWithNotificationID(id + 1);
    testenv::waitUntil([] { return false; }, 200ms);
    EXPECT_TRUE(logind.holds("sleep", "delay")) << "another notification's allowance lets nothing go";

    manager.allowForceSleepWithNotificationID(id);
    // The pauses of 300 and 200 ms plus this limit come to about 2.5 s. That is below the roughly
    // three seconds after which sleep goes ahead unanswered, so the release must come from the
    // allowance.
    EXPECT_TRUE(testenv::waitUntil([&] { return !logind.holds("sleep", "delay"); }, 2s));

    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    ASSERT_TRUE(testenv::waitUntil([&] { return delegate.wakes == 1; }, 5s));
    EXPECT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay"); }, 5s))
        << "the next sleep must wait for us again";

    // An owner that has nothing to take down lets sleep go at once.
    delegate.allowForceSleep = true;
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(testenv::waitUntil([&] { return delegate.forceSleepIDs.size() == 2; }, 5s));
    // IDs grow, so a late answer to an earlier sleep cannot match a newer one.
    EXPECT_GT(delegate.forceSleepIDs.back(), id);
    EXPECT_TRUE(testenv::waitUntil([&] { return !logind.holds("sleep", "delay"); }, 1s));
}

TEST_F(SleepManager, ForcedSleepGoesAheadWhenTheOwnerNeverAnswers)
{
    // The delegate keeps its default refusal and nobody calls allowForceSleepWithNotificationID,
    // so only the manager's own time limit can end the wait.
    FNSleepManager manager(&delegate);
    ASSERT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay"); }, 5s));

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    // The limit lies above the 4800 ms checked below, so a release that is slightly late is still
    // measured and reported with its time.
    ASSERT_TRUE(testenv::waitUntil([&] { return !logind.holds("sleep", "delay"); }, 6s))
        << "a hung owner held sleep off";
    EXPECT_EQ(delegate.forceSleepIDs.size(), 1u);
    // About three seconds: longer than a prompt owner needs, shorter than logind's own five.
    EXPECT_GE(clock.elapsed(), 2700);
    EXPECT_LT(clock.elapsed(), 4800);
}

TEST_F(SleepManager, IdleSleepIsRefusedWhileTheOwnerIsBusy)
{
    FNSleepManager manager(&delegate);
    // A short interval brings the idle question round quickly, and again soon after the answers
    // change.
    manager.setIdleCheckInterval(100ms);
    delegate.allowIdleSleep = false;
    delegate.cancelIdleSleep = true;
    ASSERT_TRUE(testenv::waitUntil([&] { return logind.holds("idle", "block"); }, 5s));
    ASSERT_FALSE(delegate.idleSleepIDs.empty());

    delegate.allowIdleSleep = true;
    delegate.cancelIdleSleep = false;
    EXPECT_TRUE(testenv::waitUntil([&] { return !logind.holds("idle", "block"); }, 5s));
    EXPECT_TRUE(logind.holds("sleep", "delay")) << "the sleep delay is a separate matter";
    // Compares neighbours from the second entry on: every ID must be greater than the one before.
    for (size_t i = 1; i < delegate.idleSleepIDs.size(); ++i)
        EXPECT_GT(delegate.idleSleepIDs[i], delegate.idleSleepIDs[i - 1]);
}

TEST_F(SleepManager, StoppingLetsGoOfEverythingAndSilencesTheDelegate)
{
    FNSleepManager manager(&delegate);
    manager.setIdleCheckInterval(100ms);
    delegate.allowIdleSleep = false;
    ASSERT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay") && logind.holds("idle", "block"); }, 5s));

    manager.stopSleepNotifications();
    EXPECT_TRUE(testenv::waitUntil([&] { return logind.inhibitors().empty(); }, 2s));
    // Counted only once the locks are gone. The 500 ms pause below spans about five idle checks,
    // so a check still running would raise the number.
    const size_t idleQuestions = delegate.idleSleepIDs.size();
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_TRUE(delegate.forceSleepIDs.empty());
    EXPECT_EQ(delegate.idleSleepIDs.size(), idleQuestions);
}

TEST_F(SleepManager, LogindThatComesLaterOrRestartsIsFollowed)
{
    // SetUp has already started logind, so it is stopped to let the manager begin without one.
    logind.stop();
    FNSleepManager manager(&delegate);
    testenv::waitUntil([] { return false; }, 300ms);
    ASSERT_TRUE(logind.start());
    EXPECT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay"); }, 5s));

    logind.stop();
    ASSERT_TRUE(logind.start());
    EXPECT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay"); }, 5s));
    // Holding the lock does not show that the signal is still heard after the restart; the forced
    // question does.
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    EXPECT_TRUE(testenv::waitUntil([&] { return delegate.forceSleepIDs.size() == 1; }, 5s));
}
