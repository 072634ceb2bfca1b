// System-wide capture against the test environment's sound server.

#include "deriviru/LMKSystemAudioNode.h"
#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"
#include "TestEnv.h"

#include <QProcess>

#include <unistd.h>

using namespace pulsetest;

namespace {

class SystemCaptureTest : public PulseTest
{
protected:
    /// A sink of the test's own, made the default, with a player playing a 1 kHz tone on it.
    void playToneOnNewDefaultSink(QProcess &player, const QString &name)
    {
        const QString speakers = privateSink(name);
        ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), speakers}));
        player.start(QStringLiteral("paplay"), {toneFile(1000, 30)});
        ASSERT_TRUE(player.waitForStarted(5000));
        ASSERT_TRUE(testenv::waitUntil([&] { return sinkOfProcess(player.processId()) == speakers; }));
    }
    /// The system's audio captured into `capture` on a graph paced by the capture.
    static void startCapture(LMAudioGraph &graph, const std::shared_ptr<LMKSystemAudioNode> &system, Capture &capture)
    {
        graph.setVirtualClock(nullptr);
        graph.addNode(system);
        graph.addNode(capture.node);
        system->output()->connectToInput(capture.node->input());
        graph.start();
        ASSERT_TRUE(system->started());
    }
};

TEST_F(SystemCaptureTest, CapturesWhatPlaysButNotOurOwnOutputAndPutsEverythingBack)
{
    // The computer's speakers: a sink of this test's own, made the default.
    const QString speakers = privateSink(QStringLiteral("zz_speakers"));
    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), speakers}));
    auto &center = LMKAudioDeviceCenter::sharedCenter();
    ASSERT_TRUE(testenv::waitUntil([&] {
        auto d = center.defaultOutputDevice();
        return d && d->deviceUID() == speakers;
    }));
    Player before(speakers, 1000);
    ASSERT_TRUE(testenv::waitUntil([&] { return sinkOfProcess(before.processId()) == speakers; }));

    // The source captures; the computer's own output (the default device) plays a tone of ours.
    LMAudioGraph graph;
    graph.setVirtualClock(nullptr);
    auto system = std::make_shared<LMKSystemAudioNode>();
    Capture capture;
    auto ownTone = std::make_shared<ToneSourceNode>(3000, 0.5);
    auto computer = std::make_shared<LMKAudioDeviceOutputNode>();
    for (auto node : std::vector<std::shared_ptr<LMInOutAudioNode>>{system, capture.node, ownTone, computer})
        graph.addNode(node);
    system->output()->connectToInput(capture.node->input());
    ownTone->output()->connectToInput(computer->input());
    graph.start();
    ASSERT_TRUE(system->started());
    const QString captureSink = system->captureSinkName();
    ASSERT_FALSE(captureSink.isEmpty());
    EXPECT_NE(captureSinkWatcherOf(getpid()), 0) << "no watcher would give the output back if this process died";
    EXPECT_EQ(pactlOutput({QStringLiteral("get-default-sink")}), captureSink);
    EXPECT_EQ(sinkOfProcess(before.processId()), captureSink);
    // The lists leave the capture sink out; the default output is still the user's device.
    ASSERT_TRUE(testenv::waitUntil([&] {
        auto d = center.defaultOutputDevice();
        return d && d->deviceUID() == speakers && !center.deviceWithUID(captureSink, false);
    }));
    ASSERT_TRUE(computer->started());
    EXPECT_EQ(computer->currentDevice()->deviceUID(), speakers);

    Player after(QString(), 2000); // a new stream goes to the default: the capture sink
    // What the user's device plays meanwhile: our own output only.
    const auto device = record(speakers + QStringLiteral(".monitor"), 1.5);
    // Both players at the end (a moved stream reaches its new sink's monitor only after the
    // server has played what it had buffered for the old one). How long that takes depends on
    // the machine's load: wait for both tones rather than for a fixed time.
    const double rate = graph.sampleRate();
    const auto bothPlayersAtTheEnd = [&](const std::vector<float> &captured) {
        const size_t frames = captured.size() / 2;
        return frames > size_t(rate * 2)
               && tones::channelLevelDb(captured, 2, 0, frames - 16384, 16384, 1000, rate) > -10.0
               && tones::channelLevelDb(captured, 2, 0, frames - 16384, 16384, 2000, rate) > -10.0;
    };
    const bool heard = testenv::waitUntil([&] { return bothPlayersAtTheEnd(capture.samples()); }, std::chrono::seconds(15));
    graph.stop();

    const auto captured = capture.samples();
    ASSERT_TRUE(heard) << "both players were not captured (" << captured.size() / 2 << " frames)";
    // Never our own tone.
    const size_t frames = captured.size() / 2;
    for (size_t at = 0; at + 8192 <= frames; at += 8192)
        ASSERT_LT(tones::channelLevelDb(captured, 2, 0, at, 8192, 3000, rate), -40.0) << "our own output looped back at " << at;
    const int64_t ours = tones::toneOnset(device, 2, 0, 3000, 44100, -20);
    ASSERT_GE(ours, 0) << "the computer's output did not play";
    EXPECT_LT(tones::channelLevelDb(device, 2, 0, ours, std::min<size_t>(16384, device.size() / 2 - ours), 1000, 44100), -60.0);

    // Stopped: the default, the moved stream and the sinks are as they were, and the watcher has
    // ended without doing anything.
    EXPECT_EQ(pactlOutput({QStringLiteral("get-default-sink")}), speakers);
    EXPECT_EQ(sinkOfProcess(before.processId()), speakers);
    EXPECT_FALSE(pactlOutput({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).contains(captureSink));
    EXPECT_EQ(captureSinkWatcherOf(getpid()), 0);
}

