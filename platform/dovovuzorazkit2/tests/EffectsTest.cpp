/*
 * Plays known signals through one audio node at a time and checks what a recording sink, or a
 * notification, reports. Most tests start a graph on a virtual clock, change a parameter, call
 * advance() to render a number of cycles and then read the recording, so nothing is rendered
 * between two calls. The recording is interleaved stereo and grows from the first cycle, which is
 * why the code indexes it by 2 * frame + channel and counts cycles to find the moment of a change.
 * Tones are judged by their level in decibels, while noise, ramps and constants are compared
 * sample by sample. The equaliser presets and the gain ramp are tested directly, without a graph.
 */
#include "AudioTestFixture.h"

#include "dovovuzorazkit2/LMBalanceNode.h"
#include "dovovuzorazkit2/LMEqualizer10Node.h"
#include "dovovuzorazkit2/LMGainRamp.h"
#include "dovovuzorazkit2/LMGainEffectsNode2.h"
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"
#include "dovovuzorazkit2/LMLevelMetersNode.h"
#include "dovovuzorazkit2/LMSilenceDetectorNode.h"
#include "dovovuzorazkit2/LMSyncNode.h"
#include "foundation/NotificationCenter.h"

#include <QCoreApplication>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Tone inputs are registered at this rate and level() measures with it, so a test that plays
// another rate has to do its own comparison.
constexpr double kRate = 44100;

/// source -> effect -> sink, on the virtual clock.
class EffectsTest : public FileBackendTest
{
protected:
    // Wires the chain and starts it, so parameters set before this call hold from the first frame
    // and those set after it are changes to a running effect. `input` has one list of tones per
    // channel; a single list is heard on both sides, as the gain test relies on when it reads
    // channel 1.
    void build(std::shared_ptr<LMInOutAudioNode> effect, std::vector<std::vector<tones::Tone>> input)
    {
        source = std::make_shared<LMKAudioDeviceInputNode>();
        source->setDevice(device(addToneInput(std::move(input), kRate), true));
        this->effect = effect;
        graph.addNode(source);
        graph.addNode(effect);
        graph.addNode(sink.node);
        source->output()->connectToInput(effect->input());
        effect->output()->connectToInput(sink.node->input());
        graph.start();
    }

    /// Level of a tone in the last `frames` frames rendered so far, one channel.
    double level(double frequency, uint32_t channel, size_t frames = 8192)
    {
        // The recording must already hold at least `frames` frames, because the subtraction below
        // is unsigned. With cycles of 512 frames, advance(20) records 10240, enough for the
        // default window of 8192. The same surplus leaves 2048 frames after a parameter change
        // outside the window, so the transition does not colour the reading.
        const auto samples = sink.samples();
        const size_t total = samples.size() / 2;
        return tones::channelLevelDb(samples, 2, channel, total - frames, frames, frequency, kRate);
    }

    // Members are destroyed in reverse order, the sink before the graph, so rendering has to end
    // here first. It also runs after tests that never start this graph.
    void TearDown() override { graph.stop(); }

    LMAudioGraph graph;
    std::shared_ptr<LMKAudioDeviceInputNode> source;
    std::shared_ptr<LMInOutAudioNode> effect;
    RecordingSink sink;
};

// About -6.02 dB, the level change when the amplitude is halved.
const double kHalfDb = 20.0 * std::log10(0.5);

/// Noise that never repeats within a test, the same on every run.
float noiseAt(int64_t frame)
{
    // The value depends on the frame number alone, so a test can work out the sample expected at
    // any frame without keeping the input. Dividing a signed 32-bit number by 2^32 keeps the
    // result between -0.5 and 0.5.
    uint32_t x = uint32_t(frame) * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return float(int32_t(x)) / 4294967296.0f;
}

/// Noise on the left, the same inverted on the right.
void noiseGenerator(float *const *channels, uint32_t count, uint32_t n, int64_t start, double)
{
    // Opposite signs make exchanged or mixed channels show up in a sample by sample comparison.
    for (uint32_t c = 0; c < count; ++c)
        for (uint32_t i = 0; i < n; ++i)
            channels[c][i] = c == 0 ? noiseAt(start + i) : -noiseAt(start + i);
}

