// Device speakers on the offline device backend: the common latency and every speaker's sync
// delay as speakers come and go, the delay's clamp, the local speaker without a device, and
// what a device that goes away does to the local and to a Bluetooth speaker.

#include "AudioTestFixture.h"
#include "RecordingSpeaker.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMSyncNode.h"
#include "shell/CWPreferences.h"
#include "speakers/SVDeviceSpeaker.h"
#include "speakers/SVDeviceSpeakerManager.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

/// An AirPlay speaker as the manager sees one: it only counts it.
class FakeAirPlaySpeaker : public RecordingSpeaker
{
public:
    // A connected speaker of this type raises the common latency to the network preference but
    // adds no node, so the graph still counts five nodes until the Cast speaker connects.
    unsigned speakerType() const override { return CWSpeakerTypeRemote; }
};

/// A Cast speaker with its node.
class FakeCastSpeaker : public RecordingSpeaker, public SVCastNodeSpeaker
{
public:
    unsigned speakerType() const override { return CWSpeakerTypeChromecast; }
    std::shared_ptr<LMInOutAudioNode> castvaleNode() const override { return node; }
    // Made together with the speaker, so castvaleNode() hands out one and the same node for
    // connecting and for disconnecting.
    std::shared_ptr<LMInOutAudioNode> node = std::make_shared<LMInOutAudioNode>();
};

/// One click, at graph time `at`.
class OneClickNode : public LMInOutAudioNode
{
public:
    explicit OneClickNode(int64_t at) : m_at(at) {}

protected:
    bool isAudioSource() const override { return true; }
    // The click is placed by absolute graph time, not by position in the buffer: for 2048, a
    // buffer starting at 2048 has it in frame 0, one starting at 1900 in frame 148, and the rest
    // is silence.
    void renderAudio(int64_t sampleTime, uint32_t frames) override
    {
        auto buffer = outputBuffer(2, frames, sampleTime);
        for (uint32_t i = 0; i < frames; ++i) {
            const float value = sampleTime + i == m_at ? 0.5f : 0.0f;
            buffer->channel(0)[i] = value;
            buffer->channel(1)[i] = value;
        }
        writeAudio(buffer);
    }

private:
    const int64_t m_at;
};

// Owns the graph, the node that feeds the speakers, the manager under test and every speaker a
// test makes, so that TearDown can take them apart in order.
class DeviceSpeakerTest : public FileBackendTest
{
protected:
    void SetUp() override
    {
        connecting = std::make_shared<LMInOutAudioNode>();
        graph.addNode(connecting);
        manager = std::make_unique<SVDeviceSpeakerManager>(&graph, connecting);
    }

    void TearDown() override
    {
        // Disconnecting takes a speaker's nodes off the graph, so it comes before the manager goes
        // and the graph stops. Speakers a test has already disconnected are simply disconnected
        // again.
        for (const auto &speaker : speakers)
            speaker->disconnect();
        manager.reset();
        graph.stop();
    }

    /// An output device with this latency, and a Bluetooth speaker on it.
    std::shared_ptr<CWBluetoothSpeaker> speakerWithLatency(uint32_t latencyFrames, double rate = 44100)
    {
        LMKFileAudioBackend::DeviceDescription desc;
        desc.uid = uniqueName("out");
        desc.name = desc.uid;
        desc.shortName = desc.uid;
        desc.sampleRate = rate;
        desc.latencyFrames = latencyFrames;
        desc.isBluetooth = true;
        backend()->addDevice(desc);
        auto speaker = std::make_shared<CWBluetoothSpeaker>();
        // The device is looked up by the unique name it was just added under; false asks for the
        // output side.
        speaker->setDevice(device(desc.uid, false));
        speakers.push_back(speaker);
        return speaker;
    }

    // The delay is in milliseconds, while latencies are in seconds. Use it on connected speakers
    // only: syncNode() is null after a disconnect, and this dereferences it.
    static double delayOf(const SVDeviceSpeaker &speaker) { return speaker.syncNode()->delay(); }

