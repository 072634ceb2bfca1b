#include "AudioTestFixture.h"

#include "dovovuzorazkit2/LMAudioVolumeListener.h"
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMKAudioPropertyListener.h"
#include "dovovuzorazkit2/LMKWaveFile.h"
#include "foundation/NotificationCenter.h"

#include <QVariantMap>

namespace {

/// How an output device plays for the line-up tests: it holds `held` frames before they sound,
/// and from graph time `dryAt` on everything sounds `dryFrames` later (its stream ran dry).
struct ClockedOutput {
    uint32_t held = 0;
    int64_t dryAt = 0;
    uint32_t dryFrames = 0;
    /// Whether the device tells that it played again after it ran dry (a sound server's stream
    /// does; a device that slipped inside the server does not).
    bool tellsRestart = true;
    /// From `readLateAt` until `readLateUntil` (graph time) readings of where it plays say
    /// `readLateFrames` later than it does.
    int64_t readLateAt = 0;
    int64_t readLateUntil = 0;
    uint32_t readLateFrames = 0;
};

class DeviceCenterFileTest : public FileBackendTest
{
protected:
    LMKAudioDeviceCenter &center() { return LMKAudioDeviceCenter::sharedCenter(); }

    /// One graph plays a click at graph time `clickAt` on two such devices; answers the frame at
    /// which it sounded on each (-1: not at all).
    std::pair<int64_t, int64_t> clickOnTwoOutputs(ClockedOutput specA, ClockedOutput specB, int64_t clickAt)
    {
        const auto firstClick = [](const std::vector<float> &played) {
            for (size_t f = 0; f < played.size() / 2; ++f)
                if (std::fabs(played[f * 2]) > 0.25f)
                    return int64_t(f);
            return int64_t(-1);
        };
        LMAudioGraph graph;
        const auto playedBy = [&, this](const ClockedOutput &description) {
            LMKFileAudioBackend::DeviceDescription desc;
            desc.uid = uniqueName("held");
            desc.name = desc.uid;
            desc.recordSeconds = 4;
            desc.bufferedFrames = description.held;
            const auto clock = [&graph, description] {
                const int64_t now = graph.sampleTime();
                return double(now + (now >= description.dryAt ? int64_t(description.dryFrames) : 0)) / graph.sampleRate();
            };
            desc.playbackClock = clock;
            desc.playbackReading = [&graph, description, clock] {
                const int64_t now = graph.sampleTime();
                const bool late = now >= description.readLateAt && now < description.readLateUntil;
                return clock() + (late ? double(description.readLateFrames) / graph.sampleRate() : 0.0);
            };
            desc.playbackStarts = [&graph, description] {
                const bool ranDry = description.dryFrames > 0 && graph.sampleTime() >= description.dryAt;
                return uint64_t(ranDry && description.tellsRestart ? 2 : 1);
            };
            backend()->addDevice(desc);
            return desc.uid;
        };
        const QString a = playedBy(specA);
        const QString b = playedBy(specB);
        auto source = std::make_shared<LMKAudioDeviceInputNode>();
        const auto click = [clickAt](float *const *channels, uint32_t count, uint32_t frames, int64_t start, double) {
            for (uint32_t c = 0; c < count; ++c)
                for (uint32_t i = 0; i < frames; ++i)
                    channels[c][i] = start + i == clickAt ? 0.5f : 0.0f;
        };
        source->setDevice(device(addGeneratorInput("click", click), true));
        auto outputA = std::make_shared<LMKAudioDeviceOutputNode>();
        outputA->setDevice(device(a, false));
        auto outputB = std::make_shared<LMKAudioDeviceOutputNode>();
        outputB->setDevice(device(b, false));
        chain(graph, {source, outputA});
        graph.addNode(outputB);
        source->output()->connectToInput(outputB->input());
        graph.start();
        const bool advanced = advance(uint32_t((clickAt + 44100) / graph.framesPerCycle()));
        graph.stop();
        EXPECT_TRUE(advanced);
        const std::pair clicks{firstClick(backend()->recording(a)), firstClick(backend()->recording(b))};
        backend()->removeDevice(a, false);
        backend()->removeDevice(b, false);
        return clicks;
    }
};

struct VolumeRecorder : LMAudioVolumeDelegate {
    std::vector<float> volumes;
    std::vector<bool> mutes;
    void audioVolumeListenerVolumeDidChange(LMAudioVolumeListener *, float volume) override { volumes.push_back(volume); }
    void audioVolumeListenerMuteDidChange(LMAudioVolumeListener *, bool muted) override { mutes.push_back(muted); }
};

struct PropertyRecorder : LMKAudioPropertyListenerDelegate {
    int calls = 0;
    void audioPropertyListenerCallback(LMKAudioPropertyListener *) override { ++calls; }
};

TEST_F(DeviceCenterFileTest, DevicesComeAndGoWithNotifications)
{
    int listChanges = 0;
    NotificationObserver observer;
    observer.observe(LMKAudioDeviceCenterDevicesDidChangeNotification, &center(),
                     [&](const Notification &) { ++listChanges; });
    const QString uid = addOutput();
    auto device = this->device(uid, false);
    ASSERT_TRUE(device);
    EXPECT_GE(listChanges, 1);
    EXPECT_TRUE(device->isConnected());
    EXPECT_NE(device->deviceID(), 0u);
    EXPECT_EQ(center().deviceWithID(device->deviceID(), false), device);
    auto outputs = center().connectedOutputDevices();
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), device), outputs.end());

    bool disconnected = false;
    observer.observe(LMKAudioDeviceConnectedDidChangeNotification, device.get(),
                     [&](const Notification &) { disconnected = !device->isConnected(); });
    const int before = listChanges;
    backend()->removeDevice(uid, false);
    ASSERT_TRUE(testenv::waitUntil([&] { return disconnected; }));
    EXPECT_GT(listChanges, before);
    EXPECT_EQ(center().deviceWithUID(uid, false), nullptr);
    EXPECT_EQ(device->deviceID(), 0u);

    // Back again: the same object, connected.
    LMKFileAudioBackend::DeviceDescription desc;
    desc.uid = uid;
    desc.name = QStringLiteral("Again");
    backend()->addDevice(desc);
    ASSERT_TRUE(testenv::waitUntil([&] { return device->isConnected(); }));
    EXPECT_EQ(this->device(uid, false), device);
    EXPECT_EQ(device->deviceName(), QStringLiteral("Again"));
}

