// A sub-unit over installed plugins: how it loads, renders the slot's blocks in place, keeps
// the host clock, resets, and answers for settings, presets and views.
#include "Instance/KSAUInstanceConfig.h"
#include "Instance/KSAUSubUnit.h"

#include "PluginAudioTestSupport.h"
#include "PluginTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <atomic>
#include <thread>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using namespace zedareze::test;

// Drives sub-units over real LV2 plugins and compares what they render, report and announce with
// values worked out in the tests or taken from lv2apply. A test turns a descriptor into a sub-unit
// with load, which records both the returned status and what the completion callback was given,
// then pushes sample blocks through process, which overwrites them in place. Tests that compare
// with the input therefore copy it before rendering. Changes to a descriptor or to the plugin
// loading switch are undone in the test that made them. Notices to observers may arrive later,
// which is why those checks wait.
struct Loaded
{
    std::shared_ptr<KSAUSubUnit> subUnit;
    AudioUnit unit = nullptr;
    // Both statuses start at -1 rather than noErr, which is 0, so a load whose callback never ran
    // cannot pass for a successful one.
    OSStatus status = -1;
    OSStatus returned = -1;
};

// The callback captures the local result by reference, so the answer has to arrive before
// initializeWithRate returns. The returned status and the announced one are kept apart because a
// load reports its outcome both ways.
Loaded load(const KSAUDescriptorPtr &descriptor, std::uint32_t channels, double rate = 44100, const QVariantMap &settings = {})
{
    Loaded loaded;
    loaded.subUnit = KSAUSubUnit::initWithConfig(KSAUInstanceConfig::initWithDescriptor(descriptor), false);
    loaded.returned = loaded.subUnit->initializeWithRate(rate, channels, settings, true, [&](AudioUnit unit, OSStatus status) {
        loaded.unit = unit;
        loaded.status = status;
    });
    return loaded;
}

void process(KSAUSubUnit &subUnit, std::vector<std::vector<float>> &channels, std::uint32_t block = 512)
{
    processInBlocks(channels, block, [&](float *const *samples, std::uint32_t count, std::uint32_t frames) {
        subUnit.processSamples(samples, count, frames, 44100);
    });
}

} // namespace

TEST(SubUnit, StereoUnitRendersAsLilvsOwnHost)
{
    const QString uri = QStringLiteral("http://drobilla.net/plugins/mda/Overdrive");
    auto input = noise(2, 8192, 11);
    const QString dir = testenv::tempDir();
    writeFloatWav(dir + "/in.wav", input);
    const testenv::ProcessResult applied = testenv::run("lv2apply", {"-i", dir + "/in.wav", "-o", dir + "/out.wav", uri});
    ASSERT_EQ(applied.exitCode, 0) << applied.err.constData();
    const auto reference = readFloatWav(dir + "/out.wav", 2);
    ASSERT_EQ(reference.size(), 2u);

    Loaded loaded = load(descriptorOf(uri), 2);
    ASSERT_EQ(loaded.status, noErr);
    ASSERT_TRUE(loaded.subUnit->initialized());
    EXPECT_EQ(loaded.subUnit->inputChannels(), 2u);
    EXPECT_EQ(loaded.subUnit->outputChannels(), 2u);
    process(*loaded.subUnit, input);
    // Compared byte by byte with no tolerance: 8192 frames of 4-byte floats are 32768 bytes a
    // channel. The sub-unit gets them in 16 blocks of 512, so plugin state lost between two blocks
    // could show up as a difference.
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(std::memcmp(input[c].data(), reference[c].data(), input[c].size() * 4), 0) << "channel " << c;
}

TEST(SubUnit, HostIdentifierPacksTheVersionText)
{
    struct Case { const char *text; std::uint32_t packed; };
    // The major number fills the top byte, minor and patch take four bits each, then come a stage
    // byte and a build byte. So 4.2.7b12 gives 04, 27, 02 and 0C. The letters d, a and b set the
    // stage to 0, 1 and 2, and no letter sets 3. Just the low four bits of a patch number survive:
    // 19 is 0x13 and is packed as 3.
    for (const Case &c : {Case{"1.2.3", 0x01230300}, Case{"2.10.1", 0x02A10300}, Case{"1.0.0d5", 0x01000005},
                          Case{"3.1a2", 0x03100102}, Case{"4.2.7b12", 0x0427020C}, Case{"5", 0x05000300},
                          Case{"", 0x00000300}, Case{"1.2.19", 0x01230300}})
        EXPECT_EQ(KSAUSubUnit::packedHostVersion(c.text), c.packed) << c.text;
    EXPECT_EQ(KSAUSubUnit::hostID().hostName, QCoreApplication::applicationName());
}

