// Every output of one source together: two device speakers on the sound server and an AirPlay
// speaker (shairport-sync) play one click train from one audio graph. The device speakers'
// clicks line up, and the receiver plays the train bit for bit. Then a device goes away under
// each device speaker: the local speaker warns and stays connected, the Bluetooth one goes quiet.
// And a processor held up once, as a loaded desktop does, leaves a receiver that plays in time
// without a gap. A device speaker's volume and mute, set while it plays, reach what its device
// plays, and the computer's speaker moved to another device while it plays goes on there.

#include "AudioTestFixture.h"
#include "EngineTestSupport.h"
#include "RemoteSpeakerTestSupport.h"
#include "SpeakerAudioTestSupport.h"
#include "dovovuzorazkit2/LMCallbackSinkAudioNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMSyncNode.h"
#include "engine/CWRemoteSpeaker.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWPreferences.h"
#include "speakers/CWSpeakerAudioProcessor.h"
#include "speakers/SVDeviceSpeaker.h"
#include "speakers/SVDeviceSpeakerManager.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"
#include "virirez/FNErrorWindow.h"
#include "zirorez/au_time.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>

#include <atomic>
#include <functional>
#include <cstring>
#include <iostream>

using namespace std::chrono_literals;
using namespace enginetest;
using namespace speakeraudiotest;