TEST_F(DeviceCenterFileTest, PropertiesArchivesAndLookups)
{
    LMKFileAudioBackend::DeviceDescription desc;
    desc.uid = uniqueName("bt");
    desc.name = QStringLiteral("Headphones of a test");
    desc.shortName = QStringLiteral("Headphones");
    desc.isBluetooth = true;
    desc.isVirtual = false;
    desc.sampleRate = 48000;
    desc.latencyFrames = 9600;
    desc.volume = 0.25f;
    desc.muted = true;
    backend()->addDevice(desc);
    auto device = this->device(desc.uid, false);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isBluetooth());
    EXPECT_FALSE(device->isVirtual());
    EXPECT_EQ(device->sampleRate(), 48000.0);
    EXPECT_EQ(device->latency(), 9600u);
    EXPECT_EQ(device->shortName(), QStringLiteral("Headphones"));
    EXPECT_FLOAT_EQ(device->volume(), 0.25f);
    EXPECT_TRUE(device->isMuted());
    EXPECT_EQ(center().deviceWithUID(desc.uid, true), nullptr); // no input of that name

    EXPECT_EQ(center().deviceWithArchive(device->deviceArchive()), device);
    EXPECT_EQ(center().deviceWithArchive(QVariantMap{{QStringLiteral("uid"), QStringLiteral("nope")}}), nullptr);
    EXPECT_EQ(center().deviceWithArchive(QStringLiteral("garbage")), nullptr);
    EXPECT_EQ(center().deviceWithLegacyLMKit1PlistRepresentation(
                  QVariantMap{{QStringLiteral("deviceUID"), desc.uid}, {QStringLiteral("deviceName"), desc.name}}, false),
              device);

    backend()->setDefaultDevice(desc.uid, false);
    ASSERT_TRUE(testenv::waitUntil([&] { return center().defaultOutputDevice() == device; }));
    EXPECT_EQ(center().deviceWithUID(LMKAudioDeviceDefaultOutputDeviceUID, false), device);
    EXPECT_EQ(center().deviceWithID(LMKAudioDeviceDefaultOutputDeviceID, false), device);
}