// The level at the default gain is measured first and the cases are compared with it, so only the
// change made by the node counts.
TEST_F(EffectsTest, GainScalesTheLevelAndOverdriveMultipliesIt)
{
    auto gain = std::make_shared<LMGainEffectsNode2>();
    build(gain, {{{1000, 0.25}}});
    ASSERT_TRUE(advance(20));
    const double unity = level(1000, 0);
    EXPECT_NEAR(unity, 20.0 * std::log10(0.25), 0.05);

    struct Case {
        float gain, overdrive;
        bool bypassed;
        double expectedDb;
    };
    // The expected change is 20 * log10(gain * overdrive): 0.1 gives -20 dB, and 0.5 with an
    // overdrive of 2 gives 0 dB. No row raises the total above 1, so the tone of amplitude 0.25
    // stays well below full scale.
    const Case cases[] = {
        {0.5f, 1.0f, false, kHalfDb},
        {0.1f, 1.0f, false, -20.0},
        {0.5f, 2.0f, false, 0.0},   // the total is 1.0 again
        {0.25f, 1.0f, true, 0.0},   // bypassed: unchanged
        {0.0f, 1.0f, false, -200.0},
    };
    for (const Case &c : cases) {
        gain->setBypassed(c.bypassed);
        gain->setOverdrive(c.overdrive);
        gain->setGain(c.gain);
        ASSERT_TRUE(advance(20));
        // Silence has no finite level in decibels, so -200 only marks it and the reading just has
        // to fall below a bound.
        if (c.expectedDb < -100)
            EXPECT_LT(level(1000, 1), -120.0);
        else
            EXPECT_NEAR(level(1000, 1) - unity, c.expectedDb, 0.05) << c.gain << " x " << c.overdrive;
    }
    // The last case left the gain at 0 and the overdrive at 1. Neither NaN nor an overdrive below
    // 1 may show in what the getters return.
    gain->setGain(std::numeric_limits<float>::quiet_NaN());
    gain->setOverdrive(0.5f);
    EXPECT_EQ(gain->gain(), 0.0f);
    EXPECT_EQ(gain->overdrive(), 1.0f);
}

// An amplitude of 0.5 times an overdrive of 4 would peak at 2.0, twice full scale.
TEST_F(EffectsTest, OverdriveLimitsPeaksInsteadOfClipping)
{
    auto gain = std::make_shared<LMGainEffectsNode2>();
    gain->setOverdrive(4.0f);
    build(gain, {{{1000, 0.5}}});
    ASSERT_TRUE(advance(10));
    // The peak is taken over the whole recording, so an overshoot in the very first frames counts
    // too.
    float peak = 0;
    for (float v : sink.samples())
        peak = std::max(peak, std::fabs(v));
    EXPECT_LE(peak, 1.0f);
    // The lower bound tells limiting from merely turning the sound down: the peak has to stay
    // close to full scale.
    EXPECT_GT(peak, 0.9f);
}

TEST_F(EffectsTest, BalanceAttenuatesTheFarSide)
{
    auto balance = std::make_shared<LMBalanceNode>();
    build(balance, {{{1000, 0.5}}});
    struct Case {
        float balance;
        double leftDb, rightDb;
    };
    // The side away from the balance gets a gain of 1 - |balance| and the other side stays
    // untouched. At -0.75 the right side is multiplied by 0.25, about -12.04 dB; at 1 or -1 the
    // far side is silent, marked again by -200.
    const Case cases[] = {
        {0.0f, 0.0, 0.0},
        {0.5f, kHalfDb, 0.0},
        {-0.5f, 0.0, kHalfDb},
        {-0.75f, 0.0, 20.0 * std::log10(0.25)},
        {1.0f, -200, 0.0},
        {-1.0f, 0.0, -200},
    };
    // The level of the input tone, whose amplitude is 0.5. Subtracting it leaves the change made
    // by the node.
    const double full = 20.0 * std::log10(0.5);
    for (const Case &c : cases) {
        balance->setBalance(c.balance);
        ASSERT_TRUE(advance(20));
        for (uint32_t channel = 0; channel < 2; ++channel) {
            const double expected = channel == 0 ? c.leftDb : c.rightDb;
            const double measured = level(1000, channel) - full;
            if (expected < -100)
                EXPECT_LT(measured, -100.0) << c.balance;
            else
                EXPECT_NEAR(measured, expected, 0.05) << "balance " << c.balance << " channel " << channel;
        }
    }
    // Values beyond the ends are clamped, and the getter returns the clamped value.
    balance->setBalance(3.0f);
    EXPECT_EQ(balance->balance(), 1.0f);
}