namespace {

constexpr double kRate = 44100.0;
/// Clicks of one sample, at gaps that never repeat so that no two clicks can be mistaken.
constexpr int kClicks = 12;
constexpr float kClick = 0.5f; // exact in 16 bits

std::vector<int16_t> clickTrain()
{
    std::vector<int16_t> train(size_t(3.5 * kRate) * 2, 0);
    size_t at = 2205;
    for (int i = 0; i < kClicks; ++i) {
        train[at * 2] = 16384;
        train[at * 2 + 1] = 16384;
        at += 9000 + size_t(i) * 441; // 204 ms, then 10 ms longer each time
    }
    return train;
}

/// A source that plays silence until armed, then the signal once, then silence again.
class ClickSourceNode : public LMInOutAudioNode
{
public:
    explicit ClickSourceNode(std::vector<int16_t> train) : m_train(std::move(train)) {}
    std::atomic<bool> armed{false};
    std::atomic<bool> done{false};

protected:
    bool isAudioSource() const override { return true; }
    void renderAudio(int64_t sampleTime, uint32_t frames) override
    {
        auto buffer = outputBuffer(2, frames, sampleTime);
        const size_t trainFrames = m_train.size() / 2;
        for (uint32_t i = 0; i < frames; ++i) {
            float left = 0.0f;
            float right = 0.0f;
            if (armed.load(std::memory_order_relaxed) && m_position < trainFrames) {
                left = float(m_train[m_position * 2]) / 32768.0f;
                right = float(m_train[m_position * 2 + 1]) / 32768.0f;
                if (++m_position == trainFrames)
                    done.store(true, std::memory_order_relaxed);
            }
            buffer->channel(0)[i] = left;
            buffer->channel(1)[i] = right;
        }
        writeAudio(buffer);
    }

private:
    const std::vector<int16_t> m_train;
    size_t m_position = 0;
};

/// The frames at which clicks start on one channel of interleaved samples.
std::vector<size_t> clickFrames(const std::vector<float> &samples, size_t channels, size_t channel)
{
    std::vector<size_t> found;
    const size_t frames = samples.size() / channels;
    for (size_t f = 0; f < frames; ++f) {
        if (std::fabs(samples[f * channels + channel]) > kClick / 2) {
            found.push_back(f);
            f += 4410;
        }
    }
    return found;
}

/// Follows the output along the signal and answers the longest break in it (frames): where the
/// output left the signal, the difference between how far the output and the signal had moved
/// on when they met again. A frame stuffed in or taken out by a receiver's drift correction
/// counts 1; a resync that drops what was buffered counts the seconds it dropped. `breaks`
/// receives how many times the output left the signal.
size_t longestBreak(const std::vector<int16_t> &played, const std::vector<int16_t> &signal, size_t *breaks)
{
    const size_t signalFrames = signal.size() / 2;
    const std::span<const int16_t> all(played);
    auto join = joinPlayedToSignal(all, signal);
    if (!join)
        return signalFrames;
    size_t longest = join->signalFrame;
    size_t playedEnd = join->playedFrame + join->matchedFrames;
    size_t signalEnd = join->signalFrame + join->matchedFrames;
    *breaks = 0;
    while (signalEnd < signalFrames && *breaks < 1000) {
        ++*breaks;
        const size_t from = playedEnd + 1;
        const auto next = from * 2 < all.size() ? joinPlayedToSignal(all.subspan(from * 2), signal) : std::nullopt;
        if (!next)
            return std::max(longest, signalFrames - signalEnd);
        const int64_t playedMoved = int64_t(from + next->playedFrame) - int64_t(playedEnd);
        const int64_t signalMoved = int64_t(next->signalFrame) - int64_t(signalEnd);
        longest = std::max(longest, size_t(std::llabs(playedMoved - signalMoved)));
        playedEnd = from + next->playedFrame + next->matchedFrames;
        signalEnd = next->signalFrame + next->matchedFrames;
    }
    return longest;
}

/// Records a source of `channels` channels until stopped.
class Recorder
{
public:
    /// `channelMap`: the recorder's channel positions (the server's default order for four
    /// channels is not front pair then rear pair).
    Recorder(const QString &source, int channels, const QString &channelMap) : m_channels(channels)
    {
        m_parec.start(QStringLiteral("parec"),
                      {QStringLiteral("--device=%1").arg(source), QStringLiteral("--format=float32le"),
                       QStringLiteral("--rate=44100"), QStringLiteral("--channels=%1").arg(channels),
                       QStringLiteral("--channel-map=%1").arg(channelMap), QStringLiteral("--latency-msec=20")});
        m_started = m_parec.waitForStarted(5000);
    }
    bool started() const { return m_started; }
    void poll()
    {
        m_bytes += m_parec.readAllStandardOutput();
        if (m_firstBytesAt == 0 && !m_bytes.isEmpty())
            m_firstBytesAt = au_now() - double(m_bytes.size()) / (double(m_channels) * sizeof(float) * 44100.0);
    }
    /// About when the first recorded frame sounded (au_now clock): when the first bytes came,
    /// less what they held; good to the recorder's latency (tens of milliseconds).
    double startTime() const { return m_firstBytesAt; }
    size_t framesRecorded() const { return size_t(m_bytes.size()) / (size_t(m_channels) * sizeof(float)); }
    std::vector<float> stop()
    {
        poll();
        m_parec.terminate();
        m_parec.waitForFinished(3000);
        poll();
        std::vector<float> samples(size_t(m_bytes.size()) / sizeof(float) / size_t(m_channels) * size_t(m_channels));
        std::memcpy(samples.data(), m_bytes.constData(), samples.size() * sizeof(float));
        return samples;
    }

private:
    QProcess m_parec;
    QByteArray m_bytes;
    int m_channels;
    bool m_started = false;
    double m_firstBytesAt = 0;
};

class SpeakerOutputsTest : public pulsetest::PulseTest
{
protected:
    void SetUp() override
    {
        pulsetest::PulseTest::SetUp();
        if (HasFatalFailure())
            return;
        testenv::require("ZZ_TESTENV_RUN");
    }

    void TearDown() override
    {
        for (const auto &speaker : speakers)
            speaker->disconnect();
        if (remote) {
            remote->disconnect();
            testenv::waitUntil([&] { return remote->state() == CWSpeakerStateIdle; }, 20s);
        }
        manager.reset();
        graph.stop();
        FNErrorWindow::setPresenter(nullptr);
        pulsetest::PulseTest::TearDown();
    }

