/*
 * Runs timers and delayed blocks on the main thread's event loop and checks when they fire, when
 * they stop and what they keep alive. The tests pump the loop themselves through
 * testenv::waitUntil, either until a condition holds or, through spin, for a fixed time to show
 * that nothing more happens. Counters captured by reference carry the results, and weak pointers
 * tell whether an object has been released.
 */
#include "foundation/DispatchQueue.h"
#include "foundation/RunLoop.h"
#include "foundation/Timer.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>

using namespace std::chrono_literals;

namespace {

struct Cabinet
{
    int ticks = 0;
    void idleTick(Timer &) { ++ticks; }
};

/// Spins the event loop for a while, letting timers fire.
void spin(std::chrono::milliseconds duration)
{
    // The condition never holds, so only the duration can end the wait.
    testenv::waitUntil([] { return false; }, duration);
}

} // namespace

TEST(Timer, RepeatsUntilInvalidatedAndRunsOnItsThread)
{
    int fired = 0;
    bool onMain = true;
    auto timer = Timer::scheduledTimer(0.01, true, [&](Timer &t) {
        onMain = onMain && QThread::currentThread() == QCoreApplication::instance()->thread();
        if (++fired == 3)
            t.invalidate();
    });
    EXPECT_TRUE(timer->repeats());
    EXPECT_TRUE(testenv::waitUntil([&] { return !timer->isValid(); }));
    // Five more periods of 10 ms pass, so a tick after invalidate() would push the count beyond 3.
    spin(50ms);
    EXPECT_EQ(fired, 3);
    EXPECT_TRUE(onMain);
}

TEST(Timer, NonRepeatingFiresOnceAndTheRunLoopThenLetsGoOfIt)
{
    int fired = 0;
    std::weak_ptr<Timer> watch = Timer::scheduledTimer(0.01, false, [&](Timer &) { ++fired; });
    // Nobody holds the handle: the run loop keeps the timer until it has fired.
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(testenv::waitUntil([&] { return watch.expired(); }));
    EXPECT_EQ(fired, 1);
}

TEST(Timer, DoesNotKeepItsTargetAliveAndStopsWhenTheTargetIsGone)
{
    auto cabinet = std::make_shared<Cabinet>();
    auto timer = Timer::scheduledTimerWithNonretainedTarget(cabinet, &Cabinet::idleTick, 0.01);
    // A count of 1 shows that the timer holds no strong reference of its own.
    EXPECT_EQ(cabinet.use_count(), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return cabinet->ticks >= 2; }));

    std::weak_ptr<Cabinet> watch = cabinet;
    cabinet.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(testenv::waitUntil([&] { return !timer->isValid(); }));

    // The block form too.
    auto target = std::make_shared<Cabinet>();
    auto blockTimer = Timer::scheduledTimerWithNonretainedTarget<Cabinet>(
        target, [](Cabinet &c, Timer &) { ++c.ticks; }, 0.01);
    EXPECT_EQ(target.use_count(), 1);
    ASSERT_TRUE(testenv::waitUntil([&] { return target->ticks >= 1; }));
    target.reset();
    EXPECT_TRUE(testenv::waitUntil([&] { return !blockTimer->isValid(); }));
}

TEST(Timer, InvalidatedFromAnotherThreadFiresNoMore)
{
    std::atomic<int> fired{0};
    auto timer = Timer::scheduledTimer(0.005, true, [&](Timer &) { ++fired; });
    ASSERT_TRUE(testenv::waitUntil([&] { return fired >= 1; }));
    DispatchQueue other("com.rizudoza.other");
    // sync() returns once the block has run, so the count is read after the invalidation. The 40
    // ms that follow span eight periods of 5 ms.
    other.sync([&] { timer->invalidate(); });
    const int atInvalidation = fired;
    spin(40ms);
    EXPECT_EQ(fired.load(), atInvalidation);
}

TEST(Timer, FireRunsTheBlockNowAndEndsANonRepeatingTimer)
{
    int fired = 0;
    // With a minute to go, only the explicit fire() can raise the count within the test.
    auto timer = Timer::scheduledTimer(60.0, false, [&](Timer &) { ++fired; });
    timer->fire();
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isValid());
    timer->fire();
    EXPECT_EQ(fired, 1);
}

TEST(RunLoop, PerformsAfterTheDelayOnTheMainThreadAndNeverWithinTheCall)
{
    bool ran = false;
    RunLoop::main().performAfterDelay(0, [&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_TRUE(testenv::waitUntil([&] { return ran; }));

    // From another thread, with a target that is gone by then and one that is not.
    auto kept = std::make_shared<Cabinet>();
    auto gone = std::make_shared<Cabinet>();
    std::weak_ptr<Cabinet> goneWatch = gone;
    DispatchQueue worker("com.rizudoza.worker");
    worker.sync([&] {
        RunLoop::main().performAfterDelay<Cabinet>(0.02, kept, [](Cabinet &c) { ++c.ticks; });
        RunLoop::main().performAfterDelay<Cabinet>(0.02, goneWatch, [](Cabinet &c) { ++c.ticks; });
    });
    // Both blocks are queued by now, since sync() has waited for the worker, so this target dies
    // between the queuing and the moment its block is due.
    gone.reset();
    EXPECT_TRUE(goneWatch.expired());
    EXPECT_TRUE(testenv::waitUntil([&] { return kept->ticks == 1; }));
}
