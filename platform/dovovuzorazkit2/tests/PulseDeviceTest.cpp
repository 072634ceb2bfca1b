// The device centre, listeners and device nodes against the test environment's sound server.

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMAudioVolumeListener.h"
#include "dovovuzorazkit2/LMCallbackSinkAudioNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMKitError.h"
#include "foundation/NotificationCenter.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"
#include "TestEnv.h"

#include <QElapsedTimer>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>
#include <csignal>
#include <unistd.h>

using namespace pulsetest;

namespace {

class PulseDeviceTest : public PulseTest
{
protected:
    LMKAudioDeviceCenter &center() { return LMKAudioDeviceCenter::sharedCenter(); }

    static QString name(const char *base) { return QStringLiteral("%1_%2").arg(QLatin1String(base)).arg(getpid()); }
};

struct Volumes : LMAudioVolumeDelegate {
    std::vector<float> volumes;
    std::vector<bool> mutes;
    void audioVolumeListenerVolumeDidChange(LMAudioVolumeListener *, float v) override { volumes.push_back(v); }
    void audioVolumeListenerMuteDidChange(LMAudioVolumeListener *, bool m) override { mutes.push_back(m); }
};

TEST_F(PulseDeviceTest, LoadingAndUnloadingASinkChangesTheListWithTheNotification)
{
    ASSERT_TRUE(waitForDevice(mainSink, false)) << "the centre does not see the test sink";
    int changes = 0;
    NotificationObserver observer;
    observer.observe(LMKAudioDeviceCenterDevicesDidChangeNotification, &center(), [&](const Notification &) { ++changes; });
    const QString sink = name("zz_list");
    const int module = load(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=%1").arg(sink), QStringLiteral("rate=48000")});
    auto device = waitForDevice(sink, false);
    ASSERT_TRUE(device);
    EXPECT_GE(changes, 1);
    EXPECT_TRUE(device->isVirtual());
    EXPECT_FALSE(device->isBluetooth());
    EXPECT_EQ(device->sampleRate(), 48000.0);
    // An idle null sink says 2 s; a device's latency is what a stream of ours gets.
    EXPECT_GT(device->latency(), 0u);
    EXPECT_LT(device->latency(), uint32_t(0.2 * 48000));
    EXPECT_TRUE(waitForDevice(sink + QStringLiteral(".monitor"), true));
    auto outputs = center().connectedOutputDevices();
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), device), outputs.end());

    bool disconnected = false;
    observer.observe(LMKAudioDeviceConnectedDidChangeNotification, device.get(),
                     [&](const Notification &) { disconnected = !device->isConnected(); });
    const int before = changes;
    unload(module);
    ASSERT_TRUE(testenv::waitUntil([&] { return disconnected; }));
    EXPECT_GT(changes, before);
    EXPECT_EQ(center().deviceWithUID(sink, false), nullptr);
}

TEST_F(PulseDeviceTest, NullSinkOnTheBluetoothBusIsABluetoothDevice)
{
    const QString sink = name("fake_bt");
    load(QStringLiteral("module-null-sink"),
         {QStringLiteral("sink_name=%1").arg(sink),
          QStringLiteral("sink_properties='device.bus=bluetooth device.description=FakeBT'")});
    auto device = waitForDevice(sink, false);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isBluetooth());
    EXPECT_EQ(device->deviceName(), QStringLiteral("FakeBT"));
    EXPECT_EQ(device->deviceUID(), sink);
    EXPECT_EQ(center().deviceWithArchive(device->deviceArchive()), device);
    auto main = waitForDevice(mainSink, false);
    ASSERT_TRUE(main);
    EXPECT_FALSE(main->isBluetooth());
}