    /// Two device speakers and an AirPlay speaker play the click train from one graph. The
    /// receiver must play it bit for bit; `worst` receives how far apart the devices' clicks
    /// were (seconds).
    void playClickTrainEverywhere(double &worst)
    {
        // The sound server answers its clients at real-time priority, as the devices' own side
        // of a desktop does: each output buffers a few milliseconds, and what is measured is our
        // line-up, not whether the server's thread that takes in the streams got a core in time
        // while busy loops held both (the outputs then ran dry over and over, and the clicks
        // of the two devices, recorded in one sink, came up to 25 ms apart).
        const pulsetest::SoundServerAtRealTimePriority serverPriority;
        ASSERT_TRUE(serverPriority.raised());
        // Two outputs whose recordings share one clock: each plays into its own half of one
        // four-channel sink, whose monitor is recorded once. Separate monitors recorded by separate
        // recorders start at moments that cannot be known to a millisecond.
        const int mixModule = load(QStringLiteral("module-null-sink"),
                                   {QStringLiteral("sink_name=zz_outputs4"), QStringLiteral("rate=44100"),
                                    QStringLiteral("channels=4"), QStringLiteral("channel_map=front-left,front-right,rear-left,rear-right")});
        ASSERT_GE(mixModule, 0);
        for (const auto &[name, channels] : {std::pair{QStringLiteral("zz_out_a"), QStringLiteral("front-left,front-right")},
                                             std::pair{QStringLiteral("zz_out_b"), QStringLiteral("rear-left,rear-right")}}) {
            ASSERT_GE(load(QStringLiteral("module-remap-sink"),
                           {QStringLiteral("sink_name=%1").arg(name), QStringLiteral("master=zz_outputs4"),
                            QStringLiteral("channels=2"), QStringLiteral("master_channel_map=%1").arg(channels),
                            QStringLiteral("channel_map=front-left,front-right"), QStringLiteral("remix=no"),
                            QStringLiteral("rate=44100")}),
                      0);
        }
        const auto deviceA = deviceNamed(QStringLiteral("zz_out_a"));
        const auto deviceB = deviceNamed(QStringLiteral("zz_out_b"));
        ASSERT_TRUE(deviceA && deviceB);

        peers::ShairportOptions options;
        options.name = QStringLiteral("ZZ Outputs Receiver");
        options.port = 7770;
        options.udpPortBase = 7870;
        peers::ShairportReceiver receiver(options);
        QString error;
        ASSERT_TRUE(receiver.start(&error)) << error.toStdString();

        startGraph(train);
        CWPreferences::sharedPrefs().setLocalPlaybackDeviceArchive(deviceA->deviceArchive());
        auto local = connectDeviceSpeaker(std::make_shared<CWLocalSpeaker>());
        ASSERT_EQ(local->device(), deviceA);
        auto bluetooth = std::make_shared<CWBluetoothSpeaker>();
        bluetooth->setDevice(deviceB);
        connectDeviceSpeaker(bluetooth);

        const CWServiceRecordRef record = resolveRecord(receiver.serviceName(), QStringLiteral("_raop._tcp."));
        ASSERT_TRUE(record);
        remote = CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, nullptr);
        remote->connect();
        ASSERT_TRUE(testenv::waitUntil([&] { return remote->state() == CWSpeakerStateConnected; }, 20s))
            << receiver.log().toStdString();
        EXPECT_NEAR(manager->latency(), CWPreferences::sharedPrefs().localPlaybackLatency(), 1e-6)
            << "with an AirPlay speaker the devices wait for the network";

        Recorder recorder(QStringLiteral("zz_outputs4.monitor"), 4,
                          QStringLiteral("front-left,front-right,rear-left,rear-right"));
        ASSERT_TRUE(recorder.started());
        testenv::waitUntil([&] { recorder.poll(); return false; }, 2s); // the receiver's lead-in
        source->armed = true;
        ASSERT_TRUE(testenv::waitUntil([&] { recorder.poll(); return source->done.load(); }, 20s));
        // The devices play the train after the common latency; the receiver needs its tail.
        testenv::waitUntil([&] { recorder.poll(); return false; }, 4s);
        const std::vector<float> recorded = recorder.stop();
        remote->disconnect();
        ASSERT_TRUE(testenv::waitUntil([&] { return remote->state() == CWSpeakerStateIdle; }, 20s));

