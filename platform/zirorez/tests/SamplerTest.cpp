/*
 * Feeds sines through ausampler and checks frame counts, continuity across blocks, distortion,
 * reported delay and refusal of bad rates. Most cases ask ausampler_write_frames_out for a count,
 * size the output by it and then write the same block, because the sampler carries its stream from
 * one block to the next. The output is judged by fitting a sine to it, once for what the fit
 * leaves over and once for its phase, which gives the delay.
 */
#include "zirorez/ausampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Both channels carry the same samples, starting at phase 0 on frame 0; sineDelay measures from
// that start.
std::vector<float> stereoSine(double frequency, double amplitude, size_t frames, double rate)
{
    std::vector<float> v(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        v[2 * i] = v[2 * i + 1] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate));
    return v;
}

/// Runs `in` through a sampler in blocks of the given sizes; checks every count on the way.
std::vector<float> resample(const std::vector<float> &in, double rateIn, double rateOut, const std::vector<uint32_t> &blocks)
{
    ausampler *sampler = ausampler_create(2);
    std::vector<float> out;
    uint64_t totalIn = 0, totalOut = 0;
    size_t position = 0;
    for (uint32_t block : blocks) {
        // The first block that no longer fits ends the run, so callers may pass far more blocks
        // than the input holds, and the input's tail can stay unread.
        if (position + block > in.size() / 2)
            break;
        const uint32_t expected = ausampler_write_frames_out(sampler, block, rateIn, rateOut);
        // One spare frame holds a value that no test signal comes near, so a write past the
        // promised count shows. It also keeps the buffer non-empty when a small block yields no
        // output.
        std::vector<float> chunk(size_t(expected) * 2 + 2, 12345.0f);
        const uint32_t written = ausampler_write_interleaved(sampler, in.data() + 2 * position, block, chunk.data());
        EXPECT_EQ(written, expected);
        EXPECT_EQ(chunk[2 * expected], 12345.0f) << "wrote past the promised count";
        totalIn += block;
        totalOut += written;
        // The running total is floored, not each block, so no fraction is lost. From 44100 to
        // 48000 in blocks of one frame, 11 frames in give floor(11.97) = 11 out and 12 give
        // floor(13.06) = 13, so the twelfth block yields two frames. Multiplying before dividing
        // keeps whole results whole: 147 x 48000 / 44100 is exactly 160.
        EXPECT_EQ(totalOut, uint64_t(std::floor((long double)totalIn * rateOut / rateIn)));
        out.insert(out.end(), chunk.begin(), chunk.begin() + 2 * written);
        position += block;
    }
    ausampler_destroy(sampler);
    return out;
}

// The fixed seed makes each run cut the stream in the same places, so a failure repeats.
std::vector<uint32_t> randomBlocks(uint32_t seed, size_t count, uint32_t largest)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> size(1, largest);
    std::vector<uint32_t> blocks(count);
    for (auto &b : blocks)
        b = size(rng);
    return blocks;
}

/// Largest deviation of `signal` (one channel of interleaved stereo, from `first`) from the best
/// fitting sine of `frequency`.
double sineResidual(const std::vector<float> &signal, size_t first, double frequency, double rate)
{
    const size_t frames = signal.size() / 2;
    double s = 0, c = 0;
    const size_t n = frames - first;
    for (size_t i = first; i < frames; ++i) {
        const double w = 2 * M_PI * frequency * double(i) / rate;
        s += signal[2 * i] * std::sin(w);
        c += signal[2 * i] * std::cos(w);
    }
    // The square of a sine averages one half, hence the factor 2 / n. This treats sine and cosine
    // as orthogonal, which is exact only over whole periods; the error from a partial one shrinks
    // as n grows, so the range should span many periods.
    s *= 2.0 / double(n);
    c *= 2.0 / double(n);
    double worst = 0;
    for (size_t i = first; i < frames; ++i) {
        const double w = 2 * M_PI * frequency * double(i) / rate;
        worst = std::max(worst, std::fabs(signal[2 * i] - (s * std::sin(w) + c * std::cos(w))));
    }
    return worst;
}

struct RatePair {
    double in, out;
};

class SamplerRates : public ::testing::TestWithParam<RatePair> {};

