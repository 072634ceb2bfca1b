/*
 * Checks how a dispatch queue orders, times, drops and finishes its blocks, on threads of its own
 * and on the main thread. Blocks record what they see in locals captured by reference, so a test
 * has to know they have run before it reads those locals. It learns that from a sync, from the
 * queue's destructor, or by polling with a wait that also keeps the main event loop turning. Cases
 * that end the process or change its privileges run in a child process through death tests.
 */
#include "foundation/DispatchQueue.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <future>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

TEST(DispatchQueue, RunsBlocksInOrderOnItsOwnThread)
{
    DispatchQueue queue("com.rizudoza.CWRTPTransmitter");
    std::vector<int> seen; // touched only on the queue
    std::thread::id queueThread;
    for (int i = 0; i < 500; ++i)
        queue.async([&, i] {
            seen.push_back(i);
            queueThread = std::this_thread::get_id();
        });
    bool current = false;
    QString label;
    // This block queues behind the 500 async ones, so its return means they have all run. That is
    // why seen and queueThread can be read below without a lock.
    queue.sync([&] {
        current = queue.isCurrent();
        label = DispatchQueue::currentQueueLabel();
    });
    EXPECT_TRUE(current);
    EXPECT_EQ(label, "com.rizudoza.CWRTPTransmitter");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_NE(queueThread, std::this_thread::get_id());
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(seen[i], i);
    // The test body runs on the main thread, outside any block, and there the label is that of the
    // main queue.
    EXPECT_EQ(DispatchQueue::currentQueueLabel(), "main");
}

TEST(DispatchQueue, SyncFromAnotherQueueWaitsForTheBlock)
{
    DispatchQueue commands("com.rizudoza.CWCommandThread");
    DispatchQueue speaker("com.rizudoza.Zizarid.Speaker.1");
    std::atomic<int> value{0};
    bool onSpeakerOnly = false;
    commands.sync([&] {
        speaker.sync([&] {
            // Delays the write to value, so that a sync returning too early would find 0 instead
            // of 42 in the check after it.
            std::this_thread::sleep_for(20ms);
            onSpeakerOnly = speaker.isCurrent() && !commands.isCurrent();
            value = 42;
        });
        // The inner sync returned only after its block ran.
        EXPECT_EQ(value.load(), 42);
    });
    EXPECT_TRUE(onSpeakerOnly);
}

TEST(DispatchQueueDeathTest, SyncOntoTheCurrentQueueIsAProgrammingError)
{
    // The threadsafe style starts the test binary afresh for the child instead of only forking,
    // which matters in a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DispatchQueue queue("com.rizudoza.self");
            queue.sync([&] { queue.sync([] {}); });
        },
        "sync onto the queue the caller is running on");
    // The test body is already on the main queue's thread, so this sync would wait for itself.
    EXPECT_DEATH(DispatchQueue::main().sync([] {}), "sync onto the queue the caller is running on");
}