        const auto a = clickFrames(recorded, 4, 0);
        const auto b = clickFrames(recorded, 4, 2);
        ASSERT_EQ(a.size(), size_t(kClicks)) << "device A";
        ASSERT_EQ(b.size(), size_t(kClicks)) << "device B";
        for (int i = 0; i < kClicks; ++i)
            worst = std::max(worst, std::fabs(double(a[size_t(i)]) - double(b[size_t(i)])) / kRate);
        std::cout << "device speakers' clicks apart by at most " << worst * 1000.0 << " ms (common latency "
                  << manager->latency() << " s; device latency and sync delay: " << local->latency() << " s "
                  << local->syncNode()->delay() << " ms, " << bluetooth->latency() << " s " << bluetooth->syncNode()->delay()
                  << " ms)\n";

        const QByteArray bytes = receiver.audio();
        std::vector<int16_t> played(size_t(bytes.size()) / 2);
        std::memcpy(played.data(), bytes.constData(), played.size() * 2);
        const auto join = enginetest::joinPlayedToSignal(played, train);
        ASSERT_TRUE(join) << "the receiver did not play the train";
        EXPECT_EQ(join->signalFrame, 0u);
        EXPECT_EQ(join->matchedFrames, train.size() / 2) << "first difference at frame " << join->matchedFrames;
    }

    std::shared_ptr<LMKAudioDevice> deviceNamed(const QString &uid)
    {
        std::shared_ptr<LMKAudioDevice> found;
        testenv::waitUntil([&] {
            found = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(uid, false);
            return found != nullptr;
        }, 10s);
        return found;
    }

    /// The graph: the click source feeds the processor (for network speakers) and, through
    /// the processor's tap, the device speakers.
    void startGraph(const std::vector<int16_t> &signal)
    {
        source = std::make_shared<ClickSourceNode>(signal);
        startGraphWith(source);
    }

    void startGraphWith(const std::shared_ptr<LMInOutAudioNode> &sourceNode)
    {
        processor = CWSpeakerAudioProcessor::sharedAudioProcessor();
        tap = std::make_shared<LMCallbackSinkAudioNode>(
            [processor = processor](LMCallbackSinkAudioNode *, const std::shared_ptr<LMAudioBuffer> &buffer) {
                processor->processAudioBuffer(buffer);
            });
        graph.addNode(sourceNode);
        graph.addNode(tap);
        sourceNode->output()->connectToInput(tap->input());
        manager = std::make_unique<SVDeviceSpeakerManager>(&graph, tap);
        graph.start();
    }

    /// Starts the graph with the test tone and the computer's speaker on `device`.
    std::shared_ptr<CWLocalSpeaker> playToneOnTheComputer(const std::shared_ptr<LMKAudioDevice> &device)
    {
        startGraphWith(std::make_shared<pulsetest::ToneSourceNode>(kToneFrequency, kToneAmplitude));
        CWPreferences::sharedPrefs().setLocalPlaybackDeviceArchive(device->deviceArchive());
        auto local = connectDeviceSpeaker(std::make_shared<CWLocalSpeaker>());
        EXPECT_EQ(local->device(), device);
        return local;
    }

    /// The levels of `sinks` once they are `expected` (within `tolerance`), or the last read when
    /// they are not within `timeout`. A change takes a moment to reach a device, and outputs
    /// that have just started on a loaded machine may run dry a few times before they have
    /// lined up (a tone read then at two thirds of its level): what is waited for is the level,
    /// not a time; that it then holds is for the caller to read again.
    std::vector<double> levelsReach(const QStringList &sinks, const std::vector<double> &expected,
                                    double tolerance = 0.01, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::vector<double> levels;
        testenv::waitUntil([&] {
            levels = levelsNow(sinks, expected);
            for (size_t i = 0; i < expected.size(); ++i)
                if (i >= levels.size() || std::fabs(levels[i] - expected[i]) > tolerance)
                    return false;
            return true;
        }, timeout);
        return levels;
    }