    // Declared first and so destroyed last, because the manager keeps the graph's address.
    LMAudioGraph graph;
    std::shared_ptr<LMInOutAudioNode> connecting;
    std::unique_ptr<SVDeviceSpeakerManager> manager;
    std::vector<std::shared_ptr<CWSpeaker>> speakers;
};

} // namespace

TEST_F(DeviceSpeakerTest, DeviceLatencyIsItsFramesOverItsRate)
{
    struct Case
    {
        uint32_t frames;
        double rate;
        double latency;
    } cases[] = {{441, 44100, 0.01}, {9600, 48000, 0.2}, {0, 44100, 0.0}};
    // Speakers from earlier rounds stay connected. latency() is the speaker's own value, so the
    // 0.2 s device does not show in the round that expects 0.0.
    for (const Case &c : cases) {
        auto speaker = speakerWithLatency(c.frames, c.rate);
        speaker->connect(); // the latency is read while connected
        EXPECT_NEAR(speaker->latency(), c.latency, 1e-9) << c.frames << " frames at " << c.rate;
        speaker->setSyncOffset(0.05f);
        EXPECT_NEAR(speaker->latency(), c.latency + 0.05, 1e-6) << "the sync offset is added";
    }
    CWBluetoothSpeaker without;
    EXPECT_EQ(without.latency(), 0.0) << "no device, no latency";
}

TEST_F(DeviceSpeakerTest, CommonLatencyFollowsTheSpeakersThatAreConnected)
{
    auto local = speakerWithLatency(441);   // 0.01 s
    auto other = speakerWithLatency(8820);  // 0.2 s
    // Set before connecting, so the first common latency must already include it: 0.01 + 0.05 =
    // 0.06 s.
    local->setSyncOffset(0.05f);

    local->connect();
    EXPECT_NEAR(manager->latency(), 0.06, 1e-6) << "alone: its own latency and offset";
    EXPECT_NEAR(delayOf(*local), 0.0, 1e-3);
    // Back to zero, so that the numbers below rest on the bare 0.01 s of the device.
    local->setSyncOffset(0.0f);
    EXPECT_NEAR(manager->latency(), 0.01, 1e-6) << "a new offset recomputes at once";

    other->connect();
    EXPECT_NEAR(manager->latency(), 0.2, 1e-6);
    // The faster device waits for the slower one: 0.2 - 0.01 = 0.19 s, which is 190 ms. The
    // slowest itself waits for nothing.
    EXPECT_NEAR(delayOf(*local), 190.0, 1e-3);
    EXPECT_NEAR(delayOf(*other), 0.0, 1e-3);
    // Five is the connecting node plus two nodes for each of the two speakers.
    EXPECT_EQ(graph.nodes().size(), 5u) << "each device speaker hangs a sync and an output node on the graph";

    // An AirPlay speaker: every device waits for the network's latency.
    const double network = CWPreferences::sharedPrefs().localPlaybackLatency();
    auto airplay = std::make_shared<FakeAirPlaySpeaker>();
    auto cast = std::make_shared<FakeCastSpeaker>();
    speakers.push_back(airplay);
    speakers.push_back(cast);
    airplay->connect();
    EXPECT_NEAR(manager->latency(), network, 1e-6);
    // These numbers need a network latency of at least 0.2 s; below that the slow device's delay
    // would be clamped to zero.
    EXPECT_NEAR(delayOf(*local), (network - 0.01) * 1000.0, 1e-3);
    EXPECT_NEAR(delayOf(*other), (network - 0.2) * 1000.0, 1e-3);

    cast->connect();
    EXPECT_EQ(graph.nodes().size(), 6u) << "the Cast node hangs on the graph";
    // The AirPlay speaker leaves first, so the Cast speaker alone has to hold up the network
    // latency.
    airplay->disconnect();
    EXPECT_NEAR(manager->latency(), network, 1e-6) << "a Cast speaker still holds the network's latency";
    cast->disconnect();
    EXPECT_NEAR(manager->latency(), 0.2, 1e-6) << "the devices alone again";
    EXPECT_EQ(graph.nodes().size(), 5u);

    other->disconnect();
    EXPECT_NEAR(manager->latency(), 0.01, 1e-6);
    // What remains is the connecting node and the two nodes of the local speaker.
    EXPECT_EQ(graph.nodes().size(), 3u) << "a disconnected speaker's nodes leave the graph";
    EXPECT_EQ(other->syncNode(), nullptr);
}