TEST(SubUnit, LoadStatusesFollowTheCatalogue)
{
    const KSAUDescriptorPtr amp = descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp"));
    // The switch is static and reaches later loads too, so it goes back on straight after this
    // one, before the expectations are checked.
    KSAUDescriptor::setPluginLoadingEnabled(false);
    Loaded off = load(amp, 1);
    KSAUDescriptor::setPluginLoadingEnabled(true);
    EXPECT_EQ(off.returned, KSAUErrorDisabled);
    EXPECT_EQ(off.status, KSAUErrorDisabled);
    EXPECT_EQ(off.unit, nullptr);

    Loaded missing = load(KSAUDescriptor::initWithUid(QStringLiteral("aufx.Nnnn.Nnnn")), 2);
    EXPECT_EQ(missing.returned, KSAUErrorNotFound);
    EXPECT_EQ(missing.status, KSAUErrorNotFound);

    const KSAUDescriptorPtr detune = descriptorOf(QStringLiteral("http://drobilla.net/plugins/mda/Detune"));
    // Disabled without a recorded error gives the general disabled status. The descriptor stays
    // disabled for the next load as well, where the recorded -10875 is answered instead, so a
    // stored load error takes precedence over the disabled flag.
    detune->setEnabled(false);
    Loaded disabled = load(detune, 2);
    EXPECT_EQ(disabled.status, KSAUErrorDisabled);
    detune->setLastLoadError(-10875);
    Loaded failedBefore = load(detune, 2);
    EXPECT_EQ(failedBefore.returned, -10875);
    EXPECT_EQ(failedBefore.status, -10875);
    detune->setLastLoadError(0);
    detune->setEnabled(true);

    Loaded opened = load(amp, 1);
    EXPECT_EQ(opened.returned, noErr);
    ASSERT_EQ(opened.status, noErr);
    EXPECT_TRUE(opened.subUnit->valid());
    AUHostVersionIdentifier host;
    std::uint32_t size = sizeof host;
    ASSERT_EQ(AudioUnitGetProperty(opened.unit, kAudioUnitProperty_AUHostIdentifier, kAudioUnitScope_Global, 0, &host, &size), noErr);
    EXPECT_EQ(host.hostVersion, KSAUSubUnit::hostID().hostVersion);
    // A second load answers the handle it has.
    AudioUnit again = nullptr;
    EXPECT_EQ(opened.subUnit->initializeWithRate(48000, 1, {}, true, [&](AudioUnit unit, OSStatus) { again = unit; }), noErr);
    EXPECT_EQ(again, opened.unit);
    opened.subUnit->destroyUnit();
    EXPECT_FALSE(opened.subUnit->valid());
}

TEST(SubUnit, GeneratorAddsToTheInputAndPassesItWhenRenderFails)
{
    const KSAUDescriptorPtr tone = descriptorOf(QStringLiteral("http://gareus.org/oss/lv2/testsignal"));
    ASSERT_EQ(tone->desc().componentType, kAudioUnitType_Generator);
    Loaded alone = load(tone, 1);
    ASSERT_EQ(alone.status, noErr);
    EXPECT_FALSE(alone.subUnit->acceptsInput());
    std::vector<std::vector<float>> generated{std::vector<float>(2048, 0.0f)};
    process(*alone.subUnit, generated);
    ASSERT_GT(*std::max_element(generated[0].begin(), generated[0].end()), 0.01f);

    // A fresh instance starts its signal from the beginning, as the first one did, so the two
    // outputs can be lined up frame by frame.
    Loaded withInput = load(tone, 1);
    ASSERT_EQ(withInput.status, noErr);
    auto input = noise(1, 2048, 5);
    auto mixed = input;
    process(*withInput.subUnit, mixed);
    for (std::size_t f = 0; f < 2048; ++f)
        ASSERT_EQ(mixed[0][f], input[0][f] + generated[0][f]) << f;

    // A block larger than the unit takes fails to render: the input comes through as it was.
    auto large = noise(1, 5000, 6);
    const auto before = large;
    auto ptrs = pointers(large);
    withInput.subUnit->processSamples(ptrs.data(), 1, 5000, 44100);
    EXPECT_EQ(large, before);
}