TEST(DispatchQueue, AfterRunsOnceTheDelayHasPassedInDueOrder)
{
    DispatchQueue queue("com.rizudoza.after");
    std::mutex mutex;
    std::vector<std::pair<int, std::chrono::steady_clock::duration>> runs;
    const auto start = std::chrono::steady_clock::now();
    const auto record = [&](int n) {
        std::lock_guard lock(mutex);
        runs.emplace_back(n, std::chrono::steady_clock::now() - start);
    };
    // Queued first but due last, so running in queuing order would fail. The two blocks with equal
    // delays below must keep the order they were queued in: 2, then 22.
    queue.after(0.06, [&] { record(3); });
    queue.after(0.03, [&] { record(2); });
    queue.after(0.03, [&] { record(22); });
    queue.async([&] { record(1); });
    // The blocks append on the queue's thread while this thread polls, so the size is read under
    // the same mutex.
    ASSERT_TRUE(testenv::waitUntil([&] { std::lock_guard lock(mutex); return runs.size() == 4; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(runs[0].first, 1);
    EXPECT_EQ(runs[1].first, 2);
    EXPECT_EQ(runs[2].first, 22);
    EXPECT_EQ(runs[3].first, 3);
    // Only lower bounds are checked, since a busy machine may run a block late but never early.
    // The clock started before the delays were queued, so the bounds hold from start as well.
    EXPECT_GE(runs[1].second, 30ms);
    EXPECT_GE(runs[3].second, 60ms);
}

TEST(DispatchQueue, DestructionDrainsQueuedBlocksAndDropsDelayedAndLateOnes)
{
    int ran = 0;
    bool lateRan = false;
    auto delayedCapture = std::make_shared<int>(0);
    // Watches the delayed block's capture without owning it. Once the capture has moved into the
    // block, expiry shows that the dropped block was also freed.
    std::weak_ptr<int> delayedWatch = delayedCapture;
    {
        DispatchQueue queue("com.rizudoza.drain");
        // Keeps the queue's thread busy so that the scope ends, and the destructor starts, while
        // the counting blocks still wait.
        queue.async([] { std::this_thread::sleep_for(30ms); });
        for (int i = 0; i < 100; ++i)
            queue.async([&] { ++ran; });
        // Due long after the scope ends. If it ran all the same, ran would be 1100 instead of 100.
        queue.after(10.0, [capture = std::move(delayedCapture), &ran] { ran += 1000; });
        // Queued while the queue is closing: dropped.
        queue.async([&] { queue.async([&] { lateRan = true; }); });
    }
    // The destructor returns only after the drain, so this plain int can be read here without a
    // lock.
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(lateRan);
    EXPECT_TRUE(delayedWatch.expired());
}

TEST(DispatchQueue, DestroyedFromItsOwnBlockFinishesTheDrainOnItsOwn)
{
    auto queue = std::make_shared<DispatchQueue>("com.rizudoza.self-owned");
    std::atomic<bool> laterRan{false};
    // The first block lets the queue go only once the test has queued the second: queuing onto
    // a queue its own thread is destroying would touch a freed object.
    std::promise<void> bothQueued;
    queue->async([&queue, queued = bothQueued.get_future().share()] {
        queued.wait();
        // Drops the only reference, so the destructor runs on the queue's own thread, which can't
        // wait for itself to end. The second block must still run.
        queue.reset();
    });
    queue->async([&] { laterRan = true; });
    bothQueued.set_value();
    // The queue object is gone by now, so the test can only poll the flag, not sync.
    EXPECT_TRUE(testenv::waitUntil([&] { return laterRan.load(); }));
}

TEST(DispatchQueue, MainQueueRunsBlocksOnTheMainThread)
{
    QThread *mainThread = QCoreApplication::instance()->thread();
    DispatchQueue worker("com.rizudoza.pendingNetServices");
    std::atomic<bool> asyncOnMain{false}, syncOnMain{false}, syncReturned{false}, afterOnMain{false};
    std::chrono::steady_clock::time_point afterQueued, afterRan;
    // Has to be async: a sync would block the main thread, and the sync onto the main queue inside
    // the block would then never get its turn.
    worker.async([&] {
        DispatchQueue::main().async([&] { asyncOnMain = QThread::currentThread() == mainThread; });
        // The main thread is spinning its loop below, so this waits and then returns.
        DispatchQueue::main().sync([&] { syncOnMain = DispatchQueue::main().isCurrent(); });
        syncReturned = true;
        // Taken before the delay is queued, so the measured time can't come out shorter than the
        // delay itself.
        afterQueued = std::chrono::steady_clock::now();
        DispatchQueue::main().after(0.04, [&] {
            afterRan = std::chrono::steady_clock::now();
            afterOnMain = QThread::currentThread() == mainThread;
        });
    });
    // This flag is set last, after both time points are written, so once it is true the other
    // results are there to read.
    EXPECT_TRUE(testenv::waitUntil([&] { return afterOnMain.load(); }));
    EXPECT_TRUE(asyncOnMain);
    EXPECT_TRUE(syncOnMain);
    EXPECT_TRUE(syncReturned);
    EXPECT_GE(afterRan - afterQueued, 40ms);
    EXPECT_TRUE(DispatchQueue::main().isCurrent());
}

TEST(DispatchQueue, RealTimeQueueRunsBlocks)
{
    DispatchQueue queue("com.rizudoza.CWSpeakerAudioProcessor", DispatchQueue::Attribute::RealTime);
    int policy = -1;
    // The kernel may report the reset-on-fork flag together with the policy, for example
    // 0x40000001 for SCHED_FIFO, which is 1. Masking the flag leaves the bare policy to compare.
    queue.sync([&] { policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; });
    // Granted or refused depends on the machine; either way the block ran.
    EXPECT_TRUE(policy == SCHED_FIFO || policy == SCHED_OTHER) << policy;
}

namespace {

/// Takes away every way to real-time scheduling: the capability and the resource limit.
void forbidRealTime()
{
    // Version 3 of the interface splits the capability bits over two 32-bit structures.
    // CAP_SYS_NICE is bit 23, so it lies in data[0].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        // Cleared in the permitted set too, because a thread may raise again whatever it is still
        // permitted.
        data[0].permitted &= ~(1u << CAP_SYS_NICE);
        syscall(SYS_capset, &header, data);
    }
    // The hard limit goes to 0 along with the soft one, so the process can't raise it again
    // without privilege.
    rlimit none{0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
}

// At namespace scope because Qt takes the message handler as a plain function pointer, which a
// capturing lambda can't become.
int refusedLogs = 0;

} // namespace

TEST(DispatchQueueDeathTest, RefusedRealTimeRunsAtNormalPriorityAndLogsOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The lost privileges and the message handler end with the child process. It exits with 0 only
    // when both queues ran at normal priority and one refusal was logged; two log lines would give
    // 12.
    EXPECT_EXIT(
        {
            forbidRealTime();
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
                if (text.contains("Real-time scheduling refused"))
                    ++refusedLogs;
            });
            int normal = 0;
            for (int i = 0; i < 2; ++i) {
                // A new queue with another name on each pass, so the single log line is required
                // across queues, not for each one.
                DispatchQueue queue(QString("com.rizudoza.CXCastvaleServer.%1").arg(i), DispatchQueue::Attribute::RealTime);
                queue.sync([&] { normal += (sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) == SCHED_OTHER; });
            }
            std::_Exit(normal == 2 && refusedLogs == 1 ? 0 : 10 + refusedLogs);
        },
        ::testing::ExitedWithCode(0), "");
}