TEST_P(SamplerRates, ExactCountsAndAnUnbrokenSineOverRandomBlocks)
{
    const auto [rateIn, rateOut] = GetParam();
    const size_t frames = size_t(rateIn * 6);
    const auto input = stereoSine(997.0, 0.5, frames, rateIn);
    const auto pieces = resample(input, rateIn, rateOut, randomBlocks(7, 100000, 3000));
    const auto whole = resample(input, rateIn, rateOut, {uint32_t(frames)});
    // The run in pieces stops at the first block that does not fit, so it can be the shorter one.
    // Fewer than 3000 input frames stay unread, under 0.1 s even at 32 kHz, which leaves well over
    // 5 s of the 6 to compare.
    const size_t common = std::min(pieces.size(), whole.size());
    ASSERT_GT(common, size_t(rateOut * 5) * 2);
    // Block boundaries leave no trace: the stream is the same however it is cut.
    double worstDifference = 0;
    for (size_t i = 0; i < common; ++i)
        worstDifference = std::max(worstDifference, double(std::fabs(pieces[i] - whole[i])));
    EXPECT_LT(worstDifference, 1e-4);
    // And it is a clean sine once the delay has passed.
    std::vector<float> settled(pieces.begin(), pieces.begin() + common);
    // The first 0.1 s of output is left out of the fit, since the sampler's delay makes the sine
    // start late there.
    EXPECT_LT(sineResidual(settled, size_t(rateOut * 0.1), 997.0, rateOut), 2e-3);
}

INSTANTIATE_TEST_SUITE_P(Rates, SamplerRates,
                         ::testing::Values(RatePair{44100, 48000}, RatePair{48000, 44100}, RatePair{32000, 44100},
                                           RatePair{96000, 44100}));

/// Where (output frames) `signal`, one channel of interleaved stereo, holds a sine of `frequency`
/// that started at frame 0 with phase 0: the fitted phase as a delay, from frame `first` on.
double sineDelay(const std::vector<float> &signal, size_t first, double frequency, double rate)
{
    // Least squares for a sin(wn) + b cos(wn); a sine delayed by d is cos(wd) sin(wn) - sin(wd) cos(wn).
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t n = first; n < signal.size() / 2; ++n) {
        const double w = 2 * M_PI * frequency * double(n) / rate;
        const double s = std::sin(w), c = std::cos(w), y = signal[2 * n];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    // Unlike sineResidual, this solves the full two by two system, so a range that ends in
    // mid-period does not bias the phase.
    const double determinant = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / determinant;
    const double b = (yc * ss - ys * sc) / determinant;
    // With a = A cos(wd) and b = -A sin(wd), the amplitude A cancels and the angle is wd. atan2
    // answers between -pi and pi, so a delay is unambiguous only below half a period: 4410 frames
    // for 5 Hz at 44100 Hz.
    return std::atan2(-b, a) / (2 * M_PI * frequency / rate);
}

// `prepared` selects whether ausampler_prepare sets the rates ahead or the first
// ausampler_write_frames_out does; the delay must be the same either way.
struct DelayCase {
    double in, out;
    bool prepared;
};

class SamplerDelay : public ::testing::TestWithParam<DelayCase> {};

// Whoever counts time through the sampler (the speakers' timeline) relies on the delay it
// reports; 5 Hz keeps the longest delay (about 4000 frames from 8 kHz) within one period.
TEST_P(SamplerDelay, AFrameComesOutWhereTheReportedDelaySays)
{
    const auto [rateIn, rateOut, prepared] = GetParam();
    ausampler *sampler = ausampler_create(2);
    if (prepared)
        ASSERT_TRUE(ausampler_prepare(sampler, rateIn, rateOut, 1024));
    const auto input = stereoSine(5.0, 0.5, size_t(rateIn * 3), rateIn);
    std::vector<float> output;
    for (size_t at = 0; at + 1024 <= input.size() / 2; at += 1024) {
        std::vector<float> block(size_t(ausampler_write_frames_out(sampler, 1024, rateIn, rateOut)) * 2);
        ausampler_write_interleaved(sampler, input.data() + 2 * at, 1024, block.data());
        output.insert(output.end(), block.begin(), block.end());
    }
    // Read after the stream has run, because a sampler without rates reports 0.
    const double reported = ausampler_delay(sampler);
    EXPECT_EQ(reported, ausampler_delay_for_rates(rateIn, rateOut)) << "a sampler not made yet is accounted the same";
    // The fit starts 2000 frames after the reported delay, so the onset of the sine does not
    // disturb it; the result must agree to a twentieth of an output frame.
    EXPECT_NEAR(sineDelay(output, size_t(reported) + 2000, 5.0, rateOut), reported, 0.05);
    ausampler_destroy(sampler);
}