    /// The level (amplitude of the test tone) each sink plays now: what its monitor records
    /// once whatever the output had buffered before has played out. A sink that nothing plays
    /// on is suspended by the server and records nothing: its level is 0. `expected` tells which
    /// sinks should play (above 0): their recorders are waited for, as one starts slowly on a
    /// loaded machine (3 s once gave one too little to measure, read as silence); one that
    /// should be silent is given as long as those take, and at least 3 s, to record anything.
    std::vector<double> levelsNow(const QStringList &sinks, const std::vector<double> &expected)
    {
        testenv::waitUntil([] { return false; }, kSettle);
        std::vector<std::unique_ptr<Recorder>> recorders;
        for (const QString &sink : sinks) {
            recorders.push_back(std::make_unique<Recorder>(sink + QStringLiteral(".monitor"), 2,
                                                           QStringLiteral("front-left,front-right")));
            EXPECT_TRUE(recorders.back()->started());
        }
        // The recorder's first tenth of a second may hold what the sink played before it.
        const auto skip = size_t(0.1 * kRate);
        const auto measured = size_t(0.4 * kRate);
        const QDeadlineTimer silentOnes(3s);
        testenv::waitUntil([&] {
            bool playing = true;
            bool silent = true;
            for (size_t i = 0; i < recorders.size(); ++i) {
                recorders[i]->poll();
                const bool enough = recorders[i]->framesRecorded() >= skip + measured;
                if (i < expected.size() && expected[i] > 0)
                    playing = playing && enough;
                else
                    silent = silent && (enough || silentOnes.hasExpired());
            }
            return playing && silent;
        }, 20s);
        std::vector<double> levels;
        for (const auto &recorder : recorders) {
            const std::vector<float> samples = recorder->stop();
            const size_t frames = samples.size() / 2;
            levels.push_back(frames <= skip ? 0.0 : steadyAmplitude(samples.data() + skip * 2, std::min(frames - skip, measured)));
        }
        return levels;
    }

    /// The tone's amplitude over most of the stereo `frames`: the median of 40 ms blocks, so
    /// that a moment of the server's own (a frame put in to line the outputs up, a short
    /// underrun on a loaded machine) does not count.
    static double steadyAmplitude(const float *samples, size_t frames)
    {
        constexpr auto block = size_t(0.04 * kRate); // a whole number of the tone's periods
        std::vector<double> amplitudes;
        for (size_t at = 0; at + block <= frames; at += block) {
            double sum = 0;
            for (size_t f = at; f < at + block; ++f)
                sum += double(samples[f * 2]) * double(samples[f * 2]);
            amplitudes.push_back(std::sqrt(2.0 * sum / double(block)));
        }
        if (amplitudes.empty())
            return 0.0;
        std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2, amplitudes.end());
        return amplitudes[amplitudes.size() / 2];
    }

    static constexpr double kToneFrequency = 1000.0;
    static constexpr double kToneAmplitude = 0.5;
    /// Longer than a device speaker's buffering alone (no network speaker holds the latency up).
    static constexpr std::chrono::milliseconds kSettle{600};

    template<typename Speaker>
    std::shared_ptr<Speaker> connectDeviceSpeaker(std::shared_ptr<Speaker> speaker)
    {
        speaker->setVolume(1.0f);
        speaker->connect();
        EXPECT_EQ(speaker->state(), uint32_t(CWSpeakerStateConnected));
        speakers.push_back(speaker);
        return speaker;
    }

    const std::vector<int16_t> train = clickTrain();
    LMAudioGraph graph;
    std::shared_ptr<CWSpeakerAudioProcessor> processor;
    std::shared_ptr<ClickSourceNode> source;
    std::shared_ptr<LMCallbackSinkAudioNode> tap;
    std::unique_ptr<SVDeviceSpeakerManager> manager;
    std::vector<std::shared_ptr<SVDeviceSpeaker>> speakers;
    std::shared_ptr<CWRemoteSpeaker> remote;
};

} // namespace