TEST_F(PulseDeviceTest, VolumeMuteAndDefaultChangesReachTheListeners)
{
    const QString sink = name("zz_vol");
    load(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=%1").arg(sink)});
    auto device = waitForDevice(sink, false);
    ASSERT_TRUE(device);
    Volumes byID, byDefault;
    LMAudioVolumeListener fixed(device->deviceID(), false);
    LMAudioVolumeListener following(LMKAudioDeviceDefaultOutputDeviceID, false);
    fixed.startListeningWithVolumeDelegate(&byID);
    following.startListeningWithVolumeDelegate(&byDefault);
    bool defaultChanged = false;
    NotificationObserver observer;
    observer.observe(LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification, &center(),
                     [&](const Notification &) { defaultChanged = true; });

    ASSERT_TRUE(pactl({QStringLiteral("set-sink-volume"), sink, QStringLiteral("50%")}));
    ASSERT_TRUE(testenv::waitUntil([&] { return !byID.volumes.empty(); }));
    EXPECT_NEAR(byID.volumes.back(), 0.5f, 0.01f);
    ASSERT_TRUE(pactl({QStringLiteral("set-sink-mute"), sink, QStringLiteral("1")}));
    ASSERT_TRUE(testenv::waitUntil([&] { return !byID.mutes.empty(); }));
    EXPECT_TRUE(byID.mutes.back());
    EXPECT_TRUE(device->isMuted());
    EXPECT_TRUE(byDefault.volumes.empty()); // not the default device (yet)

    ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), sink}));
    ASSERT_TRUE(testenv::waitUntil([&] { return defaultChanged; }));
    EXPECT_EQ(center().defaultOutputDevice(), device);
    EXPECT_EQ(center().deviceWithUID(LMKAudioDeviceDefaultOutputDeviceUID, false), device);
    ASSERT_TRUE(testenv::waitUntil([&] { return !byDefault.volumes.empty() && !byDefault.mutes.empty(); }));
    EXPECT_NEAR(byDefault.volumes.back(), 0.5f, 0.01f);
    EXPECT_TRUE(byDefault.mutes.back());
}

TEST_F(PulseDeviceTest, OutputNodeToneShowsOnTheSinksMonitorAndTheDevicePacesTheGraph)
{
    const QString sink = privateSink(QStringLiteral("zz_play"));
    auto device = waitForDevice(sink, false);
    ASSERT_TRUE(device);
    LMAudioGraph graph;
    graph.setVirtualClock(nullptr);
    auto tone = std::make_shared<ToneSourceNode>(1000, 0.5);
    auto output = std::make_shared<LMKAudioDeviceOutputNode>();
    output->setDevice(device);
    output->setGain(0.5f);
    graph.addNode(tone);
    graph.addNode(output);
    tone->output()->connectToInput(output->input());
    graph.start();
    ASSERT_TRUE(output->started());
    const auto renderedSeconds = [&] { return double(graph.cyclesRendered() * graph.framesPerCycle()) / graph.sampleRate(); };
    // The device asks for its whole buffer at once when it starts: measure the pace after that.
    ASSERT_TRUE(testenv::waitUntil([&] { return graph.cyclesRendered() > 0; }));
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    QElapsedTimer elapsed;
    elapsed.start();
    const double renderedBefore = renderedSeconds();
    const auto recorded = record(sink + QStringLiteral(".monitor"), 1.5);
    const double seconds = elapsed.elapsed() / 1000.0;
    const double rendered = renderedSeconds() - renderedBefore;
    graph.stop();
    ASSERT_GT(recorded.size(), size_t(44100));
    const int64_t onset = tones::toneOnset(recorded, 2, 0, 1000, 44100, -20);
    ASSERT_GE(onset, 0) << "the tone never reached the sink";
    const size_t window = 16384;
    ASSERT_LT(size_t(onset) + window, recorded.size() / 2);
    EXPECT_NEAR(tones::channelLevelDb(recorded, 2, 0, onset + 1024, window, 1000, 44100), -12.04, 0.5);
    EXPECT_LT(tones::channelLevelDb(recorded, 2, 1, onset + 1024, window, 3000, 44100), -60.0);
    // Paced by the device: about as much audio rendered as time went by.
    EXPECT_NEAR(rendered, seconds, 0.25 * seconds);
}