// The tones given to build() have amplitude 0 and are never rendered, since the clock does not
// advance before the input is replaced. The recording therefore begins with the constant signal,
// and buffer k starts at frame k * n.
TEST_F(EffectsTest, SmoothedBalanceGlidesAcrossOneBuffer)
{
    auto balance = std::make_shared<LMBalanceNode>();
    balance->setParameterSmoothing(true);
    build(balance, {{{0, 0}}, {{0, 0}}});
    // A constant signal shows the gain directly: use a DC input by a generator of our own.
    graph.stop();
    const QString input = addGeneratorInput("dc", [](float *const *channels, uint32_t count, uint32_t frames, int64_t, double) {
        for (uint32_t c = 0; c < count; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                channels[c][i] = 1.0f;
    });
    // The device is exchanged while the graph is stopped; starting it again then plays the new
    // input from its beginning.
    source->setDevice(device(input, true));
    graph.start();
    ASSERT_TRUE(advance(2));
    balance->setBalance(1.0f);
    ASSERT_TRUE(advance(2));
    const auto samples = sink.samples();
    const size_t n = graph.framesPerCycle();
    // Third buffer: the left side falls step by step from 1 to 0; the fourth stays at 0.
    const float *third = samples.data() + 2 * (2 * n);
    // The ramp takes its first step on the first frame and lands on the target with the last. With
    // n = 512 the left side starts at 511/512, and frame 256 is at 1 - 257/512, about 0.498,
    // inside the tolerance of 2/512.
    EXPECT_NEAR(third[0], 1.0f - 1.0f / float(n), 1e-5);
    EXPECT_NEAR(third[2 * (n / 2)], 0.5f, 2.0f / float(n));
    EXPECT_NEAR(third[2 * (n - 1)], 0.0f, 1e-5);
    // Past the glide the values are compared exactly: the left side is fully off and the right
    // side was never touched.
    EXPECT_EQ(samples[2 * (3 * n + 7)], 0.0f);
    EXPECT_EQ(samples[2 * (3 * n + 7) + 1], 1.0f);
}

TEST_F(EffectsTest, EachEqualiserBandMovesItsOwnFrequencyByItsGain)
{
    // All the band tones play together at 0.02 each. Even if every one were raised by 12 dB, about
    // fourfold, the ten would add up to no more than about 0.8, so full scale is not reached.
    auto eq = std::make_shared<LMEqualizer10Node>();
    std::vector<tones::Tone> all;
    for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band)
        all.push_back({LMEqualizer10Node::frequencyForBand(band), 0.02});
    build(eq, {all});
    ASSERT_TRUE(advance(80));
    // At 44100 Hz this is about 0.74 s, nearly 24 cycles of 32 Hz. The 80 cycles rendered before
    // each reading give 40960 frames, so the first 8192 after a change, where the filter settles,
    // are left out.
    const size_t window = 32768; // enough cycles of 32 Hz for a clean reading
    // Readings with every band at 0 dB. Later readings are compared with these, so a fixed error
    // of the measurement cancels out.
    std::vector<double> flat;
    for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band)
        flat.push_back(level(LMEqualizer10Node::frequencyForBand(band), 0, window));
    for (float gain : {12.0f, -12.0f}) {
        for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band) {
            eq->setGain(gain, band);
            ASSERT_TRUE(advance(80));
            const double f = LMEqualizer10Node::frequencyForBand(band);
            // Neighbouring tones sit an octave away and shift the reading a little: the filter's
            // own gain at its centre is exact, the measurement within 0.3 dB.
            EXPECT_NEAR(level(f, 0, window) - flat[band], gain, 0.3) << "band " << band << " at " << f << " Hz";
            // Bands 0 and 1 have no band two octaves below them. For the others that band may move
            // by at most 1 dB, which shows that the filter is confined to its surroundings.
            if (band >= 2) {
                const double far = LMEqualizer10Node::frequencyForBand(band - 2);
                EXPECT_NEAR(level(far, 0, window) - flat[band - 2], 0.0, 1.0) << "two octaves below band " << band;
            }
            // Back to 0 before the next band, so each is measured alone. The isFlat() check at the
            // end depends on this as well.
            eq->setGain(0.0f, band);
        }
    }
    EXPECT_TRUE(eq->isFlat());
}