TEST_F(DeviceCenterFileTest, ListenersHearVolumeMuteLatencyNameAndDefaultChanges)
{
    const QString uid = addOutput();
    auto device = this->device(uid, false);
    backend()->setDefaultDevice(uid, false);
    ASSERT_TRUE(testenv::waitUntil([&] { return center().defaultOutputDevice() == device; }));

    VolumeRecorder byID, byDefault;
    LMAudioVolumeListener fixed(device->deviceID(), false);
    LMAudioVolumeListener following(LMKAudioDeviceDefaultOutputDeviceID, false);
    fixed.startListeningWithVolumeDelegate(&byID);
    following.startListeningWithVolumeDelegate(&byDefault);
    PropertyRecorder latency;
    auto latencyListener = device->latencyListener();
    latencyListener->startListeningWithDelegate(&latency);
    bool renamed = false;
    NotificationObserver observer;
    observer.observe(LMKAudioDeviceNameDidChangeNotification, device.get(), [&](const Notification &) { renamed = true; });
    bool defaultChanged = false;
    observer.observe(LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification, &center(),
                     [&](const Notification &) { defaultChanged = true; });

    backend()->updateDevice(uid, false, [](auto &s) { s.volume = 0.5f; });
    ASSERT_TRUE(testenv::waitUntil([&] { return byID.volumes.size() == 1; }));
    EXPECT_FLOAT_EQ(byID.volumes[0], 0.5f);
    backend()->updateDevice(uid, false, [](auto &s) { s.muted = true; });
    ASSERT_TRUE(testenv::waitUntil([&] { return byID.mutes.size() == 1; }));
    EXPECT_TRUE(byID.mutes[0]);
    EXPECT_EQ(byDefault.volumes, byID.volumes);
    EXPECT_EQ(latency.calls, 0);
    backend()->updateDevice(uid, false, [](auto &s) { s.latencyFrames = 441; });
    ASSERT_TRUE(testenv::waitUntil([&] { return latency.calls == 1; }));
    backend()->updateDevice(uid, false, [](auto &s) { s.name = QStringLiteral("Renamed"); });
    ASSERT_TRUE(testenv::waitUntil([&] { return renamed; }));
    // The data source (the active port) by notification and by its property listener.
    bool sourceChanged = false;
    observer.observe(LMKAudioDeviceDataSourceDidChangeNotification, device.get(),
                     [&](const Notification &) { sourceChanged = true; });
    PropertyRecorder dataSource;
    LMKAudioPropertyListener sourceListener(device->deviceID(), LMKAudioPropertyDataSource, LMKAudioPropertyScopeOutput, 0);
    sourceListener.startListeningWithDelegate(&dataSource);
    backend()->updateDevice(uid, false, [](auto &s) { s.dataSource = QStringLiteral("headphones"); });
    ASSERT_TRUE(testenv::waitUntil([&] { return sourceChanged && dataSource.calls == 1; }));
    EXPECT_EQ(device->dataSource(), QStringLiteral("headphones"));

    // The default moves to a quieter device: the following listener reports its volume.
    LMKFileAudioBackend::DeviceDescription other;
    other.uid = uniqueName("quiet");
    other.volume = 0.125f;
    backend()->addDevice(other);
    backend()->setDefaultDevice(other.uid, false);
    ASSERT_TRUE(testenv::waitUntil([&] { return defaultChanged; }));
    ASSERT_TRUE(testenv::waitUntil([&] { return byDefault.volumes.size() == 2; }));
    EXPECT_FLOAT_EQ(byDefault.volumes.back(), 0.125f);
    EXPECT_EQ(byID.volumes.size(), 1u);

    fixed.stopListening();
    backend()->updateDevice(uid, false, [](auto &s) { s.volume = 1.0f; });
    testenv::waitUntil([&] { return byID.volumes.size() > 1; }, std::chrono::milliseconds(200));
    EXPECT_EQ(byID.volumes.size(), 1u);
}