TEST_F(DeviceSpeakerTest, EachDeviceIsDelayedSoThatItsClickSoundsWithTheSlowestDevice)
{
    // At 512 frames a cycle, frame 2048 comes after four full cycles, early enough to leave room
    // for the delay.
    auto click = std::make_shared<OneClickNode>(2048);
    graph.addNode(click);
    click->output()->connectToInput(connecting->input());
    auto fast = speakerWithLatency(441);  // 0.01 s
    auto slow = speakerWithLatency(8820); // 0.2 s
    // Both connect before the graph starts, so the delays are in place when the first sample is
    // rendered.
    fast->connect();
    slow->connect();
    graph.start();
    ASSERT_TRUE(advance(100)); // 100 cycles of 512 frames: 1.16 s
    // Finds the first frame whose left sample passes 0.25, half the click's height. Recordings are
    // interleaved stereo, hence f * 2; -1 means no click was played.
    const auto clickAt = [&](const CWBluetoothSpeaker &speaker) {
        const std::vector<float> played = backend()->recording(speaker.device()->deviceUID());
        for (size_t f = 0; f < played.size() / 2; ++f)
            if (played[f * 2] > 0.25f)
                return int64_t(f);
        return int64_t(-1);
    };
    // Both clicks must exist before they are compared: two misses would otherwise subtract to a
    // plausible 0.
    ASSERT_GE(clickAt(*slow), 0);
    ASSERT_GE(clickAt(*fast), 0);
    // What each device adds itself (its latency) is not in what it was given: the faster one was
    // given its click 190 ms later, so that both sound at once.
    EXPECT_EQ(clickAt(*fast) - clickAt(*slow), int64_t(std::llround(0.19 * 44100)));
}

TEST_F(DeviceSpeakerTest, ASyncDelayOutOfRangeIsClampedAndLoggedOnce)
{
    auto speaker = speakerWithLatency(4410); // 0.1 s
    speaker->connect();
    struct Case
    {
        // Seconds in, milliseconds out: with 0.1 s of its own, the speaker at 1.1 s gets 1000 ms,
        // and at 4.0 s it would need 3900 ms. The step back in range is what lets the last case
        // log again.
        double latency;
        double delay;
        bool logged;
    } cases[] = {
        {0.05, 0.0, true},      // below its own latency: would be -50 ms
        {0.02, 0.0, false},     // still out of range: logged once only
        {1.1, 1000.0, false},   // in range
        {4.0, SVDeviceSpeaker::kMaximumSyncDelay, true}, // above the sync node's maximum
    };
    for (const Case &c : cases) {
        ::testing::internal::CaptureStderr();
        // Set directly, past the manager: for a lone speaker the common latency equals its own, so
        // the delay would stay at 0 and in range.
        speaker->setGlobalLatency(c.latency);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NEAR(delayOf(*speaker), c.delay, 1e-6) << "latency " << c.latency;
        EXPECT_EQ(log.find("out of range") != std::string::npos, c.logged) << "latency " << c.latency << ": " << log;
    }
}