INSTANTIATE_TEST_SUITE_P(Rates, SamplerDelay,
                         ::testing::Values(DelayCase{48000, 44100, false}, DelayCase{48000, 44100, true},
                                           DelayCase{96000, 44100, false}, DelayCase{96000, 44100, true},
                                           DelayCase{8000, 44100, true}, DelayCase{32000, 44100, true},
                                           DelayCase{44100, 48000, false}));

TEST(Sampler, EqualRatesCopyExactly)
{
    const auto input = stereoSine(440, 0.25, 10000, 44100);
    const auto output = resample(input, 44100, 44100, randomBlocks(3, 100, 300));
    // Without this an empty result would pass the loop below unchecked.
    ASSERT_FALSE(output.empty());
    for (size_t i = 0; i < output.size(); ++i)
        ASSERT_EQ(output[i], input[i]) << i;
}

TEST(Sampler, EqualRatesHaveNoDelay)
{
    ausampler *sampler = ausampler_create(2);
    EXPECT_EQ(ausampler_delay(sampler), 0.0) << "no rates yet";
    ASSERT_TRUE(ausampler_prepare(sampler, 44100, 44100, 1024));
    EXPECT_EQ(ausampler_delay(sampler), 0.0);
    EXPECT_EQ(ausampler_delay_for_rates(44100, 44100), 0.0);
    EXPECT_FALSE(ausampler_prepare(sampler, 0.0, 44100, 1024));
    ausampler_destroy(sampler);
}

TEST(Sampler, NoninterleavedMatchesInterleaved)
{
    const auto input = stereoSine(1500, 0.5, 20000, 48000);
    ausampler *a = ausampler_create(2);
    ausampler *b = ausampler_create(2);
    std::vector<float> left(512), right(512);
    for (size_t at = 0; at + 512 <= 20000; at += 512) {
        const uint32_t n = ausampler_write_frames_out(a, 512, 48000, 44100);
        // Both samplers are asked and fed in step, so they hold the same stream position and their
        // samples can be compared for exact equality.
        ASSERT_EQ(ausampler_write_frames_out(b, 512, 48000, 44100), n);
        std::vector<float> interleaved(2 * n);
        ausampler_write_interleaved(a, input.data() + 2 * at, 512, interleaved.data());
        for (int i = 0; i < 512; ++i) {
            left[i] = input[2 * (at + i)];
            right[i] = input[2 * (at + i) + 1];
        }
        std::vector<float> outLeft(n), outRight(n);
        const float *in[2] = {left.data(), right.data()};
        float *out[2] = {outLeft.data(), outRight.data()};
        ASSERT_EQ(ausampler_write_noninterleaved(b, in, 512, out), n);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(outLeft[i], interleaved[2 * i]);
            ASSERT_EQ(outRight[i], interleaved[2 * i + 1]);
        }
    }
    ausampler_destroy(a);
    ausampler_destroy(b);
}

TEST(Sampler, WritesWithoutAskingFirstAndRefusesBadRates)
{
    ausampler *sampler = ausampler_create(2);
    std::vector<float> in(2 * 441, 0.1f), out(2 * 2000);
    EXPECT_EQ(ausampler_write_interleaved(sampler, in.data(), 441, out.data()), 0u); // no rates yet
    EXPECT_EQ(ausampler_write_frames_out(sampler, 441, 0.0, 48000), 0u);
    EXPECT_EQ(ausampler_write_frames_out(sampler, 441, std::nan(""), 48000), 0u);
    // Asking alone does not advance the stream: the write of 147 frames below still counts from
    // zero and gives 147 x 48000 / 44100 = 160.
    EXPECT_EQ(ausampler_write_frames_out(sampler, 441, 44100, 48000), 480u);
    // A different count than the one asked for: the sampler works it out itself.
    EXPECT_EQ(ausampler_write_interleaved(sampler, in.data(), 147, out.data()), 160u);
    // New rates start a new stream: counts restart from zero.
    EXPECT_EQ(ausampler_write_frames_out(sampler, 441, 44100, 22050), 220u);
    EXPECT_EQ(ausampler_write_interleaved(sampler, in.data(), 441, out.data()), 220u);
    // The same block now gives one frame more: 882 frames in make 441 out in total, of which 220
    // are already written. The first block's half frame, 220.5 floored, was carried over.
    EXPECT_EQ(ausampler_write_frames_out(sampler, 441, 44100, 22050), 221u);
    ausampler_destroy(sampler);
    EXPECT_EQ(ausampler_create(0), nullptr);
}

} // namespace