// A player with the server's default buffer (paplay's, 2 s, as many desktop players have) plays
// already when the capture starts: its sound is in the capture's first frames. The capture sink
// must not start with its timing set for the longest latency before anyone recorded it, which
// left the capture silent for about two seconds of its frames.
TEST_F(SystemCaptureTest, ASoundPlayingAlreadyIsCapturedFromTheStart)
{
    QProcess player;
    ASSERT_NO_FATAL_FAILURE(playToneOnNewDefaultSink(player, QStringLiteral("zz_speakers3")));
    runFor(1000); // playing for a while

    LMAudioGraph graph;
    auto system = std::make_shared<LMKSystemAudioNode>();
    Capture capture;
    ASSERT_NO_FATAL_FAILURE(startCapture(graph, system, capture));
    const double rate = graph.sampleRate();
    const bool heard = testenv::waitUntil([&] {
        return tones::toneOnset(capture.samples(), 2, 0, 1000, rate, -20) >= 0;
    }, std::chrono::seconds(10));
    graph.stop();
    player.kill();
    player.waitForFinished(5000);

    const auto captured = capture.samples();
    ASSERT_TRUE(heard) << "the player was not captured (" << captured.size() / 2 << " frames)";
    const int64_t onset = tones::toneOnset(captured, 2, 0, 1000, rate, -20);
    EXPECT_LT(double(onset) / rate, 0.25) << "the capture began with " << double(onset) / rate << " s of silence";
}

// Every delivery from the sound server wakes its thread, our stream thread, the render thread
// and what the graph feeds; at 10 ms fragments those wake-ups were most of what capturing cost.
// The capture asks for fragments of tens of milliseconds.
TEST_F(SystemCaptureTest, CaptureArrivesInFragmentsOfTensOfMilliseconds)
{
    QProcess player;
    ASSERT_NO_FATAL_FAILURE(playToneOnNewDefaultSink(player, QStringLiteral("zz_speakers4")));

    LMAudioGraph graph;
    auto system = std::make_shared<LMKSystemAudioNode>();
    Capture capture;
    ASSERT_NO_FATAL_FAILURE(startCapture(graph, system, capture));
    const double rate = graph.sampleRate();
    ASSERT_TRUE(testenv::waitUntil([&] { return capture.samples().size() / 2 >= size_t(2 * rate); },
                                   std::chrono::seconds(10)));
    const uint64_t deliveries = system->captureDeliveries();
    const size_t frames = capture.samples().size() / 2;
    graph.stop();
    player.kill();
    player.waitForFinished(5000);

    ASSERT_GT(deliveries, 0u);
    // What the graph rendered came from these deliveries (a cycle or two may wait in the ring).
    const double secondsPerDelivery = double(frames) / rate / double(deliveries);
    EXPECT_GE(secondsPerDelivery, 0.03) << deliveries << " deliveries for " << frames << " frames";
}

TEST_F(SystemCaptureTest, CaptureSinkLeftByADeadProcessIsRemoved)
{
    // A capture sink whose owner is gone, still the default, as a crash would leave it.
    const QString speakers = privateSink(QStringLiteral("zz_speakers2"));
    const QString stale = QStringLiteral("lmkit_system_capture_stale");
    load(QStringLiteral("module-null-sink"),
         {QStringLiteral("sink_name=%1").arg(stale),
          QStringLiteral("sink_properties='lmkit.internal=1 lmkit.owner_pid=999999 lmkit.displaced_default=%1'").arg(speakers)});
    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), stale}));
    auto &center = LMKAudioDeviceCenter::sharedCenter();
    ASSERT_TRUE(testenv::waitUntil([&] {
        auto d = center.defaultOutputDevice();
        return d && d->deviceUID() == speakers; // the displaced default stands in
    }));

    LMAudioGraph graph;
    graph.setVirtualClock(nullptr);
    auto system = std::make_shared<LMKSystemAudioNode>();
    graph.addNode(system);
    graph.start();
    ASSERT_TRUE(system->started());
    EXPECT_FALSE(pactlOutput({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")}).contains(stale));
    graph.stop();
    EXPECT_EQ(pactlOutput({QStringLiteral("get-default-sink")}), speakers);
}

} // namespace