// A filter that feeds its output back would keep a NaN in its state and spoil all later samples,
// so a single bad input sample is enough for this test.
TEST_F(EffectsTest, EqualiserRecoversFromASampleThatIsNotANumber)
{
    auto eq = std::make_shared<LMEqualizer10Node>();
    eq->setGain(6.0f, 5);
    const QString input = addGeneratorInput("nan", [](float *const *channels, uint32_t count, uint32_t n, int64_t start, double rate) {
        for (uint32_t c = 0; c < count; ++c)
            for (uint32_t i = 0; i < n; ++i)
                channels[c][i] = start + i == 100 ? std::nanf("") : float(0.1 * std::sin(2 * M_PI * 1000.0 * double(start + i) / rate));
    });
    // Wired by hand because build() only makes tone inputs; the members are still set so that they
    // share the fixture's lifetime.
    source = std::make_shared<LMKAudioDeviceInputNode>();
    source->setDevice(device(input, true));
    effect = eq;
    chain(graph, {source, eq, sink.node});
    graph.start();
    ASSERT_TRUE(advance(30));
    const auto samples = sink.samples();
    // The NaN at frame 100 falls into the first cycle. The first two cycles are skipped, and from
    // the third on every sample of both channels has to be finite.
    for (size_t i = 2 * 2 * graph.framesPerCycle(); i < samples.size(); ++i)
        ASSERT_TRUE(std::isfinite(samples[i])) << i;
    // Finite output alone could be silence. The tone of amplitude 0.1 is at -20 dB, so with the 6
    // dB of band 5 it must read about -14 dB, which shows that the filter works again.
    EXPECT_NEAR(level(1000, 0) - 20 * std::log10(0.1), 6.0, 0.3);
}

TEST(LMEqualizer10Node, PresetsAndPlistForms)
{
    LMEqualizer10Node eq;
    QStringList names = LMEqualizer10Node::allPresetNames();
    ASSERT_FALSE(names.isEmpty());
    EXPECT_EQ(names.first(), QStringLiteral("Flat"));
    // removeDuplicates() returns how many entries it removed, so 0 means that each name is unique
    // and can identify its preset.
    EXPECT_EQ(names.removeDuplicates(), 0);
    EXPECT_TRUE(eq.isFlat());
    ASSERT_TRUE(eq.loadPresetNamed(QStringLiteral("Bass Boost")));
    EXPECT_FALSE(eq.isFlat());
    EXPECT_GT(eq.gainForBand(0), 0.0f);
    // An unknown name is refused and the gains of the preset loaded before stay in place.
    EXPECT_FALSE(eq.loadPresetNamed(QStringLiteral("No Such Preset")));
    EXPECT_GT(eq.gainForBand(0), 0.0f);

    // The saved form must carry every band gain exactly, so the copy is compared without
    // tolerance.
    const QVariant plist = eq.ksSaveToPlist();
    LMEqualizer10Node copy;
    ASSERT_TRUE(copy.ksUpdateFromPlist(plist));
    for (int band = 0; band < 10; ++band)
        EXPECT_EQ(copy.gainForBand(band), eq.gainForBand(band));

    // Malformed forms leave the node alone.
    QVariantList nine;
    // One value short of the ten bands. With the text appended below, the count is right but one
    // entry is not a number, and a bare string is refused as well.
    for (int i = 0; i < 9; ++i)
        nine.append(3.0);
    EXPECT_FALSE(copy.ksUpdateFromPlist(QVariantMap{{QStringLiteral("bands"), nine}}));
    QVariantList withText = nine;
    withText.append(QStringLiteral("loud"));
    EXPECT_FALSE(copy.ksUpdateFromPlist(withText));
    EXPECT_FALSE(copy.ksUpdateFromPlist(QStringLiteral("Rock")));
    EXPECT_EQ(copy.gainForBand(0), eq.gainForBand(0));

    // Gains above the maximum are clamped to it. A band index past the last one is ignored when
    // setting and reads as 0.
    copy.setGain(99.0f, 3);
    EXPECT_EQ(copy.gainForBand(3), LMEqualizer10Node::kMaxGain);
    copy.setGain(1.0f, 10); // no such band
    EXPECT_EQ(copy.gainForBand(10), 0.0f);
}

