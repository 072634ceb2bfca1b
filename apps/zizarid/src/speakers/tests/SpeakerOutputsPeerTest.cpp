// Every output of one source together: two device speakers on the sound server and an AirPlay
// speaker (shairport-sync) play one click train from one audio graph. The device speakers'
// clicks line up, and the receiver plays the train bit for bit. Then a device goes away under
// each device speaker: the local speaker warns and stays connected, the Bluetooth one goes quiet.

#include "AudioTestFixture.h"
#include "EngineTestSupport.h"
#include "RemoteSpeakerTestSupport.h"
#include "dovovuzorazkit2/LMCallbackSinkAudioNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "engine/CWRemoteSpeaker.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWPreferences.h"
#include "speakers/CWSpeakerAudioProcessor.h"
#include "speakers/SVDeviceSpeaker.h"
#include "speakers/SVDeviceSpeakerManager.h"
#include "support/PulseTestSupport.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iostream>

using namespace std::chrono_literals;
using namespace enginetest;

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

/// A source that plays silence until armed, then the train once, then silence again.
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

/// Records a source of `channels` channels until stopped.
class Recorder
{
public:
    Recorder(const QString &source, int channels) : m_channels(channels)
    {
        m_parec.start(QStringLiteral("parec"),
                      {QStringLiteral("--device=%1").arg(source), QStringLiteral("--format=float32le"),
                       QStringLiteral("--rate=44100"), QStringLiteral("--channels=%1").arg(channels),
                       QStringLiteral("--latency-msec=20")});
        m_started = m_parec.waitForStarted(5000);
    }
    bool started() const { return m_started; }
    void poll() { m_bytes += m_parec.readAllStandardOutput(); }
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
    void startGraph()
    {
        processor = CWSpeakerAudioProcessor::sharedAudioProcessor();
        source = std::make_shared<ClickSourceNode>(train);
        tap = std::make_shared<LMCallbackSinkAudioNode>(
            [processor = processor](LMCallbackSinkAudioNode *, const std::shared_ptr<LMAudioBuffer> &buffer) {
                processor->processAudioBuffer(buffer);
            });
        graph.addNode(source);
        graph.addNode(tap);
        source->output()->connectToInput(tap->input());
        manager = std::make_unique<SVDeviceSpeakerManager>(&graph, tap);
        graph.start();
    }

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

TEST_F(SpeakerOutputsTest, TwoDevicesAndAnAirPlayReceiverPlayOneClickTrainTogether)
{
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

    startGraph();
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

    Recorder recorder(QStringLiteral("zz_outputs4.monitor"), 4);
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
    double worst = 0;
    for (int i = 0; i < kClicks; ++i)
        worst = std::max(worst, std::fabs(double(a[size_t(i)]) - double(b[size_t(i)])) / kRate);
    std::cout << "device speakers' clicks apart by at most " << worst * 1000.0 << " ms\n";
    EXPECT_LE(worst, 0.001);

    const QByteArray bytes = receiver.audio();
    std::vector<int16_t> played(size_t(bytes.size()) / 2);
    std::memcpy(played.data(), bytes.constData(), played.size() * 2);
    const auto join = enginetest::joinPlayedToSignal(played, train);
    ASSERT_TRUE(join) << "the receiver did not play the train";
    EXPECT_EQ(join->signalFrame, 0u);
    EXPECT_EQ(join->matchedFrames, train.size() / 2) << "first difference at frame " << join->matchedFrames;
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

    startGraph();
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