TEST_F(SpeakerOutputsTest, TwoDevicesAndAnAirPlayReceiverPlayOneClickTrain)
{
    double worst = 0;
    ASSERT_NO_FATAL_FAILURE(playClickTrainEverywhere(worst));
}

// Each device's stream fills its own buffer from the cycle it starts in; the output nodes move
// their streams to one line-up measured from the server's timing snapshots, and follow a stream
// that ran dry on a loaded machine within a few cycles.
TEST_F(SpeakerOutputsTest, TwoDevicesClicksLineUpWithinAMillisecond)
{
    double worst = 0;
    ASSERT_NO_FATAL_FAILURE(playClickTrainEverywhere(worst));
    EXPECT_LE(worst, 0.001);
}

TEST_F(SpeakerOutputsTest, AProcessorStalledOnceLeavesAReceiverThatPlaysInTimeWithoutAGap)
{
    // The receiver plays on a sink of the sound server, in time, so a sync that moved its
    // timeline would make it start over and drop what it had.
    const QString sink = privateSink(QStringLiteral("zz_stall_receiver"));
    peers::ShairportOptions options;
    options.name = QStringLiteral("ZZ Stall Receiver");
    options.port = 7790;
    options.udpPortBase = 7890;
    options.outputBackend = QStringLiteral("pa");
    options.paSink = sink;
    // At the sound server's real-time priority, as a receiver playing to it runs on a desktop: what
    // is measured is our timeline, not whether the receiver's own thread got a core in time
    // while the rest of the suite loads the machine (it once ran dry for 107 ms that way).
    options.realTime = true;
    peers::ShairportReceiver receiver(options);
    QString error;
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();

    const std::vector<int16_t> music = testSignal(size_t(5.5 * kRate));
    startGraph(music);
    const CWServiceRecordRef record = resolveRecord(receiver.serviceName(), QStringLiteral("_raop._tcp."));
    ASSERT_TRUE(record);
    Recorder recorder(sink + QStringLiteral(".monitor"), 2, QStringLiteral("front-left,front-right"));
    ASSERT_TRUE(recorder.started());
    remote = CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, nullptr);
    remote->connect();
    ASSERT_TRUE(testenv::waitUntil([&] { return remote->state() == CWSpeakerStateConnected; }, 20s))
        << receiver.log().toStdString();
    // The thread that hands audio out wakes 150 ms late once, just as a sync is due, a second
    // into the signal.
    testenv::waitUntil([&] { recorder.poll(); return false; }, 2s);
    const double armedAt = double(processor->statistics().framesPacketized) / kRate;
    auto staller = std::make_shared<StallingSpeaker>(graph.framesPerCycle(), armedAt + 1.0, 150ms);
    processor->addSpeaker(staller);
    const double armedTime = au_now();
    source->armed = true;
    ASSERT_TRUE(testenv::waitUntil([&] { recorder.poll(); return source->done.load(); }, 20s));
    testenv::waitUntil([&] { recorder.poll(); return false; }, 3s); // the receiver's latency
    const std::vector<float> recorded = recorder.stop();
    processor->removeSpeaker(staller);
    EXPECT_TRUE(staller->stalled);

    std::vector<int16_t> played(recorded.size());
    for (size_t i = 0; i < recorded.size(); ++i)
        played[i] = int16_t(std::lround(std::clamp(recorded[i] * 32768.0f, -32768.0f, 32767.0f)));
    const auto join = joinPlayedToSignal(played, music);
    ASSERT_TRUE(join) << "the receiver did not play the signal\n" << receiver.log().toStdString();
    std::cout << "capture to receiver's sink: about "
              << recorder.startTime() + double(join->playedFrame) / kRate - armedTime
              << " s measured (to the recorder's latency), sync latency sent " << 77175 / kRate << " s\n";
    EXPECT_EQ(join->signalFrame, 0u);
    // Played in time on a loaded machine, the sink may run dry for a moment or the receiver may
    // stuff a frame; a timeline that moved would make it start over and drop seconds.
    size_t breaks = 0;
    const size_t longest = longestBreak(played, music, &breaks);
    std::cout << "output left the signal " << breaks << " times, longest break " << longest << " frames\n";
    EXPECT_LE(longest, size_t(0.1 * kRate)) << receiver.log().toStdString();
}