// Noise that does not repeat makes a delay wrong by even one frame visible, which a steady tone
// could hide.
TEST_F(EffectsTest, SyncNodeDelaysByExactlyTheFramesAsked)
{
    // Both values are milliseconds: the longest delay, which the end of this test reads back, and
    // the length of the cross-fade between two delays.
    auto sync = std::make_shared<LMSyncNode>(3000.0, 20.0);
    const int frames = 1234;
    // Set before the start, so there is no cross-fade at the beginning. 1234 frames are about
    // 27.98 ms at 44100 Hz.
    sync->setDelay(frames * 1000.0 / kRate);
    const auto noise = noiseAt;
    const QString input = addGeneratorInput("noise", noiseGenerator);
    source = std::make_shared<LMKAudioDeviceInputNode>();
    source->setDevice(device(input, true));
    effect = sync;
    chain(graph, {source, sync, sink.node});
    graph.start();
    ASSERT_TRUE(advance(10));
    auto samples = sink.samples();
    // Nothing came before the first input frame, so the output is silent for exactly the length of
    // the delay.
    for (int i = 0; i < frames; ++i)
        ASSERT_EQ(samples[2 * i], 0.0f) << i;
    for (size_t i = frames; i < samples.size() / 2; ++i) {
        ASSERT_EQ(samples[2 * i], noise(int64_t(i) - frames)) << i;
        ASSERT_EQ(samples[2 * i + 1], -noise(int64_t(i) - frames)) << i;
    }

    // A new delay cross-fades over the step (20 ms) and is then exact again.
    const int longer = 5000;
    sync->setDelay(longer * 1000.0 / kRate);
    ASSERT_TRUE(advance(10));
    samples = sink.samples();
    // The delay changed after 10 cycles and the fade lasts 882 frames, so with cycles of 512 the
    // comparison starts at frame 6003. That is also past the longer delay, so the noise is never
    // asked for a negative frame.
    const size_t settled = 10 * graph.framesPerCycle() + size_t(0.02 * kRate) + 1;
    for (size_t i = settled; i < samples.size() / 2; ++i)
        ASSERT_EQ(samples[2 * i], noise(int64_t(i) - longer)) << i;

    // Delays beyond the longest are clamped to it, and a NaN leaves the last delay as it was.
    sync->setDelay(1e9);
    EXPECT_EQ(sync->delay(), 3000.0);
    sync->setDelay(std::nan(""));
    EXPECT_EQ(sync->delay(), 3000.0);
}

