// A minute of the system's own sender into the receiver playing on a sound-server sink, with
// every core busy with ordinary work four times over (a load of about 32 on 8 cores, as on a
// desktop during a build): recorded from the sink's monitor, the signal plays without a single
// frame of silence put in. The signal is a sine on the left and the same sine a quarter period
// later on the right, so that no frame of it is near silence in both channels and its phase says
// where audio was left out or repeated.

#include "OwnSenderFixture.h"
#include "ReceiverTestSupport.h"
#include "support/BusyCores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numbers>
#include <sstream>

using namespace receivere2e;

namespace {

constexpr double kSignalSeconds = 60;
constexpr double kToneHz = 441;
constexpr double kAmplitude = 16384;

/// The sine on the left, the cosine on the right: at every frame L² + R² is the amplitude².
std::vector<int16_t> quadratureTone(double seconds)
{
    const auto frames = size_t(seconds * kRate);
    std::vector<int16_t> samples(frames * 2);
    for (size_t n = 0; n < frames; ++n) {
        const double phase = 2 * std::numbers::pi * kToneHz * double(n) / kRate;
        samples[n * 2] = int16_t(std::lround(kAmplitude * std::sin(phase)));
        samples[n * 2 + 1] = int16_t(std::lround(kAmplitude * std::cos(phase)));
    }
    return samples;
}

struct Stretch
{
    size_t from = 0;
    size_t frames = 0;
};

/// What a recording of the tone holds: where the tone starts and ends, the runs of frames inside
/// it that are near silence (below a quarter of the tone's level in both channels together), and
/// the frames where its phase does not move on as the tone's does (audio left out or repeated,
/// or a resampler's jump).
struct ToneRecording
{
    size_t first = 0, last = 0;
    std::vector<Stretch> silences;
    std::vector<size_t> phaseBreaks;
};

ToneRecording analyse(std::span<const int16_t> samples)
{
    ToneRecording result;
    const size_t frames = samples.size() / 2;
    const auto level = [&](size_t n) {
        const double l = samples[n * 2], r = samples[n * 2 + 1];
        return l * l + r * r;
    };
    const double loud = kAmplitude * kAmplitude / 4, quiet = kAmplitude * kAmplitude / 16;
    size_t first = 0;
    while (first < frames && level(first) < loud)
        ++first;
    size_t last = frames;
    while (last > first && level(last - 1) < loud)
        --last;
    if (first >= last)
        return result;
    result.first = first;
    result.last = last;
    const double step = 2 * std::numbers::pi * kToneHz / kRate;
    double previousPhase = std::atan2(double(samples[first * 2]), double(samples[first * 2 + 1]));
    for (size_t n = first; n < last; ++n) {
        if (level(n) < quiet) {
            if (result.silences.empty() || result.silences.back().from + result.silences.back().frames != n)
                result.silences.push_back({n, 0});
            ++result.silences.back().frames;
            continue;
        }
        const double phase = std::atan2(double(samples[n * 2]), double(samples[n * 2 + 1]));
        if (n > first) {
            const double moved = std::remainder(phase - previousPhase - step, 2 * std::numbers::pi);
            if (std::fabs(moved) > 0.02)
                result.phaseBreaks.push_back(n);
        }
        previousPhase = phase;
    }
    return result;
}

std::string describe(const std::vector<Stretch> &silences, size_t first)
{
    std::ostringstream out;
    size_t total = 0;
    for (const Stretch &s : silences) {
        total += s.frames;
        if (&s - silences.data() < 20)
            out << "\n  " << double(s.from - first) / kRate << " s into the tone: " << double(s.frames) * 1000 / kRate
                << " ms";
    }
    out << "\n  in all " << silences.size() << " runs, " << double(total) * 1000 / kRate << " ms of silence";
    return out.str();
}

class OwnSenderUnderLoad : public OwnSenderFixture
{
protected:
    OwnSenderUnderLoad() : OwnSenderFixture(2.0, quadratureTone(kSignalSeconds), 3.0) {}
};

} // namespace

TEST_F(OwnSenderUnderLoad, AMinuteOnASoundServerSinkWithEveryCoreBusyPutsInNoSilence)
{
    const QString sink = privateSink();
    ASSERT_NO_FATAL_FAILURE(startReceiver(QStringLiteral("ZZ Own Sender Loaded"), SVSAudioOutputOptions::device(sink)));
    ASSERT_NO_FATAL_FAILURE(startEncryptingFeeder());
    const auto speaker = speakerForReceiver();
    ASSERT_TRUE(speaker);

    MonitorRecorder recorder(sink + QStringLiteral(".monitor"));
    ASSERT_TRUE(recorder.isRecording());
    std::vector<int16_t> recorded;
    {
        audiotest::BusyCores load(4);
        speaker->connect();
        EXPECT_TRUE(waitForState(*speaker, kConnected));
        EXPECT_TRUE(waitForFed(leadIn + kSignalSeconds + tail, 180s));
        speaker->disconnect();
        EXPECT_TRUE(waitForState(*speaker, kIdle));
    }
    recorded = recorder.stop();

    const ToneRecording tone = analyse(recorded);
    ASSERT_LT(tone.first, tone.last) << "the tone never played (" << recorded.size() / 2 << " frames recorded)";
    const double seconds = double(tone.last - tone.first) / kRate;
    std::cout << "under load: the tone played for " << seconds << " s; " << tone.silences.size() << " runs of silence in it, "
              << tone.phaseBreaks.size() << " frames where its phase broke" << std::endl;
    EXPECT_NEAR(seconds, kSignalSeconds, 0.5) << "the recording does not hold the whole tone";
    EXPECT_TRUE(tone.silences.empty()) << "silence put into the tone:" << describe(tone.silences, tone.first);
}