TEST(SubUnit, ExtraChannelsAreFoldedIntoAOneInputUnit)
{
    // One input, two outputs that both carry it.
    Loaded split = load(descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/split")), 2);
    ASSERT_EQ(split.status, noErr);
    EXPECT_EQ(split.subUnit->inputChannels(), 1u);
    EXPECT_EQ(split.subUnit->outputChannels(), 2u);
    auto block = noise(2, 512, 9);
    const auto input = block;
    process(*split.subUnit, block);
    for (std::size_t f = 0; f < 512; ++f) {
        // Each channel counts half: 0.8 and 0.4 fold to 0.6. The float expression is compared
        // exactly, so its form matters as well as its value.
        const float folded = input[0][f] * 0.5f + input[1][f] * 0.5f;
        ASSERT_EQ(block[0][f], folded) << f;
        ASSERT_EQ(block[1][f], folded) << f;
    }
}

TEST(SubUnit, EveryExtraChannelIsFoldedIntoTheFirstInTurn)
{
    // The probe has one input and four outputs, each a copy of the input.
    useTestPluginsBesideInstalledOnes();
    Loaded probe = load(descriptorOf(kProbePlugin), 4);
    ASSERT_EQ(probe.status, noErr);
    EXPECT_EQ(probe.subUnit->inputChannels(), 1u);
    EXPECT_EQ(probe.subUnit->outputChannels(), 4u);
    auto block = noise(4, 512, 21);
    const auto input = block;
    process(*probe.subUnit, block);
    // After the three steps the channels weigh 1/8, 1/8, 1/4 and 1/2. With samples 1, 0, 0, 1 the
    // value goes 1, 0.5, 0.25 and ends at 0.625. Doing the steps in another order would change the
    // result.
    for (std::size_t f = 0; f < 512; ++f) {
        // Channel 1 first and channel 3 last: the later a channel, the more of it is heard.
        float folded = input[0][f];
        for (std::size_t c = 1; c < 4; ++c)
            folded = folded * 0.5f + input[c][f] * 0.5f;
        for (std::size_t c = 0; c < 4; ++c)
            ASSERT_EQ(block[c][f], folded) << "frame " << f << " channel " << c;
    }
}

TEST(SubUnit, ThePluginHearsTheHostClockAndHearsItAgainAfterAReset)
{
    useTestPluginsBesideInstalledOnes();
    Loaded probe = load(descriptorOf(kProbePlugin), 4);
    ASSERT_EQ(probe.status, noErr);
    auto value = [&](AudioUnitParameterID port) { return probe.subUnit->valueForParameter(port); };
    // 55125 frames are 13 blocks of 4096 and a rest of 1877. Port 6 counts the times the plugin
    // was told the position, so it would climb past 1 if the host repeated the news with later
    // blocks.
    std::vector<std::vector<float>> block(4, std::vector<float>(44100 + 11025, 0.0f));
    process(*probe.subUnit, block, 4096);
    // Told once, at the start; the clock then runs on as the plugin expects.
    EXPECT_EQ(value(6), 1.0f);
    EXPECT_EQ(value(7), 0.0f);   // frame
    EXPECT_EQ(value(8), 1.0f);   // playing
    EXPECT_EQ(value(9), 120.0f); // beats per minute
    EXPECT_EQ(value(13), 4.0f);  // 4 over 4
    EXPECT_EQ(value(14), 4.0f);
    probe.subUnit->reset();
    // A plugin writes its output ports when it runs, so a block has to follow the reset before the
    // ports are read. The reset is a jump in time, hence the second announcement, back at frame 0.
    std::vector<std::vector<float>> more(4, std::vector<float>(512, 0.0f));
    process(*probe.subUnit, more);
    EXPECT_EQ(value(6), 2.0f);
    EXPECT_EQ(value(7), 0.0f);
    EXPECT_EQ(value(10), 0.0f); // beat
}

TEST(SubUnit, BlocksOfAnotherChannelCountAreLeftAlone)
{
    Loaded amp = load(descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp")), 1);
    ASSERT_EQ(amp.status, noErr);
    // A gain of 6.0206 dB is a factor of 10^(6.0206 / 20), which is 2. The setting stays in force
    // for the two-channel block further down, so any rendering of that block would be visible as a
    // change.
    amp.subUnit->setValue(6.0206f, 0);
    auto one = noise(1, 256, 3);
    const auto oneBefore = one;
    process(*amp.subUnit, one);
    EXPECT_EQ(one[0][10], oneBefore[0][10] * 2);
    auto two = noise(2, 256, 4);
    const auto twoBefore = two;
    process(*amp.subUnit, two);
    EXPECT_EQ(two, twoBefore);
}

TEST(SubUnit, APullForAnotherNumberOfBuffersFailsAndCopiesNothing)
{
    Loaded amp = load(descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp")), 1);
    ASSERT_EQ(amp.status, noErr);
    auto block = noise(1, 64, 8);
    process(*amp.subUnit, block);
    AURenderCallbackStruct callback;
    std::uint32_t size = sizeof callback;
    ASSERT_EQ(AudioUnitGetProperty(amp.unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback, &size), noErr);
    ASSERT_NE(callback.inputProc, nullptr);
    // Filled with 7 so that a write of silence is noticed as well as a write of samples. The 256
    // bytes given for each buffer below are 64 mono frames of 4 bytes.
    std::vector<float> a(64, 7.0f), b(64, 7.0f);
    AudioBufferList list;
    list.mNumberBuffers = 2;
    list.mBuffers[0] = AudioBuffer{1, 256, a.data()};
    list.mBuffers[1] = AudioBuffer{1, 256, b.data()};
    AudioTimeStamp stamp;
    EXPECT_EQ(callback.inputProc(callback.inputProcRefCon, nullptr, &stamp, 0, 64, &list), 10878);
    EXPECT_EQ(a, std::vector<float>(64, 7.0f));
    EXPECT_EQ(b, std::vector<float>(64, 7.0f));

    // The right number of buffers, but no render under way: the block's memory is the caller's
    // again (and its channels were used up), so nothing is read from it.
    list.mNumberBuffers = 1;
    EXPECT_EQ(callback.inputProc(callback.inputProcRefCon, nullptr, &stamp, 0, 64, &list), 10878);
    EXPECT_EQ(a, std::vector<float>(64, 7.0f));
}

TEST(SubUnit, HostClockRunsAt120BeatsPerMinuteFromTheSampleTime)
{
    Loaded amp = load(descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp")), 1);
    ASSERT_EQ(amp.status, noErr);
    HostCallbackInfo clock;
    std::uint32_t size = sizeof clock;
    ASSERT_EQ(AudioUnitGetProperty(amp.unit, kAudioUnitProperty_HostCallbacks, kAudioUnitScope_Global, 0, &clock, &size), noErr);
    std::vector<std::vector<float>> block{std::vector<float>(44100 + 11025, 0.0f)};
    process(*amp.subUnit, block, 4096);
    double beat = 0, tempo = 0, downBeat = 0, sampleTime = 0, start = 1, end = 1;
    float numerator = 0;
    std::uint32_t denominator = 0, toNextBeat = 0;
    // The flags recording, changed and cycling start with values the first checks reject, as do
    // the loop bounds, so a callback that leaves them untouched fails.
    bool playing = false, recording = true, changed = true, cycling = true;
    ASSERT_EQ(clock.beatAndTempoProc(clock.hostUserData, &beat, &tempo), noErr);
    // 55125 frames at 44100 are 1.25 seconds, which is 2.5 beats at two beats a second. Beat 3 is
    // half a beat away, 0.25 seconds or 11025 frames, and the bar of four that began at beat 0 is
    // still running.
    EXPECT_DOUBLE_EQ(beat, 2.5);
    EXPECT_EQ(tempo, 120.0);
    ASSERT_EQ(clock.musicalTimeLocationProc(clock.hostUserData, &toNextBeat, &numerator, &denominator, &downBeat), noErr);
    EXPECT_EQ(numerator, 4.0f);
    EXPECT_EQ(denominator, 4u);
    EXPECT_EQ(downBeat, 0.0);
    EXPECT_EQ(toNextBeat, 11025u);
    ASSERT_EQ(clock.transportStateProc2(clock.hostUserData, &playing, &recording, &changed, &sampleTime, &cycling, &start, &end), noErr);
    EXPECT_TRUE(playing);
    EXPECT_FALSE(recording);
    EXPECT_FALSE(changed);
    EXPECT_EQ(sampleTime, 55125.0);
    EXPECT_FALSE(cycling);
    EXPECT_EQ(start + end, 0.0);
    amp.subUnit->reset();
    ASSERT_EQ(clock.transportStateProc(clock.hostUserData, &playing, &changed, &sampleTime, &cycling, &start, &end), noErr);
    EXPECT_TRUE(changed);
    EXPECT_EQ(sampleTime, 0.0);
}

TEST(SubUnit, TheFilePlayerIsNeverReset)
{
    // The same comb filter twice; the second under the system file player's identifier.
    const KSAUDescriptorPtr delay = descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/comb"));
    Loaded ordinary = load(delay, 1);
    const QString uid = delay->uid();
    // Just the second load may see the other identifier, so it is put back right away. The
    // descriptor reads the same for both units afterwards, yet their answers differ: the sub-unit
    // has settled what kind it is by the end of loading.
    delay->setUid(QStringLiteral("augn.appl.afpl"));
    Loaded player = load(delay, 1);
    delay->setUid(uid);
    ASSERT_EQ(ordinary.status, noErr);
    ASSERT_EQ(player.status, noErr);
    EXPECT_FALSE(ordinary.subUnit->reconfiguresOnMain());
    EXPECT_TRUE(player.subUnit->reconfiguresOnMain());

    // The burst fills the comb's delay line, and the two seconds that follow have silence as
    // input. Any energy in them therefore comes from samples kept across the reset: none for the
    // ordinary unit, some for the player.
    const auto tailAfterReset = [](KSAUSubUnit &subUnit) {
        auto burst = noise(1, 2048, 2);
        process(subUnit, burst);
        subUnit.reset();
        std::vector<std::vector<float>> silence(1, std::vector<float>(44100 * 2, 0.0f));
        process(subUnit, silence);
        double energy = 0;
        for (const auto &c : silence)
            for (float s : c)
                energy += double(s) * s;
        return energy;
    };
    EXPECT_EQ(tailAfterReset(*ordinary.subUnit), 0.0);
    EXPECT_GT(tailAfterReset(*player.subUnit), 0.0);
}

TEST(SubUnit, SettingsPresetsAndParametersGoThroughTheUnit)
{
    Loaded detune = load(descriptorOf(QStringLiteral("http://drobilla.net/plugins/mda/Detune")), 2);
    ASSERT_EQ(detune.status, noErr);
    const QList<AUAudioUnitPreset> presets = detune.subUnit->factoryPresets();
    ASSERT_EQ(presets.size(), 3);
    detune.subUnit->setSelectedPreset(presets[1]);
    ASSERT_TRUE(detune.subUnit->selectedPreset().has_value());
    EXPECT_EQ(detune.subUnit->selectedPreset()->name, presets[1].name);
    // Kept to move the parameter away from 0.33 after the settings are saved; without that,
    // restoring them would change nothing and the check would prove nothing.
    const float presetValue = detune.subUnit->valueForParameter(0);

    QStringList keys;
    detune.subUnit->addObserver([&](const QString &key) { keys << key; });
    detune.subUnit->setPostsParameterChanges(true);
    detune.subUnit->setValue(0.33f, 0);
    EXPECT_EQ(detune.subUnit->valueForParameter(0), 0.33f);
    EXPECT_TRUE(testenv::waitUntil([&] { return keys.contains("settings"); }, std::chrono::seconds(20)));

    const QVariantMap saved = detune.subUnit->settings();
    ASSERT_FALSE(saved.isEmpty());
    detune.subUnit->setValue(presetValue, 0);
    detune.subUnit->setSettings(saved);
    EXPECT_EQ(detune.subUnit->valueForParameter(0), 0.33f);

    int described = 0;
    detune.subUnit->forEachParameter([&](AudioUnit unit, AudioUnitParameterID id, const AudioUnitParameterInfo &info) {
        EXPECT_EQ(unit, detune.unit);
        EXPECT_FALSE(info.name.isEmpty()) << id;
        ++described;
    });
    EXPECT_EQ(described, detune.subUnit->parameterIDs().size());
    EXPECT_EQ(described, 4);

    // Settings given at load are applied; a preset chosen before it, only without settings.
    Loaded fromSettings = load(descriptorOf(QStringLiteral("http://drobilla.net/plugins/mda/Detune")), 2, 48000, saved);
    ASSERT_EQ(fromSettings.status, noErr);
    EXPECT_EQ(fromSettings.subUnit->valueForParameter(0), 0.33f);
    // A new rate must not cost the unit its state: it has to be initialized afterwards and still
    // hold the value from the settings.
    fromSettings.subUnit->setRate(44100);
    EXPECT_TRUE(fromSettings.subUnit->initialized());
    EXPECT_EQ(fromSettings.subUnit->valueForParameter(0), 0.33f);
}

TEST(SubUnit, AViewOfAUnitThatNeverBecomesValidIsNothingAfterTenSeconds)
{
    auto subUnit = KSAUSubUnit::initWithConfig(
        KSAUInstanceConfig::initWithDescriptor(descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp"))), false);
    bool answered = false;
    // Both pointers start as a non-null dummy that is never dereferenced, so a null from the
    // callback can be told from no answer.
    QWidget *view = reinterpret_cast<QWidget *>(1);
    QObject *controller = reinterpret_cast<QObject *>(1);
    QElapsedTimer timer;
    timer.start();
    subUnit->getViewWithBlock([&](QWidget *v, QObject *c) {
        answered = true;
        view = v;
        controller = c;
    });
    EXPECT_FALSE(answered);
    ASSERT_TRUE(testenv::waitUntil([&] { return answered; }, std::chrono::seconds(40)));
    EXPECT_GE(timer.elapsed(), 9900);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(controller, nullptr);

    // A loaded unit has no view to show here: the answer comes at once, and is nothing.
    Loaded amp = load(descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp")), 1);
    ASSERT_EQ(amp.status, noErr);
    answered = false;
    amp.subUnit->getViewWithBlock([&](QWidget *v, QObject *c) {
        answered = true;
        view = v;
        controller = c;
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(controller, nullptr);
    EXPECT_FALSE(amp.subUnit->hasV3View());
}

TEST(SubUnit, RendersOnWhileRateChangesAreCarriedOutOnTheMainThread)
{
    Loaded detune = load(descriptorOf(QStringLiteral("http://drobilla.net/plugins/mda/Detune")), 2);
    ASSERT_EQ(detune.status, noErr);
    KSAUSubUnit &subUnit = *detune.subUnit;
    // Shared by the audio and the main thread, hence atomic. Between the start of the thread and
    // its join there are no ASSERT macros: one would return early and destroy a joinable
    // std::thread, which ends the program.
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    // The audio thread renders and, as a slot does when its stream changes, sets new rates.
    std::thread audio([&] {
        auto block = noise(2, 256, 12);
        auto ptrs = pointers(block);
        for (int i = 0; !stop.load(); ++i) {
            // The rate flips every 50 blocks: 48000 at 0, 44100 at 50, 48000 at 100. With a pause
            // of 200 microseconds a block, that is at least 10 ms between changes.
            if (i % 50 == 0)
                subUnit.setRate(i % 100 == 0 ? 48000 : 44100);
            subUnit.processSamples(ptrs.data(), 2, 256, 44100);
            blocks.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    QElapsedTimer timer;
    timer.start();
    float value = 0.1f;
    while (timer.elapsed() < 1500) {
        subUnit.setValue(value, 1);
        value = value > 0.8f ? 0.1f : value + 0.05f;
        const QVariantMap saved = subUnit.settings();
        subUnit.setSettings(saved);
        // The condition is never met, so this just lets 5 ms pass in which the main thread can
        // carry out the rate changes waiting for it.
        testenv::waitUntil([] { return false; }, std::chrono::milliseconds(5));
    }
    stop.store(true);
    audio.join();
    EXPECT_GT(blocks.load(), 100);
    // Once the main thread has caught up, the unit renders again at the rate last set.
    EXPECT_TRUE(testenv::waitUntil(
        [&] {
            auto block = noise(2, 256, 13);
            const auto before = block;
            auto ptrs = pointers(block);
            subUnit.processSamples(ptrs.data(), 2, 256, 44100);
            return block != before;
        },
        std::chrono::seconds(20)));
    EXPECT_TRUE(subUnit.initialized());
}

TEST(SubUnit, ProcessingLatencyFollowsTheUnitAndIsAnnounced)
{
    Loaded limiter = load(descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/fastLookaheadLimiter")), 2);
    ASSERT_EQ(limiter.status, noErr);
    QStringList keys;
    limiter.subUnit->addObserver([&](const QString &key) { keys << key; });
    // The plugin tells its latency from its first run on.
    auto block = noise(2, 1024, 14);
    process(*limiter.subUnit, block, 256);
    ASSERT_TRUE(testenv::waitUntil([&] { return keys.contains("processingLatency"); }, std::chrono::seconds(20)));
    const float frames = limiter.subUnit->valueForParameter(8);
    ASSERT_GT(frames, 0);
    // The plugin gives frames and the sub-unit seconds, at the rate it was loaded with: 441 frames
    // would be 0.01 seconds.
    EXPECT_DOUBLE_EQ(limiter.subUnit->processingLatency(), double(frames) / 44100);
    limiter.subUnit->destroyUnit();
    EXPECT_EQ(limiter.subUnit->processingLatency(), 0.0);
}