TEST_F(DeviceSpeakerTest, LocalSpeakerWithoutADeviceReportsItAndStaysIdle)
{
    // No output device at all, whatever tests ran before in this process: nothing to fall back to.
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    for (const auto &device : center.connectedOutputDevices())
        backend()->removeDevice(device->deviceUID(), false);
    // The center may learn of the removals later, so the test waits until its list is empty.
    ASSERT_TRUE(testenv::waitUntil([&] { return center.connectedOutputDevices().empty(); }));
    // Stored before the speaker is made, since its device is checked before connect(). No device
    // has this UID.
    CWPreferences::sharedPrefs().setLocalPlaybackDeviceArchive(QVariantMap{{QStringLiteral("deviceUID"), QStringLiteral("nowhere")}});
    auto local = std::make_shared<CWLocalSpeaker>();
    speakers.push_back(local);
    std::optional<Error> reported;
    NotificationObserver observer;
    // Observing starts before connect(), and the result is read right after it without waiting, so
    // the error has to arrive during the call.
    observer.observe(CWSpeakerDidReceiveErrorNotification, local.get(), [&](const Notification &notification) {
        reported = notification.userInfo.value(CWSpeakerErrorKey).value<Error>();
    });
    ASSERT_EQ(local->device(), nullptr);
    local->connect();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->domain(), QStringLiteral("CWZizaridErrorDomain"));
    EXPECT_EQ(reported->code(), -2600);
    // A failed connect must leave the speaker idle, not half connected.
    EXPECT_EQ(local->state(), uint32_t(CWSpeakerStateIdle));
    EXPECT_EQ(local->displayName(), local->name());
    EXPECT_EQ(local->longIdentifier(), QStringLiteral("com.rizudoza.zizarid.LocalSpeaker"));
    EXPECT_EQ(local->speakerType(), 1u);
}

TEST_F(DeviceSpeakerTest, ADeviceThatGoesAwayWarnsForTheLocalSpeakerOnlyAndBothStayConnected)
{
    // Collects the error windows in a list the test can count and read.
    auto presenter = std::make_shared<FNHeadlessErrorPresenter>();
    FNErrorWindow::setPresenter(presenter);

    auto bluetooth = speakerWithLatency(441);
    const QString localUID = uniqueName("out");
    LMKFileAudioBackend::DeviceDescription desc;
    // UID, name and short name all differ, so the checks can tell that the short one, "Desk", is
    // what the user sees.
    desc.uid = localUID;
    desc.name = QStringLiteral("Desk Speakers");
    desc.shortName = QStringLiteral("Desk");
    backend()->addDevice(desc);
    CWPreferences::sharedPrefs().setLocalPlaybackDeviceArchive(device(localUID, false)->deviceArchive());
    auto local = std::make_shared<CWLocalSpeaker>();
    speakers.push_back(local);
    ASSERT_TRUE(local->device());
    EXPECT_EQ(local->displayName(), local->name() + QStringLiteral(" (Desk)"));

    graph.start();
    local->connect();
    bluetooth->connect();
    // Both outputs must really be running first; otherwise the wait for a stopped output below
    // could pass without any device loss.
    ASSERT_TRUE(testenv::waitUntil([&] { return local->outputNode()->started() && bluetooth->outputNode()->started(); }));

    // The Bluetooth device goes first and its output is seen to stop, so a warning from it would
    // be counted along with the local speaker's.
    backend()->removeDevice(bluetooth->device()->deviceUID(), false);
    ASSERT_TRUE(testenv::waitUntil([&] { return !bluetooth->outputNode()->started(); }));
    backend()->removeDevice(localUID, false);
    ASSERT_TRUE(testenv::waitUntil([&] { return !presenter->presentations().empty(); }));
    // The condition is never true, so this just lets 200 ms pass; its result does not matter.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(200)); // anything more would show now

    const auto shown = presenter->presentations();
    ASSERT_EQ(shown.size(), 1u) << "the Bluetooth speaker goes silent without a warning";
    ASSERT_TRUE(shown[0].error);
    EXPECT_EQ(shown[0].error->localizedDescription(), QStringLiteral("Missing Audio Device"));
    EXPECT_TRUE(shown[0].informativeText.contains(QStringLiteral("The \"Desk\" output device does not appear")))
        << shown[0].informativeText.toStdString();
    ASSERT_EQ(shown[0].recoveryOptions.size(), 1);
    EXPECT_TRUE(shown[0].recoveryOptions[0].startsWith(QStringLiteral("Open ")));
    EXPECT_EQ(local->state(), uint32_t(CWSpeakerStateConnected));
    EXPECT_EQ(bluetooth->state(), uint32_t(CWSpeakerStateConnected));
    EXPECT_TRUE(local->displayName().contains(QStringLiteral("⚠️"))) << "a missing device is marked";
    // The presenter is set for the whole process and would otherwise stay in place for later
    // tests.
    FNErrorWindow::setPresenter(nullptr);
}