TEST_F(SpeakerOutputsTest, UnloadingASinkWarnsForTheLocalSpeakerOnlyAndKeepsBothConnected)
{
    auto presenter = std::make_shared<FNHeadlessErrorPresenter>();
    FNErrorWindow::setPresenter(presenter);
    const auto sink = [&](const QString &name) {
        return load(QStringLiteral("module-null-sink"),
                    {QStringLiteral("sink_name=%1").arg(name), QStringLiteral("rate=44100"), QStringLiteral("channels=2")});
    };
    const int localSink = sink(QStringLiteral("zz_gone_local"));
    const int bluetoothSink = sink(QStringLiteral("zz_gone_bt"));
    ASSERT_GE(localSink, 0);
    ASSERT_GE(bluetoothSink, 0);
    const auto localDevice = deviceNamed(QStringLiteral("zz_gone_local"));
    const auto bluetoothDevice = deviceNamed(QStringLiteral("zz_gone_bt"));
    ASSERT_TRUE(localDevice && bluetoothDevice);

    startGraph(train);
    CWPreferences::sharedPrefs().setLocalPlaybackDeviceArchive(localDevice->deviceArchive());
    auto local = connectDeviceSpeaker(std::make_shared<CWLocalSpeaker>());
    auto bluetooth = std::make_shared<CWBluetoothSpeaker>();
    bluetooth->setDevice(bluetoothDevice);
    connectDeviceSpeaker(bluetooth);
    ASSERT_TRUE(testenv::waitUntil([&] { return local->outputNode()->started() && bluetooth->outputNode()->started(); }, 10s));

    unload(bluetoothSink);
    ASSERT_TRUE(testenv::waitUntil([&] { return !bluetooth->outputNode()->started(); }, 10s));
    unload(localSink);
    ASSERT_TRUE(testenv::waitUntil([&] { return !presenter->presentations().empty(); }, 10s));
    testenv::waitUntil([] { return false; }, 500ms); // a warning for the Bluetooth speaker would show now

    const auto shown = presenter->presentations();
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(shown[0].error);
    EXPECT_EQ(shown[0].error->localizedDescription(), QStringLiteral("Missing Audio Device"));
    EXPECT_EQ(local->state(), uint32_t(CWSpeakerStateConnected));
    EXPECT_EQ(bluetooth->state(), uint32_t(CWSpeakerStateConnected));
}

