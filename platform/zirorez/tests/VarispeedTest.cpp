/*
 * Checks the fractional-position reader against signals whose true value is known: noise that must
 * come back bit for bit, and sines that can be computed at any position. The reader takes samples
 * on both sides of a position, so each input carries kMargin extra frames at either end and is
 * passed by its frame 0. The position one read returns is where the next begins.
 */
#include "zirorez/auvarispeed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {
constexpr uint32_t kMargin = auvarispeed_margin;

/// A stereo signal whose two channels are sines of their own, frame i at index i + kMargin.
struct Signal
{
    std::vector<float> samples;
    double left, right; // cycles per frame

    Signal(size_t frames, double leftFrequency, double rightFrequency) : left(leftFrequency), right(rightFrequency)
    {
        samples.resize((frames + 2 * kMargin) * 2);
        for (size_t i = 0; i < frames + 2 * kMargin; ++i) {
            // The margins hold the sine itself, continued to negative times, so a read near frame
            // 0 meets no edge.
            const double at = double(i) - kMargin;
            samples[2 * i] = float(0.5 * std::sin(2 * M_PI * left * at));
            samples[2 * i + 1] = float(0.5 * std::sin(2 * M_PI * right * at));
        }
    }
    const float *frame0() const { return samples.data() + 2 * kMargin; }
    double expected(uint32_t channel, double at) const
    {
        return 0.5 * std::sin(2 * M_PI * (channel ? right : left) * at);
    }
};
} // namespace

TEST(Varispeed, WholePositionsAtStepOneAreTheInputItself)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1, 1);
    std::vector<float> in((1000 + 2 * kMargin) * 2);
    for (float &s : in)
        s = noise(random);
    std::vector<float> out(500 * 2);
    // A whole position and a step of exactly 1 take the reader's copying path, hence the exact
    // comparison; 123 + 500 gives 623.
    const double end = auvarispeed_read(in.data() + 2 * kMargin, 2, 123.0, 1.0, out.data(), 500);
    EXPECT_EQ(end, 623.0);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], in[2 * (kMargin + 123) + i]) << i;
}

TEST(Varispeed, FollowsTheSignalAtAnyPositionAndPace)
{
    // Tones up to 18 kHz at 44.1 kHz, read off the sample grid at paces a drifting clock asks for
    // (and well beyond): within -80 dB of the true signal.
    const Signal signal(20000, 440.0 / 44100, 18000.0 / 44100);
    struct Case {
        double position, step;
    };
    for (const Case c : {Case{100.25, 1.0}, Case{100.0, 1.0002}, Case{100.7, 0.9998}, Case{100.0, 1.01}, Case{50.5, 0.5}}) {
        std::vector<float> out(4096 * 2);
        const double end = auvarispeed_read(signal.frame0(), 2, c.position, c.step, out.data(), 4096);
        EXPECT_NEAR(end, c.position + 4096 * c.step, 1e-9);
        double worst = 0;
        for (uint32_t i = 0; i < 4096; ++i)
            for (uint32_t ch = 0; ch < 2; ++ch)
                worst = std::max(worst, std::fabs(out[2 * i + ch] - signal.expected(ch, c.position + c.step * i)));
        // The sines have amplitude 0.5, so 0.5e-4 is one part in 10000 of it, or -80 dB.
        EXPECT_LT(worst, 0.5e-4) << "position " << c.position << " step " << c.step;
    }
}

TEST(Varispeed, APaceThatChangesEveryBlockRunsOnWithoutABreak)
{
    const Signal signal(30000, 1000.0 / 44100, 50.0 / 44100);
    double position = 40;
    double worst = 0;
    for (int block = 0; block < 40; ++block) {
        const double step = 1 + 0.0005 * std::sin(block);
        const uint32_t frames = 300 + 37 * uint32_t(block % 5);
        // Flooring both ends can add up to one frame to the distance covered, hence the + 1 beside
        // the two margins.
        EXPECT_LE(auvarispeed_input_frames(position, step, frames),
                  uint32_t(std::ceil(step * frames)) + 2 * kMargin + 1);
        std::vector<float> out(size_t(frames) * 2);
        const double start = position;
        // Carrying the returned position into a block with another step is all that joins the
        // blocks, as the reader keeps no state.
        position = auvarispeed_read(signal.frame0(), 2, position, step, out.data(), frames);
        for (uint32_t i = 0; i < frames; ++i)
            worst = std::max(worst, std::fabs(out[2 * i] - signal.expected(0, start + step * i)));
    }
    EXPECT_LT(worst, 0.5e-4);
}