TEST_F(EffectsTest, SyncNodeRoundsItsDelayToTheNearestWholeFrame)
{
    // Delays in milliseconds that fall between frames: truncating would play these a frame early.
    struct Case { double rate, milliseconds; uint32_t frames; };
    // Rows come in pairs around the half frame: 0.0114 ms is 0.503 frames and becomes 1, while
    // 0.0113 ms is 0.498 and becomes 0, no delay at all.
    const Case cases[] = {
        {44100, 1.0, 44},     // 44.1
        {44100, 0.99, 44},    // 43.659
        {44100, 22.67, 1000}, // 999.747
        {44100, 22.68, 1000}, // 1000.188
        {44100, 0.0114, 1},   // 0.503
        {44100, 0.0113, 0},   // 0.498
        {48000, 0.99, 48},    // 47.52
        {48000, 20.99, 1008}, // 1007.52
        {48000, 20.98, 1007}, // 1007.04
        {48000, 0.0105, 1},   // 0.504
    };
    // Each rate has a graph of its own, because a graph runs at one rate, the one its source asks
    // for.
    for (const double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        // One source feeding a sync node per delay, each into its own sink.
        LMAudioGraph fanOut;
        auto input = std::make_shared<LMKAudioDeviceInputNode>();
        input->setDevice(device(addGeneratorInput("noise", noiseGenerator, rate), true));
        fanOut.addNode(input);
        // The case pointers refer to the array above, which outlives them. The sinks are held by
        // pointer, so they stay where they are when the vector grows.
        std::vector<std::pair<const Case *, std::unique_ptr<RecordingSink>>> outputs;
        for (const Case &c : cases) {
            if (c.rate != rate)
                continue;
            auto sync = std::make_shared<LMSyncNode>(3000.0, 20.0);
            sync->setDelay(c.milliseconds);
            auto recorder = std::make_unique<RecordingSink>(size_t(rate));
            fanOut.addNode(sync);
            fanOut.addNode(recorder->node);
            input->output()->connectToInput(sync->input());
            sync->output()->connectToInput(recorder->node->input());
            outputs.emplace_back(&c, std::move(recorder));
        }
        fanOut.start();
        ASSERT_TRUE(advance(4));
        // The sinks were created after the graph and are destroyed before it, so the graph has to
        // stop here.
        fanOut.stop();
        for (const auto &[c, recorder] : outputs) {
            SCOPED_TRACE(c->milliseconds);
            EXPECT_EQ(recorder->lastRate(), rate);
            const auto samples = recorder->samples();
            // Makes sure that the loop after the silence compares something: more than 256 delayed
            // frames must follow even the longest delay.
            ASSERT_GT(samples.size() / 2, size_t(c->frames) + 256);
            for (uint32_t i = 0; i < c->frames; ++i)
                ASSERT_EQ(samples[2 * i], 0.0f) << i;
            for (size_t i = c->frames; i < samples.size() / 2; ++i)
                ASSERT_EQ(samples[2 * i], noiseAt(int64_t(i) - c->frames)) << i;
        }
    }
}

TEST_F(EffectsTest, GainNodeGlidesToItsNewGainWithinTheBufferInEqualSteps)
{
    // A constant input makes each output sample equal to 0.5 times the gain at that frame, so the
    // glide can be read directly.
    constexpr float kLevel = 0.5f;
    const QString input = addGeneratorInput("level", [](float *const *channels, uint32_t count, uint32_t n, int64_t, double) {
        for (uint32_t c = 0; c < count; ++c)
            for (uint32_t i = 0; i < n; ++i)
                channels[c][i] = kLevel;
    });
    auto gain = std::make_shared<LMGainEffectsNode2>();
    source = std::make_shared<LMKAudioDeviceInputNode>();
    source->setDevice(device(input, true));
    chain(graph, {source, gain, sink.node});
    graph.start();
    ASSERT_TRUE(advance(2));
    const size_t cycle = graph.framesPerCycle();
    // The node starts with a gain of 1, and two cycles have already been rendered with it.
    float previous = 1.0f;
    // The targets cover a fall, a rise, a fall to silence, a rise out of silence and a repeated
    // value, where the step is 0 and nothing may move.
    for (const float target : {0.25f, 1.0f, 0.0f, 0.8f, 0.8f}) {
        SCOPED_TRACE(target);
        gain->setGain(target);
        // Cycles run only inside advance(), so the change takes effect exactly at this frame, the
        // start of the next buffer.
        const size_t from = sink.samples().size() / 2;
        ASSERT_TRUE(advance(2));
        const auto samples = sink.samples();
        ASSERT_EQ(samples.size() / 2, from + 2 * cycle);
        // The first buffer after the change moves in equal steps, the first one step off the old
        // gain and the last on the new one; the next buffer holds the new gain.
        const float step = kLevel * (target - previous) / float(cycle);
        for (size_t i = 0; i < cycle; ++i) {
            const float expected = kLevel * previous + step * float(i + 1);
            ASSERT_NEAR(samples[2 * (from + i)], expected, 1e-5f) << i;
            ASSERT_EQ(samples[2 * (from + i) + 1], samples[2 * (from + i)]) << i;
        }
        EXPECT_NEAR(samples[2 * (from + cycle - 1)], kLevel * target, 1e-6f);
        // Once the glide is over the gain has to be the target itself, without rounding left over
        // from the steps, hence the exact comparison.
        for (size_t i = cycle; i < 2 * cycle; ++i)
            ASSERT_EQ(samples[2 * (from + i)], kLevel * target) << i;
        previous = target;
    }
}

