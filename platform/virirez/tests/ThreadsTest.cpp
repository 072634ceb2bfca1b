/*
 * Covers delayed blocks, timers that do not own their target, thread names and real-time
 * scheduling. Blocks and timer ticks need the main event loop, so they get to run while
 * testenv::waitUntil waits. Names and scheduling belong to a single thread, so those cases work in
 * short-lived threads and leave the main one unchanged.
 */
#include "StderrCapture.h"

#include "virirez/FNThreads.h"

#include <TestEnv.h>

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(RunAfterDelay, RunsOnTheMainThreadInDelayOrderFromAnyThread)
{
    // Needs no lock, because all three blocks are expected to run on the main thread.
    std::vector<QString> order;
    std::atomic<bool> workerBlockOnMain{false};
    FNRunAfterDelay([&] { order.push_back("later"); }, 0.5);
    FNRunAfterDelay([&] { order.push_back("soon"); }, 0.0);
    // The worker is joined at once and gone before its block is due, so the delay cannot depend on
    // that thread living on.
    std::thread([&] {
        FNRunAfterDelay([&] {
            workerBlockOnMain = QThread::currentThread() == QCoreApplication::instance()->thread();
            order.push_back("from worker");
        }, 0.3);
    }).join();
    // The main loop is busy for a while: a delay asked for from another thread counts from the
    // call, not from when the loop gets round to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_TRUE(order.empty()) << "nothing runs before the loop does";
    ASSERT_TRUE(testenv::waitUntil([&] { return order.size() == 3; }));
    // At 350 ms the worker's 300 ms are already over, while "later" is due at 500. Counted from
    // the loop's start instead, the worker's block would come at about 650 and run last.
    EXPECT_EQ(order, (std::vector<QString>{"soon", "from worker", "later"}));
    EXPECT_TRUE(workerBlockOnMain);
}

struct Ticker {
    int ticks = 0;
    QTimer *lastTimer = nullptr;
    void tick(QTimer *timer)
    {
        ++ticks;
        lastTimer = timer;
    }
};

TEST(NonRetainingTimer, RepeatsWhileTheTargetLivesAndStopsOnceItIsGone)
{
    auto target = std::make_shared<Ticker>();
    std::unique_ptr<QTimer> timer = timerWithNonretainedTarget(std::weak_ptr<Ticker>(target), &Ticker::tick, 0.01);
    EXPECT_FALSE(timer->isActive()) << "made, not scheduled";
    EXPECT_EQ(target.use_count(), 1) << "the timer must not own its target";
    timer->start();
    ASSERT_TRUE(testenv::waitUntil([&] { return target->ticks >= 3; }));
    EXPECT_EQ(target->lastTimer, timer.get());

    std::weak_ptr<Ticker> watch = target;
    // Drops the only owner while the timer is active; the timer has to notice the expired target
    // and stop by itself.
    target.reset();
    EXPECT_TRUE(watch.expired());
    ASSERT_TRUE(testenv::waitUntil([&] { return !timer->isActive(); }));
}

TEST(NonRetainingTimer, ABlockAsTarget)
{
    int calls = 0;
    // Wraps a plain callable in an object, so that the timer can watch its lifetime as it does for
    // any other target.
    auto block = std::make_shared<FNBlockTarget>([&] { ++calls; });
    auto timer = timerWithNonretainedTarget(std::weak_ptr<FNBlockTarget>(block), &FNBlockTarget::FN_callBlock, 0.01);
    timer->start();
    ASSERT_TRUE(testenv::waitUntil([&] { return calls >= 2; }));
    block.reset();
    ASSERT_TRUE(testenv::waitUntil([&] { return !timer->isActive(); }));
}

TEST(ThreadName, KeepsTheLastComponentCutToFifteenBytesBetweenCharacters)
{
    // Only the part after the last dot counts: CWRTSPTimingListener has 20 bytes and loses five,
    // CWCommandThread has exactly 15 and stays whole.
    struct Case {
        QString name;
        QByteArray expected;
    } cases[] = {
        {"short", "short"},
        {"com.rizudoza.CWRTSPTimingListener", "CWRTSPTimingLis"},
        {"com.rizudoza.CWCommandThread", "CWCommandThread"},
        {"exactly15bytes!", "exactly15bytes!"},
        // 13 ASCII bytes, then a 3-byte character that would end past byte 15: left out whole.
        {QString::fromUtf8("abcdefghijklm\u20ACz"), "abcdefghijklm"},
        {QString::fromUtf8("abcdefghijkl\u20ACz"), QByteArray("abcdefghijkl\u20AC")},
    };
    for (const Case &c : cases) {
        // Linux thread names hold 15 bytes and a closing null, which is also where the comparison
        // below stops reading.
        QByteArray got(16, '\0');
        std::thread([&] {
            ks_setThreadName(c.name);
            pthread_getname_np(pthread_self(), got.data(), size_t(got.size()));
        }).join();
        EXPECT_EQ(QByteArray(got.constData()), c.expected) << c.name.toStdString();
    }
}

TEST(Realtime, FifoOrRunsOnAndSaysSoOnce)
{
    StderrCapture capture;
    // Two rounds, because a notice given once can only be told from one given each time by asking
    // again.
    for (int i = 0; i < 2; ++i) {
        bool granted = false;
        int policy = -1;
        sched_param param{};
        // The scheduling change ends with this thread; 0 in the calls below means the calling
        // thread.
        std::thread([&] {
            granted = FNThreadSetRealtime();
            policy = sched_getscheduler(0);
            sched_getparam(0, &param);
        }).join();
        // Linux reports the reset flag as a bit within the policy, so it is masked off before
        // comparing.
        EXPECT_EQ(granted, (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO);
        if (granted) {
            EXPECT_EQ(param.sched_priority, FNRealtimePriority);
            EXPECT_TRUE(policy & SCHED_RESET_ON_FORK) << "children must not inherit real time";
        }
    }
    const QByteArray text = capture.text();
    // Refused twice here means one line; granted means none.
    EXPECT_LE(text.count("Real-time scheduling refused"), 1);
}

} // namespace
