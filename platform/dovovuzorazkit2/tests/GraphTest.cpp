/*
 * Runs small audio graphs and checks their promises: which cycles are rendered and when, what
 * nodes receive as they are added, connected, removed or stopped, and who gives the beat. Most
 * tests let the virtual clock hand out cycles through advance() and compare the sink's times and
 * samples with the generator's formula. The two clock source tests turn the virtual clock off and
 * watch the graph in real time. Others run the clock or a removal on a second thread, so that
 * changes really meet a cycle in progress. The graphs are local and usually stopped before the
 * sinks and clocks they use go out of scope.
 */
#include "AudioTestFixture.h"

#include "dovovuzorazkit2/LMGainEffectsNode2.h"
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "foundation/NotificationCenter.h"

#include <QElapsedTimer>

#include <cmath>
#include <functional>
#include <thread>

namespace {

/// The signal a tone input plays, frame by frame (same formula as the generator).
float toneSample(double frequency, double amplitude, int64_t frame, double rate)
{
    // The phase is reduced to a fraction of one turn before the sine is taken, which keeps it
    // accurate at high frame numbers. The tests compare nearly bit for bit, so the order of
    // operations here has to remain that of the generator.
    const double t = double(frame) / rate;
    return float(amplitude * std::sin(2.0 * M_PI * std::fmod(frequency * t, 1.0)));
}

class GraphTest : public FileBackendTest
{
protected:
    // Each call registers a new tone input. `rate` is also the rate the source prefers, and so the
    // rate at which its graph will run.
    std::shared_ptr<LMKAudioDeviceInputNode> toneSource(double frequency = 1000, double rate = 44100)
    {
        auto node = std::make_shared<LMKAudioDeviceInputNode>();
        node->setDevice(device(addToneInput({{{frequency, 0.5}}}, rate), true));
        return node;
    }
};

TEST_F(GraphTest, RendersExactlyTheCyclesTheClockGivesWithContinuousTime)
{
    LMAudioGraph graph;
    auto source = toneSource(1000);
    auto jack = std::make_shared<LMInOutAudioNode>();
    RecordingSink sink;
    chain(graph, {source, jack, sink.node});
    graph.start();
    ASSERT_TRUE(graph.isRunning());
    ASSERT_TRUE(advance(20));
    EXPECT_EQ(graph.cyclesRendered(), 20u);
    EXPECT_EQ(graph.sampleTime(), 20 * int64_t(graph.framesPerCycle()));
    const auto times = sink.times();
    // One buffer per cycle, each starting where the one before ended: with cycles of 512 frames
    // the times are 0, 512, 1024 and so on.
    ASSERT_EQ(times.size(), 20u);
    for (size_t i = 0; i < times.size(); ++i)
        EXPECT_EQ(times[i], int64_t(i * graph.framesPerCycle()));
    // The samples are the generator's, frame for frame: nothing lost, nothing repeated.
    const auto samples = sink.samples();
    ASSERT_EQ(samples.size(), 2u * 20 * graph.framesPerCycle());
    // Checking every 97th frame keeps the loop short, and since 97 does not divide the cycle
    // length, the checks fall on changing positions within the buffers.
    for (size_t i = 0; i < samples.size() / 2; i += 97)
        ASSERT_FLOAT_EQ(samples[2 * i], toneSample(1000, 0.5, int64_t(i), 44100)) << i;
    graph.stop();
    EXPECT_FALSE(graph.isRunning());
    // Stopping the graph must stop its nodes too.
    EXPECT_FALSE(source->started());
}

TEST_F(GraphTest, RateComesFromTheSourcesPreferenceAndBuffersCarryIt)
{
    LMAudioGraph graph;
    auto source = toneSource(1000, 48000);
    RecordingSink sink;
    // The sink is added before the source, so the rate cannot simply be that of the first node. It
    // has to be settled by start(), as it is read before any cycle.
    graph.addNode(sink.node);
    graph.addNode(source);
    source->output()->connectToInput(sink.node->input());
    graph.start();
    EXPECT_EQ(graph.sampleRate(), 48000.0);
    ASSERT_TRUE(advance(2));
    EXPECT_EQ(sink.lastRate(), 48000.0);
    graph.stop();
}

TEST_F(GraphTest, OneOutputFeedsSeveralInputs)
{
    LMAudioGraph graph;
    auto source = toneSource();
    RecordingSink a, b;
    for (auto node : std::vector<std::shared_ptr<LMInOutAudioNode>>{source, a.node, b.node})
        graph.addNode(node);
    source->output()->connectToInput(a.node->input());
    source->output()->connectToInput(b.node->input());
    graph.start();
    ASSERT_TRUE(advance(3));
    // Both inputs must get the same samples, one buffer per cycle each, not share the buffers
    // between them.
    EXPECT_EQ(a.samples(), b.samples());
    EXPECT_EQ(a.buffers(), 3u);
    graph.stop();
}

TEST_F(GraphTest, NodeAddedWhileRunningGetsAudioFromTheNextCycle)
{
    LMAudioGraph graph;
    auto source = toneSource();
    auto jack = std::make_shared<LMInOutAudioNode>();
    chain(graph, {source, jack});
    graph.start();
    ASSERT_TRUE(advance(5));

    RecordingSink late;
    graph.addNode(late.node);
    // A node added to a running graph is started by addNode() itself, before anything is connected
    // to it.
    EXPECT_TRUE(late.node->started());
    jack->output()->connectToInput(late.node->input());
    ASSERT_TRUE(advance(1));
    ASSERT_EQ(late.times().size(), 1u);
    // Five cycles have gone by, so the first buffer carries the graph's running time, 5 * 512 =
    // 2560 with cycles of 512 frames, and not 0.
    EXPECT_EQ(late.times()[0], 5 * int64_t(graph.framesPerCycle()));
    graph.stop();
}

TEST_F(GraphTest, RemovedNodeGetsNothingAfterRemoveReturns)
{
    LMAudioGraph graph;
    auto source = toneSource();
    RecordingSink sink;
    chain(graph, {source, sink.node});
    graph.start();
    ASSERT_TRUE(advance(4));
    graph.removeNode(sink.node);
    EXPECT_FALSE(sink.node->started());
    EXPECT_EQ(sink.node->graph(), nullptr);
    ASSERT_TRUE(advance(4));
    // The four buffers from before the removal stay recorded and the four cycles after it add
    // none.
    EXPECT_EQ(sink.buffers(), 4u);
    graph.stop();
}

/// Holds every buffer until it is let go: a node whose processing is slow beyond any bound.
class HeldNode : public LMInOutAudioNode
{
public:
    // The test and its threads read these while a cycle runs, hence the atomics. `entered` stays
    // true once set, while `processing` is true only as long as the buffer is held.
    std::atomic<bool> entered{false};
    std::atomic<bool> processing{false};
    std::atomic<bool> released{false};
    std::atomic<bool> stoppedWhileProcessing{false};

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override
    {
        // Set before `entered`, so that whoever sees `entered` before the release also finds
        // `processing` true.
        processing = true;
        entered = true;
        while (!released.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        processing = false;
        LMInOutAudioNode::processAudio(buffer, input);
    }
    void didStop() override
    {
        // Records a stop that comes while a buffer is still held, which the graph must not let
        // happen.
        if (processing.load())
            stoppedWhileProcessing = true;
    }
};

// Three threads take part: the clock is stuck in the held node, the caller removes the node or
// stops the graph, and the test thread watches that the caller does not get through until the node
// is released.
TEST_F(GraphTest, RemovingANodeOrStoppingWaitsForTheCycleThatUsesIt)
{
    const struct
    {
        const char *name;
        std::function<void(LMAudioGraph &, const std::shared_ptr<HeldNode> &)> act;
    } cases[] = {
        {"removeNode", [](LMAudioGraph &graph, const std::shared_ptr<HeldNode> &node) { graph.removeNode(node); }},
        {"stop", [](LMAudioGraph &graph, const std::shared_ptr<HeldNode> &) { graph.stop(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LMAudioGraph graph;
        auto source = toneSource();
        auto held = std::make_shared<HeldNode>();
        RecordingSink sink;
        chain(graph, {source, held, sink.node});
        graph.start();

        // The clock gives a cycle on a thread of its own; the cycle stops in the held node.
        std::thread clock([&] { advance(1); });
        // The cycle has to be inside the node before the caller acts; otherwise there would be
        // nothing to wait for.
        EXPECT_TRUE(testenv::waitUntil([&] { return held->entered.load(); }, std::chrono::seconds(10)));

        std::atomic<bool> returned{false};
        std::atomic<bool> returnedWhileProcessing{false};
        std::thread caller([&] {
            c.act(graph, held);
            // Read straight after the call and before `returned` is set, so it tells whether the
            // node was still busy when the call came back.
            returnedWhileProcessing = held->processing.load();
            returned = true;
        });
        // Longer than the graph ever waited for its render thread before giving up (twice two
        // seconds, once to take the node out of the plan and once to stop it).
        EXPECT_FALSE(testenv::waitUntil([&] { return returned.load() || held->stoppedWhileProcessing.load(); },
                                        std::chrono::seconds(5)));
        // The release lets the cycle finish, and with it the waiting caller. Both threads use
        // locals of this loop and have to be joined before the next round.
        held->released = true;
        caller.join();
        clock.join();

        EXPECT_FALSE(returnedWhileProcessing) << "returned while the cycle still ran in the node";
        EXPECT_FALSE(held->stoppedWhileProcessing) << "stopped while the cycle still ran in the node";
        EXPECT_FALSE(held->started());
        // After removeNode the graph is still running. In the other case it has already stopped,
        // and this second stop changes nothing.
        graph.stop();
    }
}

TEST_F(GraphTest, AClockSourceThatFallsSilentIsWaitedForAsLongAsItAllows)
{
    // A clock that never has a cycle ready, as a capture whose sound server is late.
    struct SilentClock : LMAudioClockSource
    {
        double allowance = 0;
        // Zero means that no cycle is ready, so whatever gets rendered comes from the graph's own
        // beat.
        uint32_t cyclesReady(uint32_t) override { return 0; }
        double stallAllowanceSeconds() const override { return allowance; }
    };
    const struct
    {
        const char *name;
        double allowance;
        // Slightly below the nominal wait to allow for timing: 1.9 s of 2 s, and 90 percent of
        // four cycles of 512 frames, about 42 ms instead of 46.
        double earliestSeconds; // no cycle rendered before this
    } cases[] = {
        {"a capture allowed two seconds", 2.0, 1.9},
        {"no allowance: four cycles", 0.0, 4 * 512 / 44100.0 * 0.9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LMAudioGraph graph;
        // Without the virtual clock the graph follows the registered source in real time, which
        // the elapsed timer can measure.
        graph.setVirtualClock(nullptr);
        SilentClock clock;
        clock.allowance = c.allowance;
        graph.registerClockSource(&clock, LMAudioClockPriorityCapture);
        QElapsedTimer elapsed;
        // Started before the graph, so the time measured can be a little too long but never too
        // short for the lower bound.
        elapsed.start();
        graph.start();
        // Then the graph keeps its own beat, so that the rest of it is not held up for good.
        EXPECT_TRUE(testenv::waitUntil([&] { return graph.cyclesRendered() > 0; }, std::chrono::seconds(20)));
        const double firstCycle = elapsed.elapsed() / 1000.0;
        EXPECT_GE(firstCycle, c.earliestSeconds);
        graph.stop();
        // The clock is a local destroyed before the graph, so it is taken out once the graph has
        // stopped.
        graph.unregisterClockSource(&clock);
    }
}

TEST_F(GraphTest, AClockSourceThatAsksForNothingWhileItIsReadIsNotTakenForStalled)
{
    // An output that holds enough asks for no cycles while its device goes on taking what it
    // holds: the graph must not render on its own beat meanwhile (what it rendered would pile up
    // unread). Once the reading stops too, the source is stalled after its allowance.
    struct ReadClock : LMAudioClockSource
    {
        std::atomic<bool> reading{true};
        mutable std::atomic<uint64_t> taken{0};
        uint32_t cyclesReady(uint32_t) override { return 0; }
        // While `reading` is true every look finds a higher count, which the graph takes as a sign
        // of life. Once it is false the count stands still. The counter is mutable because this
        // method is const.
        uint64_t progress() const override { return reading ? ++taken : taken.load(); }
    };
    LMAudioGraph graph;
    graph.setVirtualClock(nullptr);
    ReadClock clock;
    graph.registerClockSource(&clock, LMAudioClockPriorityOutput);
    graph.start();
    // The graph looks at its clock at least every cycle while it waits.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(400));
    // For 400 ms the source asked for nothing, yet its count kept moving, so the graph must have
    // waited.
    EXPECT_EQ(graph.cyclesRendered(), 0u) << "rendered while the source was being read";
    clock.reading = false;
    EXPECT_TRUE(testenv::waitUntil([&] { return graph.cyclesRendered() > 0; }, std::chrono::seconds(5)))
        << "a source neither asking nor read held the graph";
    graph.stop();
    graph.unregisterClockSource(&clock);
}

TEST_F(GraphTest, TopologyChangesWhileRenderingLoseNoFrameOnTheSteadyPath)
{
    LMAudioGraph graph;
    auto source = toneSource(440);
    auto jack = std::make_shared<LMInOutAudioNode>();
    RecordingSink steady(44100 * 120);
    chain(graph, {source, jack, steady.node});
    graph.start();

    // The clock runs until the changes are done, so both really overlap.
    std::atomic<bool> changesDone{false};
    // An ASSERT that fails in here ends only this thread's function, not the test. The loop below
    // has a deadline for each change, so it does not hang if the clock is gone.
    std::thread clock([&] {
        while (!changesDone.load())
            ASSERT_TRUE(advance(10));
    });
    // Meanwhile branches come and go on the same output, and whole chains in front of sinks.
    for (int changes = 0; changes < 60; ++changes) {
        // Remembered so that the end of the round can wait until at least one more cycle has been
        // rendered.
        const uint64_t before = graph.cyclesRendered();
        auto gain = std::make_shared<LMGainEffectsNode2>();
        gain->setGain(0.5f);
        RecordingSink branch(44100);
        graph.addNode(gain);
        graph.addNode(branch.node);
        jack->output()->connectToInput(gain->input());
        gain->output()->connectToInput(branch.node->input());
        // The gain goes first, while the branch sink is still connected to it, so the graph also
        // has to cope with a chain cut in the middle.
        graph.removeNode(gain);
        graph.removeNode(branch.node);
        // Let the clock render between changes, however busy the machine is.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (graph.cyclesRendered() == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    changesDone = true;
    clock.join();
    const uint64_t cycles = graph.cyclesRendered();
    // One cycle at least for each of the 60 changes, which shows that rendering and changes really
    // overlapped.
    EXPECT_GE(cycles, 60u);
    const auto times = steady.times();
    // The steady sink must have one buffer for every cycle, at consecutive times; a cycle that
    // skipped it during a change would show here.
    ASSERT_EQ(times.size(), cycles);
    for (size_t i = 0; i < times.size(); ++i)
        ASSERT_EQ(times[i], int64_t(i * graph.framesPerCycle())) << i;
    const auto samples = steady.samples();
    for (size_t i = 0; i < samples.size() / 2; i += 31)
        ASSERT_FLOAT_EQ(samples[2 * i], toneSample(440, 0.5, int64_t(i), 44100)) << i;
    graph.stop();
}

TEST_F(GraphTest, ProcessingThreadBlocksSeeTheStartedState)
{
    LMAudioGraph graph;
    auto jack = std::make_shared<LMInOutAudioNode>();
    // Starts as true, so that finding false after the first call proves that the call wrote it.
    bool started = true;
    bool ran = false;
    jack->processingThreadRunBlockOnGraph([&] { ran = true; }, true, &started);
    EXPECT_TRUE(ran); // no graph: at once
    EXPECT_FALSE(started);

    graph.addNode(jack);
    graph.start();
    bool onProcessingThread = false;
    // The flags are read right after the call, so it may return only once the block has run. No
    // cycle is advanced here: the block has to run without waiting for one.
    jack->processingThreadRunBlockOnGraph([&] { onProcessingThread = graph.isProcessingThread(); }, true, &started);
    EXPECT_TRUE(onProcessingThread);
    EXPECT_TRUE(started);
    graph.stop();
}

TEST_F(GraphTest, NodeStoppedByItsDeviceIsReportedAndCanRestart)
{
    LMAudioGraph graph;
    auto source = toneSource();
    const QString out = addOutput();
    auto output = std::make_shared<LMKAudioDeviceOutputNode>();
    output->setDevice(device(out, false));
    chain(graph, {source, output});

    std::optional<Error> reported;
    bool notified = false;
    NotificationObserver observer;
    // The error is optional in the notification, so its arrival and its content are noted
    // separately.
    observer.observe(LMAudioNodeDidStopNotification, output.get(), [&](const Notification &n) {
        notified = true;
        if (n.userInfo.contains(QStringLiteral("error")))
            reported = n.userInfo.value(QStringLiteral("error")).value<Error>();
    });
    graph.start();
    ASSERT_TRUE(advance(4));
    EXPECT_EQ(backend()->recordedFrames(out), 4u * graph.framesPerCycle());

    backend()->removeDevice(out, false);
    // The removal is reported through a notification that may come later, so the test waits for it
    // rather than reading the flag at once.
    ASSERT_TRUE(testenv::waitUntil([&] { return notified; }));
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->domain(), LMKitErrorDomain);
    EXPECT_EQ(reported->code(), LMKitErrorDeviceNotFound);
    EXPECT_FALSE(output->started());
    ASSERT_TRUE(advance(2)); // the rest of the graph goes on
    // Four cycles before the device went and two after it: losing an output must not hold up the
    // clock or the source.
    EXPECT_EQ(graph.cyclesRendered(), 6u);

    // The device comes back: a restart plays again.
    LMKFileAudioBackend::DeviceDescription desc;
    // The same uid as before, so that the device the node already holds becomes connected again.
    desc.uid = out;
    desc.name = out;
    backend()->addDevice(desc);
    // The node can only restart once its device is connected, and that may take a moment after
    // addDevice().
    ASSERT_TRUE(testenv::waitUntil([&] { return output->device()->isConnected(); }));
    output->restart();
    EXPECT_TRUE(output->started());
    ASSERT_TRUE(advance(3));
    // Three cycles and not seven: the recording begins anew with the device that was added again.
    EXPECT_EQ(backend()->recordedFrames(out), 3u * graph.framesPerCycle());
    graph.stop();
}

TEST_F(GraphTest, StoppingAndStartingAgainBeginsAtTimeZero)
{
    LMAudioGraph graph;
    auto source = toneSource();
    RecordingSink sink;
    chain(graph, {source, sink.node});
    graph.start();
    ASSERT_TRUE(advance(3));
    graph.stop();
    graph.start();
    ASSERT_TRUE(advance(1));
    // The sink keeps the three times of the first run, so the last entry is the one that belongs
    // to the second start.
    EXPECT_EQ(sink.times().back(), 0);
    graph.stop();
}

using GraphDeathTest = GraphTest;

TEST_F(GraphDeathTest, ConnectionThatMakesALoopIsAProgrammingError)
{
    // This style runs the test afresh in a child process, which is the reliable way when other
    // threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto a = std::make_shared<LMInOutAudioNode>();
    auto b = std::make_shared<LMInOutAudioNode>();
    a->output()->connectToInput(b->input());
    // Neither node is in a graph, so the loop has to be found while connecting. The call is made
    // in the child process only; the text is matched against what that process prints as it dies.
    EXPECT_DEATH(b->output()->connectToInput(a->input()), "loop");
}

} // namespace
