/*
 * Exercises the command queue's promises: order, skipping of pending commands, release of targets,
 * and destruction with work still queued. Most tests first park the thread inside a Gate, so that
 * commands added next are certainly pending when they are removed or the thread is destroyed. A
 * Recorder notes what ran, and drain() queues a last command and waits for it, after which the
 * results can be compared. Waits on the gate and in drain() give up after five seconds, so a stuck
 * queue fails the test instead of hanging it.
 */
#include "engine/CWCommandThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

/// Holds the command thread inside a command until released.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void block()
    {
        // The wait gives the mutex up while it sleeps, which lets waitEntered() and release() take
        // it. The predicate also covers a release() that comes first: open is already true and the
        // wait returns at once.
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    bool waitEntered()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [this] { return entered; });
    }
    /// Holds the thread in a command of its own; answers once that command runs.
    bool hold(CWCommandThread &thread)
    {
        thread.addBlock([this] { block(); });
        return waitEntered();
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

struct Recorder
{
    std::mutex mutex;
    std::vector<int> ran;
    QString label;
    void note(int value)
    {
        std::lock_guard lock(mutex);
        ran.push_back(value);
        label = DispatchQueue::currentQueueLabel();
    }
    std::vector<int> snapshot()
    {
        // Returns a copy made under the lock, since note() may be appending on the command thread.
        std::lock_guard lock(mutex);
        return ran;
    }
};

/// Waits until every command queued before this call has had its turn.
void drain(CWCommandThread &thread)
{
    std::mutex mutex;
    std::condition_variable done;
    bool flag = false;
    thread.addBlock([&] {
        // Notifies with the mutex held: the waiter cannot return and destroy these locals until
        // the block has let go of the lock.
        std::lock_guard lock(mutex);
        flag = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return flag; }));
}

} // namespace

TEST(CWCommandThread, RunsCommandsInOrderOnItsQueue)
{
    CWCommandThread thread;
    Recorder recorder;
    for (int i = 0; i < 20; ++i)
        thread.addBlock([&recorder, i] { recorder.note(i); });
    drain(thread);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i)
        expected[i] = i;
    EXPECT_EQ(recorder.snapshot(), expected);
    EXPECT_EQ(recorder.label, QStringLiteral("com.rizudoza.CWCommandThread"));
    EXPECT_FALSE(thread.isCurrent());
}

TEST(CWCommandThread, RemovingPendingCommandsSkipsThemButNotTheRunningOneNorLaterOnes)
{
    CWCommandThread thread;
    Recorder recorder;
    Gate gate;
    thread.addBlock([&] {
        gate.block();
        recorder.note(1); // running while the pending ones are dropped: finishes
    });
    // Without this wait the first command might still be pending and be removed with 2 and 3.
    ASSERT_TRUE(gate.waitEntered());
    thread.addBlock([&] { recorder.note(2); });
    thread.addBlock([&] { recorder.note(3); });
    thread.removeAllPendingCommands();
    thread.addBlock([&] { recorder.note(4); });
    gate.release();
    drain(thread);
    EXPECT_EQ(recorder.snapshot(), (std::vector<int>{1, 4}));
}

TEST(CWCommandThread, CommandsKeepTheirTargetUntilTheyHaveRunOrBeenSkipped)
{
    struct Target
    {
        std::vector<QString> *log;
        void ping() { log->push_back(QStringLiteral("ping")); }
        void say(const QString &text) { log->push_back(text); }
    };
    std::vector<QString> log;
    CWCommandThread thread;
    Gate gate;
    ASSERT_TRUE(gate.hold(thread));

    auto target = std::make_shared<Target>(Target{&log});
    const std::weak_ptr<Target> watch = target;
    thread.addCommandWithTarget(target, &Target::ping);
    thread.addCommandWithTarget(target, &Target::say, QStringLiteral("hello"));
    // From here only the queued commands own the target, so the weak pointer shows when the last
    // of them lets go.
    target.reset();
    EXPECT_FALSE(watch.expired());
    gate.release();
    drain(thread);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(log, (std::vector<QString>{QStringLiteral("ping"), QStringLiteral("hello")}));

    // Skipped commands let go of their target too.
    Gate second;
    ASSERT_TRUE(second.hold(thread));
    auto skipped = std::make_shared<Target>(Target{&log});
    const std::weak_ptr<Target> watchSkipped = skipped;
    thread.addCommandWithTarget(skipped, &Target::ping);
    skipped.reset();
    thread.removeAllPendingCommands();
    second.release();
    drain(thread);
    EXPECT_TRUE(watchSkipped.expired());
    // Still the two entries from the first half: the skipped ping added none.
    EXPECT_EQ(log.size(), 2u);
}

TEST(CWCommandThread, DestructionSkipsPendingCommands)
{
    Recorder recorder;
    Gate gate;
    auto thread = std::make_unique<CWCommandThread>();
    ASSERT_TRUE(gate.hold(*thread));
    thread->addBlock([&] { recorder.note(1); });
    // The running command ends only after the destructor has begun: what waits behind it is
    // skipped, and the destructor waits for the queue to drain.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        gate.release();
    });
    // Blocks until the releaser opens the gate about 100 ms later. The recorder and gate are
    // declared before the thread and so outlive its commands.
    thread.reset();
    releaser.join();
    EXPECT_TRUE(recorder.snapshot().empty());
}