TEST_F(DeviceCenterFileTest, OutputNodePlaysAtItsGainAndFollowsTheDefaultDevice)
{
    const QString first = addOutput();
    backend()->setDefaultDevice(first, false);
    ASSERT_TRUE(testenv::waitUntil([&] { return center().defaultOutputDevice() == device(first, false); }));

    LMAudioGraph graph;
    auto source = std::make_shared<LMKAudioDeviceInputNode>();
    source->setDevice(device(addToneInput({{{1000, 0.5}}}), true));
    auto output = std::make_shared<LMKAudioDeviceOutputNode>(); // no device: the default one
    output->setGain(0.5f);
    chain(graph, {source, output});
    graph.start();
    ASSERT_TRUE(advance(20));
    auto played = backend()->recording(first);
    ASSERT_EQ(played.size(), 2u * 20 * graph.framesPerCycle());
    EXPECT_NEAR(tones::channelLevelDb(played, 2, 1, 2048, 8192, 1000, 44100), 20 * std::log10(0.25), 0.05);

    output->setMuted(true);
    ASSERT_TRUE(advance(4));
    played = backend()->recording(first);
    EXPECT_LT(tones::channelLevelDb(played, 2, 0, played.size() / 2 - 1024, 1024, 1000, 44100), -120.0);

    // The default moves: the node restarts on the new device.
    output->setMuted(false);
    const QString second = addOutput();
    device(second, false);
    backend()->setDefaultDevice(second, false);
    ASSERT_TRUE(testenv::waitUntil([&] {
        auto current = output->currentDevice();
        return current && current->deviceUID() == second && output->started();
    }));
    ASSERT_TRUE(advance(4));
    EXPECT_EQ(backend()->recordedFrames(second), 4u * graph.framesPerCycle());
    graph.stop();
}

TEST_F(DeviceCenterFileTest, OutputNodesOfOneGraphSoundTogetherWhateverTheirStreamsHold)
{
    // Two devices whose streams hold different amounts before they sound, as a sound server's do
    // when they start in different cycles, play one click; it must sound on both at one moment.
    constexpr int64_t kClickAt = 44100;
    for (const auto &[heldA, heldB] : {std::pair{300u, 1100u}, std::pair{2000u, 10u}, std::pair{517u, 517u}}) {
        SCOPED_TRACE(testing::Message() << "held " << heldA << " and " << heldB << " frames");
        const auto [clickA, clickB] = clickOnTwoOutputs({heldA}, {heldB}, kClickAt);
        ASSERT_GE(clickA, kClickAt);
        EXPECT_EQ(clickA, clickB);
    }
}

TEST_F(DeviceCenterFileTest, OutputNodesFollowAStreamThatRanDryWithinAFewCycles)
{
    // A second into playing, one device's stream (or both, by different amounts) runs dry, and what
    // follows sounds that much later there: a click eight cycles on must sound together again,
    // with the silence put in on the other device and nothing of the click left out.
    constexpr int64_t kDryAt = 44100;
    constexpr int64_t kClickAt = kDryAt + 8 * int64_t(LMAudioGraph::kDefaultFramesPerCycle);
    struct Case {
        uint32_t dryA, dryB;
    };
    for (const Case c : {Case{441, 0}, Case{0, 441}, Case{2205, 441}, Case{30, 0}}) {
        SCOPED_TRACE(testing::Message() << "ran dry " << c.dryA << " and " << c.dryB << " frames");
        const auto [clickA, clickB] = clickOnTwoOutputs({600, kDryAt, c.dryA}, {900, kDryAt, c.dryB}, kClickAt);
        ASSERT_GE(clickA, kClickAt + std::max(c.dryA, c.dryB));
        EXPECT_EQ(clickA, clickB);
    }
}