TEST_F(SpeakerOutputsTest, VolumeAndMuteSetWhileADeviceSpeakerPlaysReachItsDevice)
{
    const QString localSink = privateSink(QStringLiteral("zz_level_local"));
    const QString bluetoothSink = privateSink(QStringLiteral("zz_level_bt"), QStringLiteral("device.bus=bluetooth"));
    const auto localDevice = deviceNamed(localSink);
    const auto bluetoothDevice = deviceNamed(bluetoothSink);
    ASSERT_TRUE(localDevice && bluetoothDevice);
    auto local = playToneOnTheComputer(localDevice);
    auto bluetooth = std::make_shared<CWBluetoothSpeaker>();
    bluetooth->setDevice(bluetoothDevice);
    connectDeviceSpeaker(bluetooth);
    ASSERT_TRUE(testenv::waitUntil([&] { return local->outputNode()->started() && bluetooth->outputNode()->started(); }, 10s));

    // Each step changes one speaker only, so that a change that reaches the wrong output, or
    // none, shows. Amplitudes of the tone (0.5 at full volume) on the computer's and the
    // Bluetooth device.
    struct Step
    {
        const char *what;
        std::function<void()> change;
        double local;
        double bluetooth;
    } steps[] = {
        {"both at full volume", [] {}, 0.5, 0.5},
        {"the computer at half volume", [&] { local->setVolume(0.5f); }, 0.25, 0.5},
        {"the Bluetooth speaker at a quarter", [&] { bluetooth->setVolume(0.25f); }, 0.25, 0.125},
        {"the computer muted", [&] { local->setMuted(true); }, 0.0, 0.125},
        {"the Bluetooth speaker muted too", [&] { bluetooth->setMuted(true); }, 0.0, 0.0},
        {"the computer unmuted: its volume again", [&] { local->setMuted(false); }, 0.25, 0.0},
        {"the Bluetooth speaker unmuted at full volume", [&] { bluetooth->setMuted(false); bluetooth->setVolume(1.0f); }, 0.25, 0.5},
    };
    // Each level is waited for, then read twice more: the outputs must hold it, not only reach
    // it (two outputs lining each other up once kept putting silence in for good, which no later
    // read gets past). Each of the two is given 5 s: on a loaded machine an output that ran dry
    // over most of one 0.4 s read (the tone at 40-80 % of its level, seen with the suite's
    // heaviest tests beside it) plays its level again at the next.
    for (const Step &step : steps) {
        step.change();
        for (int reading = 1; reading <= 3; ++reading) {
            const std::vector<double> levels =
                levelsReach({localSink, bluetoothSink}, {step.local, step.bluetooth}, 0.01, reading == 1 ? 20s : 5s);
            ASSERT_EQ(levels.size(), 2u);
            EXPECT_NEAR(levels[0], step.local, 0.01) << step.what << ", reading " << reading << ": the computer's device";
            EXPECT_NEAR(levels[1], step.bluetooth, 0.01) << step.what << ", reading " << reading << ": the Bluetooth device";
        }
        EXPECT_EQ(local->state(), uint32_t(CWSpeakerStateConnected)) << step.what;
        EXPECT_EQ(bluetooth->state(), uint32_t(CWSpeakerStateConnected)) << step.what;
    }
}

TEST_F(SpeakerOutputsTest, TheComputerMovedToAnotherDeviceWhilePlayingPlaysThere)
{
    const QString firstSink = privateSink(QStringLiteral("zz_move_first"));
    const QString secondSink = privateSink(QStringLiteral("zz_move_second"));
    const auto first = deviceNamed(firstSink);
    const auto second = deviceNamed(secondSink);
    ASSERT_TRUE(first && second);
    auto local = playToneOnTheComputer(first);
    local->setVolume(0.5f);
    ASSERT_TRUE(testenv::waitUntil([&] { return local->outputNode()->started(); }, 10s));
    std::vector<double> levels = levelsReach({firstSink, secondSink}, {0.25, 0.0});
    EXPECT_NEAR(levels[0], 0.25, 0.01) << "before the move: the first device";
    EXPECT_NEAR(levels[1], 0.0, 0.01);

    // As the settings window does: the preference changes, and the speaker follows it.
    CWPreferences::sharedPrefs().setLocalPlaybackDeviceArchive(second->deviceArchive());
    EXPECT_EQ(local->device(), second);
    levels = levelsReach({firstSink, secondSink}, {0.0, 0.25});
    EXPECT_NEAR(levels[0], 0.0, 0.01) << "after the move the first device is silent";
    EXPECT_NEAR(levels[1], 0.25, 0.01) << "after the move: the second device, at the speaker's volume";
    EXPECT_EQ(local->state(), uint32_t(CWSpeakerStateConnected));

    // And back, muted on the way: the mute goes with it.
    local->setMuted(true);
    CWPreferences::sharedPrefs().setLocalPlaybackDeviceArchive(first->deviceArchive());
    levels = levelsReach({firstSink, secondSink}, {0.0, 0.0});
    EXPECT_NEAR(levels[0], 0.0, 0.01) << "moved back while muted";
    EXPECT_NEAR(levels[1], 0.0, 0.01);
    local->setMuted(false);
    levels = levelsReach({firstSink, secondSink}, {0.25, 0.0});
    EXPECT_NEAR(levels[0], 0.25, 0.01) << "unmuted on the first device";
    EXPECT_NEAR(levels[1], 0.0, 0.01);
}