TEST_F(PulseDeviceTest, InputNodeCapturesAVirtualInputDevice)
{
    const QString sink = name("zz_mic_feed");
    const QString mic = name("fake_mic");
    load(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=%1").arg(sink)});
    load(QStringLiteral("module-remap-source"),
         {QStringLiteral("master=%1.monitor").arg(sink), QStringLiteral("source_name=%1").arg(mic)});
    auto device = waitForDevice(mic, true);
    ASSERT_TRUE(device);
    Player player(sink, 1000);
    LMAudioGraph graph;
    graph.setVirtualClock(nullptr);
    auto input = std::make_shared<LMKAudioDeviceInputNode>();
    input->setDevice(device);
    Capture capture;
    graph.addNode(input);
    graph.addNode(capture.node);
    input->output()->connectToInput(capture.node->input());
    graph.start();
    // A remapped source made from an idle sink's monitor starts on that sink's long latency: its
    // first data come after more than a second. Wait for the tone, not for a fixed time.
    int64_t onset = -1;
    const bool heard = testenv::waitUntil([&] {
        const auto samples = capture.samples();
        onset = tones::toneOnset(samples, 2, 0, 1000, graph.sampleRate(), -20);
        return onset >= 0 && size_t(onset) + 40000 < samples.size() / 2;
    }, std::chrono::seconds(8));
    graph.stop();
    const auto samples = capture.samples();
    ASSERT_TRUE(heard) << "the played tone was not captured (" << samples.size() / 2 << " frames)";
    // Measured once the start (where the server may hand over a late burst) is past.
    onset = int64_t(samples.size() / 2) - 16384 - 1024;
    EXPECT_NEAR(tones::channelLevelDb(samples, 2, 1, onset + 1024, 16384, 1000, graph.sampleRate()), -6.02, 0.5);
    EXPECT_LT(tones::channelLevelDb(samples, 2, 0, onset + 1024, 16384, 3000, graph.sampleRate()), -60.0);
}

/// Passes audio on, but holds the render thread once when asked, as a machine too busy to render
/// would: meanwhile nothing reads the capture, and the sound server's audio piles up.
class StallingNode : public LMInOutAudioNode
{
public:
    std::atomic<int> stallMs{0};
    std::atomic<bool> stalled{false};

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override
    {
        if (const int ms = stallMs.exchange(0)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            stalled = true;
        }
        LMInOutAudioNode::processAudio(buffer, input);
    }
};

/// The largest break in a sine of `frequency` on the first of two channels from frame `from` on.
/// A pure sine keeps x[n-1] + x[n+1] = 2 cos(w) x[n] at every frame; a frame lost or repeated
/// breaks that by about the signal's amplitude, where 16-bit samples stay within 1e-4.
/// `at`, when given, answers the frame of that break.
double largestSineBreak(const std::vector<float> &samples, size_t from, double frequency, double rate, size_t *at = nullptr)
{
    const double twoCos = 2 * std::cos(2 * M_PI * frequency / rate);
    double largest = 0;
    for (size_t n = std::max<size_t>(from, 1); n + 1 < samples.size() / 2; ++n) {
        const double broken = std::fabs(samples[2 * (n - 1)] + samples[2 * (n + 1)] - twoCos * samples[2 * n]);
        if (broken > largest) {
            largest = broken;
            if (at)
                *at = n;
        }
    }
    return largest;
}

TEST_F(PulseDeviceTest, InputNodeKeepsALateBurstWholeAndCountsWhatItDiscards)
{
    // A tone whose period is no whole number of frames, so that no lost stretch can hide.
    constexpr double kTone = 1234.5;
    const QString feed = privateSink(QStringLiteral("zz_burst_feed"));
    const QString mic = name("zz_burst_mic");
    load(QStringLiteral("module-remap-source"),
         {QStringLiteral("master=%1.monitor").arg(feed), QStringLiteral("source_name=%1").arg(mic)});
    auto device = waitForDevice(mic, true);
    ASSERT_TRUE(device);
    // A deeper buffer still: the player must not run dry itself, whatever the machine's load.
    Player player(feed, kTone, 60, {QStringLiteral("--latency-msec=1000")});

    const struct
    {
        const char *name;
        int stallMs;
        bool discards;
    } cases[] = {
        {"a stall of 300 ms is caught up without a gap", 300, false},
        {"a stall of 1500 ms is more than is kept", 1500, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LMAudioGraph graph;
        graph.setVirtualClock(nullptr);
        auto input = std::make_shared<LMKAudioDeviceInputNode>();
        input->setDevice(device);
        auto stalling = std::make_shared<StallingNode>();
        Capture capture;
        for (auto node : std::vector<std::shared_ptr<LMInOutAudioNode>>{input, stalling, capture.node})
            graph.addNode(node);
        input->output()->connectToInput(stalling->input());
        stalling->output()->connectToInput(capture.node->input());
        graph.start();
        const double rate = graph.sampleRate();
        const auto frames = [&] { return capture.samples().size() / 2; };
        ASSERT_TRUE(testenv::waitUntil([&] {
            const auto samples = capture.samples();
            const int64_t onset = tones::toneOnset(samples, 2, 0, kTone, rate, -20);
            return onset >= 0 && size_t(onset) + 20000 < samples.size() / 2;
        }, std::chrono::seconds(10))) << "the tone was not captured";

        // Whatever the start brought (a server may hand over a late first burst), from here on
        // only the stall counts.
        const uint64_t discardedBefore = input->discardedFrames();
        const size_t stallAt = frames();
        stalling->stallMs = c.stallMs;
        const bool caughtUp = testenv::waitUntil([&] {
            return stalling->stalled.load() && frames() > stallAt + size_t(rate * c.stallMs / 1000) + 20000;
        }, std::chrono::seconds(15));
        graph.stop();
        ASSERT_TRUE(caughtUp) << "the capture did not go on after the stall";
        const uint64_t discarded = input->discardedFrames() - discardedBefore;
        const auto samples = capture.samples();
        if (c.discards) {
            // More than the capture keeps: the oldest go, and are counted.
            EXPECT_GT(discarded, uint64_t(rate * 0.5));
            EXPECT_GT(largestSineBreak(samples, stallAt - 4096, kTone, rate), 0.01) << "frames went missing unseen";
        } else {
            EXPECT_EQ(discarded, 0u);
            EXPECT_LT(largestSineBreak(samples, stallAt - 4096, kTone, rate), 1e-3) << "audio went missing in the stall";
        }
    }
}

TEST_F(PulseDeviceTest, DeviceThatVanishesStopsItsNodeWithAnError)
{
    const QString sink = name("zz_gone");
    const QString mic = name("zz_gone_mic");
    const int sinkModule = load(QStringLiteral("module-null-sink"), {QStringLiteral("sink_name=%1").arg(sink)});
    const QString feed = privateSink(QStringLiteral("zz_gone_feed"));
    const int micModule = load(QStringLiteral("module-remap-source"),
                               {QStringLiteral("master=%1.monitor").arg(feed), QStringLiteral("source_name=%1").arg(mic)});
    auto outDevice = waitForDevice(sink, false);
    auto inDevice = waitForDevice(mic, true);
    ASSERT_TRUE(outDevice && inDevice);

    LMAudioGraph graph;
    graph.setVirtualClock(nullptr);
    auto input = std::make_shared<LMKAudioDeviceInputNode>();
    input->setDevice(inDevice);
    auto output = std::make_shared<LMKAudioDeviceOutputNode>();
    output->setDevice(outDevice);
    graph.addNode(input);
    graph.addNode(output);
    input->output()->connectToInput(output->input());
    std::map<void *, Error> stopped;
    NotificationObserver observer;
    for (void *node : {static_cast<void *>(input.get()), static_cast<void *>(output.get())})
        observer.observe(LMAudioNodeDidStopNotification, node, [&stopped, node](const Notification &n) {
            stopped[node] = n.userInfo.value(QStringLiteral("error")).value<Error>();
        });
    graph.start();
    runFor(300);
    ASSERT_TRUE(output->started());

    unload(sinkModule);
    ASSERT_TRUE(testenv::waitUntil([&] { return stopped.count(output.get()) == 1; }));
    EXPECT_EQ(stopped[output.get()].domain(), LMKitErrorDomain);
    EXPECT_EQ(stopped[output.get()].code(), LMKitErrorDeviceNotFound);
    EXPECT_FALSE(output->started());
    EXPECT_TRUE(input->started());

    unload(micModule);
    ASSERT_TRUE(testenv::waitUntil([&] { return stopped.count(input.get()) == 1; }));
    EXPECT_EQ(stopped[input.get()].code(), LMKitErrorDeviceNotFound);
    // The graph itself goes on, on its own clock.
    const uint64_t cycles = graph.cyclesRendered();
    runFor(200);
    EXPECT_GT(graph.cyclesRendered(), cycles);
    graph.stop();
}

} // namespace

namespace {

class OwnSoundServerTest : public PulseTest
{
protected:
    OwnSoundServerTest() { useOwnSoundServer(); }
};

} // namespace

TEST_F(OwnSoundServerTest, AnAttemptWhoseServerWasBroughtDownRunsAgainOnANewOneWithoutItsFailures)
{
    // A peer module that aborts the server it runs in takes the test's world with it: what that
    // attempt saw counts for nothing, and it runs again on a fresh server.
    int attempts = 0;
    const qint64 first = ownServer()->processId();
    const int result = runOnOwnServer([&] {
        ++attempts;
        if (attempts == 1) {
            ADD_FAILURE() << "seen by the attempt whose server went down";
            ::kill(pid_t(ownServer()->processId()), SIGKILL);
            testenv::waitUntil([&] { return !ownServer()->isRunning(); }, std::chrono::seconds(10));
        }
        return attempts;
    });
    EXPECT_EQ(result, 2);
    ASSERT_NE(ownServer(), nullptr);
    EXPECT_TRUE(ownServer()->isRunning());
    EXPECT_NE(ownServer()->processId(), first);
    const auto info = testenv::run(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    EXPECT_TRUE(info.out.contains(mainSink.toUtf8())) << "the new server has the environment's sinks";
}

TEST_F(OwnSoundServerTest, AGraphPacedByADeepOutputWaitsWhileTheServerHoldsEnough)
{
    // A server that holds 300 ms asks again only once it has room, and under load it goes well
    // over 100 ms without asking. Meanwhile the graph must not render on its own beat: what it
    // rendered would pile up unread, and the output would later drop it, audio and all. The
    // server is stopped for 150 ms here, as a server held up is.
    constexpr double kTone = 1234.5;
    const QString sink = privateSink(QStringLiteral("zz_deep"));
    auto device = waitForDevice(sink, false);
    ASSERT_TRUE(device);
    LMAudioGraph graph;
    graph.setVirtualClock(nullptr);
    auto tone = std::make_shared<ToneSourceNode>(kTone, 0.5);
    auto output = std::make_shared<LMKAudioDeviceOutputNode>();
    output->setDevice(device);
    output->setBufferMs(1000);
    graph.addNode(tone);
    graph.addNode(output);
    tone->output()->connectToInput(output->input());
    graph.start();
    ASSERT_TRUE(output->started());
    ASSERT_TRUE(testenv::waitUntil([&] { return graph.cyclesRendered() > 0; }));
    // A null sink that was idle renders far ahead at first, and asks for nothing for about two
    // seconds after the stream's first fill: the stops come after that.
    Recording recording(sink + QStringLiteral(".monitor"));
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(3500));

    const pid_t server = pid_t(ownServer()->processId());
    std::vector<uint64_t> renderedWhileStopped;
    for (int stop = 0; stop < 3; ++stop) {
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        // What was under way when it stopped has been asked for already.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t before = graph.cyclesRendered();
        std::this_thread::sleep_for(std::chrono::milliseconds(130));
        renderedWhileStopped.push_back(graph.cyclesRendered() - before);
        ASSERT_EQ(::kill(server, SIGCONT), 0);
        testenv::waitUntil([] { return false; }, std::chrono::milliseconds(700));
    }
    const auto recorded = recording.finish(0.5);
    graph.stop();
    for (const uint64_t cycles : renderedWhileStopped)
        EXPECT_LE(cycles, 1u) << "cycles rendered while the server asked for nothing";
    // From half a second before the first stop on.
    const size_t from = size_t(3.0 * 44100);
    ASSERT_GT(recorded.size() / 2, from + 44100) << "too little was recorded";
    ASSERT_GT(tones::channelLevelDb(recorded, 2, 0, int64_t(from), 16384, kTone, 44100), -20.0) << "no tone there";
    size_t brokenAt = 0;
    EXPECT_LT(largestSineBreak(recorded, from, kTone, 44100, &brokenAt), 1e-3)
        << "audio went missing at " << double(brokenAt) / 44100 << " s of the recording (the stops from 3.5 s on)";
}