TEST_F(EffectsTest, SyncNodeDelayChangedDuringACrossFadeDoesNotJump)
{
    // A ramp: at any delay the output is a ramp too, and a cross-fade between two delays bends
    // it by at most the delays' difference spread over the fade. A jump shows as a large step.
    constexpr float kSlope = 1e-4f;
    const QString input = addGeneratorInput("ramp", [](float *const *channels, uint32_t count, uint32_t n, int64_t start, double) {
        for (uint32_t c = 0; c < count; ++c)
            for (uint32_t i = 0; i < n; ++i)
                channels[c][i] = kSlope * float(start + i);
    });
    auto sync = std::make_shared<LMSyncNode>(3000.0, 20.0);
    source = std::make_shared<LMKAudioDeviceInputNode>();
    source->setDevice(device(input, true));
    chain(graph, {source, sync, sink.node});
    graph.start();
    ASSERT_TRUE(advance(10)); // history for the longer delays
    // 1000 frames are longer than the 882 of the fade, so the first change is still fading when
    // the next one arrives one cycle later.
    sync->setDelay(1000 * 1000.0 / kRate);
    ASSERT_TRUE(advance(1)); // the fade to 1000 frames (882 frames long) is half done ...
    sync->setDelay(2000 * 1000.0 / kRate); // ... when the delay changes again
    ASSERT_TRUE(advance(5));
    const auto samples = sink.samples();
    const double fadeFrames = 0.02 * kRate;
    double worst = 0;
    // The ramp alone rises by 0.0001 per frame. A fade across 1000 frames of delay adds at most
    // 1000/882 of that, so the bound, with 5 percent to spare, is about 0.000224. Switching
    // abruptly by 1000 frames would make a step of 0.1.
    for (size_t i = 10 * graph.framesPerCycle(); i + 1 < samples.size() / 2; ++i)
        worst = std::max(worst, double(std::fabs(samples[2 * (i + 1)] - samples[2 * i])));
    EXPECT_LT(worst, kSlope * (1.0 + 1000.0 / fadeFrames) * 1.05);
    // And the last delay asked for is where it ends.
    const size_t last = samples.size() / 2 - 1;
    // Five cycles leave time for the rest of the first fade and the whole of a second. With 16
    // cycles of 512 frames the last frame is 8191, so the value expected is that of input frame
    // 6191, about 0.619.
    EXPECT_NEAR(samples[2 * last], kSlope * float(int64_t(last) - 2000), 1e-5);
}