TEST_F(DeviceCenterFileTest, OutputNodesTakeALateReadingForARunDryOnlyOnceItHolds)
{
    // A device that slipped without the server telling of a restart is followed too, once its
    // readings have said so for a while. A reading that says late for a tenth of a second and
    // then comes back (a server held up, catching up) moves nothing: following it, and then
    // coming back, would have put silence into both outputs.
    constexpr int64_t kAt = 44100;
    constexpr int64_t kClickAt = kAt + 44100;
    const auto [baseA, baseB] = clickOnTwoOutputs({600}, {900}, kClickAt);
    ASSERT_GE(baseA, kClickAt);
    ASSERT_EQ(baseA, baseB);
    struct Case {
        const char *what;
        ClockedOutput a, b;
        int64_t expected;
    };
    const Case cases[] = {
        {"slipped unannounced", {600, kAt, 441, false}, {900}, baseA + 441},
        {"read late for a moment", {600, 0, 0, true, kAt, kAt + 4410, 441}, {900}, baseA},
        {"both read late for a moment", {600, 0, 0, true, kAt, kAt + 4410, 441}, {900, 0, 0, true, kAt, kAt + 6615, 2205},
         baseA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto [clickA, clickB] = clickOnTwoOutputs(c.a, c.b, kClickAt);
        EXPECT_EQ(clickA, c.expected);
        EXPECT_EQ(clickB, c.expected);
    }
}

TEST_F(DeviceCenterFileTest, SixteenBitSamplesComeBackFromAWaveFileExactly)
{
    // Audio that came as 16-bit PCM (k / 32768) is written to 16 bits without a step's change,
    // and what lies beyond full scale is clipped.
    LMKWaveData wave;
    wave.channels = 2;
    wave.rate = 44100;
    for (const int k : {-32768, -32767, -16385, -1, 0, 1, 16383, 16384, 16385, 32766, 32767})
        wave.samples.push_back(float(k) / 32768.0f);
    wave.samples.insert(wave.samples.end(), {1.0f, -1.5f, 2.0f}); // seven frames
    const QString path = testenv::tempDir() + QStringLiteral("/exact.wav");
    ASSERT_FALSE(LMKWriteWaveFile(path, wave));
    LMKWaveData back;
    ASSERT_FALSE(LMKReadWaveFile(path, &back));
    std::vector<float> expected(wave.samples.begin(), wave.samples.begin() + 11);
    expected.insert(expected.end(), {32767 / 32768.0f, -1.0f, 32767 / 32768.0f});
    EXPECT_EQ(back.samples, expected);
}

TEST_F(DeviceCenterFileTest, InputDevicePlaysAWaveFile)
{
    LMKWaveData wave;
    wave.channels = 2;
    wave.rate = 44100;
    wave.samples = tones::stereoTone(440, 0.5, 4410, 44100);
    const QString path = testenv::tempDir() + QStringLiteral("/input.wav");
    ASSERT_FALSE(LMKWriteWaveFile(path, wave));
    LMKWaveData back;
    ASSERT_FALSE(LMKReadWaveFile(path, &back));
    ASSERT_EQ(back.frames(), 4410u);
    LMKFileAudioBackend::DeviceDescription desc;
    desc.uid = uniqueName("wav");
    ASSERT_FALSE(backend()->addInputDeviceFromFile(desc, path));

    LMAudioGraph graph;
    auto input = std::make_shared<LMKAudioDeviceInputNode>();
    input->setDevice(device(desc.uid, true));
    RecordingSink sink;
    chain(graph, {input, sink.node});
    graph.start();
    ASSERT_TRUE(advance(10)); // more than the file: it plays over again
    graph.stop();
    const auto samples = sink.samples();
    ASSERT_EQ(samples.size(), 2u * 10 * graph.framesPerCycle());
    for (size_t i = 0; i < samples.size(); i += 37) // 16-bit file: within one step
        ASSERT_NEAR(samples[i], wave.samples[i % wave.samples.size()], 1.0 / 32768) << i;

    EXPECT_TRUE(backend()->addInputDeviceFromFile(desc, testenv::tempDir() + QStringLiteral("/missing.wav")).has_value());
}

} // namespace
