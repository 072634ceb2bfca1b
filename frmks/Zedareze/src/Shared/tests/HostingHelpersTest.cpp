// Queue affinity by label, the rounding helpers, coalesced delayed actions and the window
// notification names.

#include "Shared/KSAUDelayedPerform.h"
#include "Shared/KSAUGeometry.h"
#include "Shared/KSAUQueueAffinity.h"
#include "Shared/KSAUWindowNotifications.h"

#include "TestEnv.h"

#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;

// Checks four unrelated groups of shared helpers. The queue tests enter a queue with sync and ask
// from inside it which queues count as current. The rounding tests run one table through both
// functions. The delayed-action tests hand over requests and read the counters only after
// testenv::waitUntil has let time pass, and the last test compares constants alone.
TEST(QueueAffinityTest, SyncIfNeededOnTheQueueRunsAtOnceWithoutDeadlock)
{
    DispatchQueue queue(QStringLiteral("com.rizudoza.zedareze.registration"));
    EXPECT_FALSE(isDispatchedOnCurrentQueue(queue));
    const int outer = syncIfNeeded(queue, [&] {
        EXPECT_TRUE(isDispatchedOnCurrentQueue(queue));
        // Nested: would wait for itself if it went through the queue.
        return syncIfNeeded(queue, [] { return 41; }) + 1;
    });
    EXPECT_EQ(outer, 42);
}

TEST(QueueAffinityTest, ACallerCountsAsOnAQueueByItsLabel)
{
    DispatchQueue first(QStringLiteral("shared.label"));
    DispatchQueue twin(QStringLiteral("shared.label"));
    DispatchQueue other(QStringLiteral("other.label"));
    DispatchQueue unnamed{QString()};
    // Each flag starts as the opposite of the expected answer, so a block that never ran fails the
    // test.
    bool onTwin = false, onOther = true, onUnnamed = true;
    first.sync([&] {
        onTwin = isDispatchedOnCurrentQueue(twin);
        onOther = isDispatchedOnCurrentQueue(other);
    });
    // A queue with a null label does not count as current even from inside its own block.
    unnamed.sync([&] { onUnnamed = isDispatchedOnCurrentQueue(unnamed); });
    EXPECT_TRUE(onTwin);
    EXPECT_FALSE(onOther);
    EXPECT_FALSE(onUnnamed);
}

TEST(QueueAffinityTest, AsyncIfNeededRunsInlineOnTheQueueAndQueuesOtherwise)
{
    DispatchQueue queue(QStringLiteral("affinity.async"));
    std::atomic<bool> ranInline{false};
    queue.sync([&] {
        bool ran = false;
        asyncIfNeeded(queue, [&] { ran = true; });
        // Read before this block ends, so true means the action ran inside the call and was not
        // left waiting behind the block.
        ranInline = ran;
    });
    EXPECT_TRUE(ranInline);

    std::atomic<bool> ranOnQueue{false};
    asyncIfNeeded(queue, [&] { ranOnQueue = isDispatchedOnCurrentQueue(queue); });
    // The empty sync waits its turn behind the queued action, so the flag is set before it is
    // read.
    queue.sync([] {});
    EXPECT_TRUE(ranOnQueue);
}

TEST(GeometryTest, RoundingTables)
{
    struct Case {
        double value, toPoints, toEven;
    };
    // Points round halves away from zero: 2.5 gives 3, -2.5 gives -3. For toEven, an even whole
    // part leaves the value alone, fraction included (2.5 stays 2.5), a positive odd one goes up
    // to the next even number (3.2 gives 4), and -3 gives 0, not -2.
    const Case cases[] = {
        {3.0, 3.0, 4.0},   {4.0, 4.0, 4.0},  {-3.0, -3.0, 0.0}, {-2.5, -3.0, -2.5},
        {2.5, 3.0, 2.5},   {3.2, 3.0, 4.0},  {0.0, 0.0, 0.0},   {5.0, 5.0, 6.0},
        {101.0, 101.0, 102.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(roundedToPoints(c.value), c.toPoints);
        EXPECT_EQ(roundedToEven(c.value), c.toEven);
    }
    EXPECT_EQ(roundedToEven(std::numeric_limits<double>::quiet_NaN()), 0.0);
    EXPECT_EQ(roundedToEven(QSizeF(3, 4)), QSizeF(4, 4));
    EXPECT_EQ(roundedToPoints(QPointF(-2.5, 1.4)), QPointF(-3, 1));
    EXPECT_EQ(adding(QPointF(1, 2), QPointF(3, -5)), QPointF(4, -3));
    EXPECT_EQ(adding(QSizeF(1, 2), QSizeF(3, 5)), QSizeF(4, 7));
}

TEST(DelayedPerformTest, ALaterRequestReplacesTheWaitingOne)
{
    QObject owner;
    int first = 0, second = 0, other = 0;
    performInAllModes(&owner, QStringLiteral("layout"), [&] { ++first; }, 0.05);
    performInAllModes(&owner, QStringLiteral("layout"), [&] { ++second; }, 0.05);
    performInAllModes(&owner, QStringLiteral("redraw"), [&] { ++other; }, 0.0);
    ASSERT_TRUE(testenv::waitUntil([&] { return second == 1 && other == 1; }, 10s));
    // The condition is never true, so this just spends 200 ms, well past the 50 ms delay, in which
    // a replaced action that was merely late would still show.
    testenv::waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(other, 1);
}

TEST(DelayedPerformTest, NothingRunsOnceTheObjectIsGone)
{
    int ran = 0;
    {
        QObject owner;
        performInAllModes(&owner, QStringLiteral("layout"), [&] { ++ran; }, 0.0);
    }
    // Requested after the dropped action with the same zero delay: once the witness has run, a
    // count of 0 means dropped and not just still waiting.
    auto witness = std::make_unique<QObject>();
    bool witnessed = false;
    performInAllModes(witness.get(), QStringLiteral("after"), [&] { witnessed = true; }, 0.0);
    ASSERT_TRUE(testenv::waitUntil([&] { return witnessed; }, 10s));
    EXPECT_EQ(ran, 0);
}

TEST(WindowNotificationsTest, NamesAsTheWindowsPostThem)
{
    EXPECT_EQ(windowWillOrderOffScreen, QStringLiteral("NSWindowWillOrderOffScreenNotification"));
    EXPECT_EQ(windowDidOrderOffScreenAndFinishAnimating,
              QStringLiteral("NSWindowDidOrderOffScreenAndFinishAnimatingNotification"));
    EXPECT_EQ(windowDidOrderOnScreenAndFinishAnimating,
              QStringLiteral("NSWindowDidOrderOnScreenAndFinishAnimatingNotification"));
}