// The tone ends at 1.0 s and the limit is 0.5 s of silence, so the notification is due at 1.5 s of
// rendered time, however fast the test itself runs.
TEST_F(EffectsTest, SilenceDetectorFiresOnceAtItsLimit)
{
    // One second of tone, then silence.
    const QString input = addGeneratorInput("burst", [](float *const *channels, uint32_t count, uint32_t n, int64_t start, double rate) {
        for (uint32_t c = 0; c < count; ++c)
            for (uint32_t i = 0; i < n; ++i)
                channels[c][i] = start + i < int64_t(rate) ? 0.5f * float(std::sin(0.1 * double(start + i))) : 0.0f;
    });
    auto detector = std::make_shared<LMSilenceDetectorNode>(0.5);
    int fired = 0;
    NotificationObserver observer;
    // Only notifications sent by this detector are counted.
    observer.observe(LMSilenceDetectorNodeDidReachLimitNotification, detector.get(),
                     [&](const Notification &) { ++fired; });
    source = std::make_shared<LMKAudioDeviceInputNode>();
    source->setDevice(device(input, true));
    chain(graph, {source, detector});
    graph.start();
    const uint32_t n = graph.framesPerCycle();
    // Up to 1.49 s: silent for less than the limit.
    ASSERT_TRUE(advance(uint64_t(1.49 * kRate) / n));
    QCoreApplication::processEvents();
    // Gives a notification sent too early time to arrive, so that the count of 0 below means
    // something. The wait after the long silence serves the same purpose for a second one.
    testenv::waitUntil([&] { return fired > 0; }, std::chrono::milliseconds(200));
    EXPECT_EQ(fired, 0);
    ASSERT_TRUE(advance(uint64_t(0.03 * kRate) / n + 2));
    EXPECT_TRUE(testenv::waitUntil([&] { return fired > 0; }));
    ASSERT_TRUE(advance(200)); // more silence: no second notification
    testenv::waitUntil([&] { return fired > 1; }, std::chrono::milliseconds(200));
    EXPECT_EQ(fired, 1);
}

TEST_F(EffectsTest, MetersReadTheLevelsOfEachSide)
{
    auto meters = std::make_shared<LMLevelMetersNode>();
    build(meters, {{{1000, 0.5}}, {{1000, 0.125}}});
    ASSERT_TRUE(advance(200));
    float left = 0, right = 0;
    meters->getRMSLeft(&left, &right);
    // The RMS of a sine is its amplitude divided by the square root of 2: about 0.354 on the left
    // and 0.088 on the right. The different amplitudes would reveal exchanged sides.
    EXPECT_NEAR(left, 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_NEAR(right, 0.125 / std::sqrt(2.0), 0.005);
    meters->getPeakLeft(&left, &right);
    EXPECT_NEAR(left, 0.5, 0.01);
    // A tone at half of full scale never clips, so the clip reading stays at 0.
    meters->getClipLeft(&left, &right);
    EXPECT_EQ(left, 0.0f);
    EXPECT_EQ(sink.buffers(), 200u); // and the buffers went on
}

// The gain the device outputs and the receiver's player share: a change moves in equal steps over
// one cycle and ends on the new value; the first cycle, and the first after a reset, start on it.
TEST(GainRamp, AChangeMovesOverOneCycleAndEndsOnItsTarget)
{
    // One ramp goes through all the rows, so each starts from the target of the row before and
    // their order matters. From 0.5 to 1 in four frames the step is 0.125. All the gains are
    // multiples of 1/8, which floats hold exactly, so they can be compared for equality.
    LMGainRamp ramp;
    const struct
    {
        const char *what;
        float target;
        bool reset;
        std::vector<float> gains; // of the four frames of the cycle
    } cases[] = {
        {"first cycle: at its target", 0.5f, false, {0.5f, 0.5f, 0.5f, 0.5f}},
        {"up to 1", 1.0f, false, {0.625f, 0.75f, 0.875f, 1.0f}},
        {"held at 1: untouched", 1.0f, false, {1.0f, 1.0f, 1.0f, 1.0f}},
        {"down to silence", 0.0f, false, {0.75f, 0.5f, 0.25f, 0.0f}},
        {"after a reset: at its target", 0.25f, true, {0.25f, 0.25f, 0.25f, 0.25f}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without the reset the last row would glide up from 0; after it the cycle starts directly
        // at 0.25.
        if (c.reset)
            ramp.reset();
        // The target and the length of the cycle must be known before apply() and gainAt() are
        // used; both then have to give the same gain for a frame.
        ramp.beginCycle(c.target, 4);
        float frames[4 * 2] = {1, -1, 1, -1, 1, -1, 1, -1};
        ramp.apply(frames, 2, 4);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(ramp.gainAt(i), c.gains[i]) << i;
            EXPECT_EQ(frames[2 * i], c.gains[i]) << i;
            EXPECT_EQ(frames[2 * i + 1], -c.gains[i]) << i;
        }
    }
}

} // namespace
