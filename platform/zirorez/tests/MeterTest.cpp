#include "zirorez/aumeter.h"

#include "zirorez/au_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {
void feedSine(aumeter *meter, double amplitudeLeft, double amplitudeRight, double seconds, double rate = 44100)
{
    std::vector<float> left(512), right(512);
    size_t t = 0;
    for (size_t done = 0; done < size_t(seconds * rate); done += 512) {
        for (int i = 0; i < 512; ++i, ++t) {
            left[i] = float(amplitudeLeft * std::sin(2 * M_PI * 1000 * double(t) / rate));
            right[i] = float(amplitudeRight * std::sin(2 * M_PI * 1000 * double(t) / rate));
        }
        aumeter_process_ni2ch(meter, left.data(), right.data(), 512, rate);
    }
}
} // namespace

TEST(Meter, RmsPeakAndDecibelsOfASteadyTone)
{
    aumeter *meter = aumeter_create();
    feedSine(meter, 0.5, 0.1, 3.0);
    float l = 0, r = 0;
    aumeter_get_rms_metered(meter, &l, &r);
    EXPECT_NEAR(l, 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(r, 0.1 / std::sqrt(2.0), 0.001);
    aumeter_get_rms_decibels(meter, &l, &r);
    EXPECT_NEAR(l, 20 * std::log10(0.5 / std::sqrt(2.0)), 0.1);
    aumeter_get_peak_metered(meter, &l, &r);
    EXPECT_NEAR(l, 0.5, 0.01);
    EXPECT_NEAR(r, 0.1, 0.005);
    aumeter_get_clip(meter, &l, &r);
    EXPECT_EQ(l, 0.0f);
    aumeter_destroy(meter);
}

TEST(Meter, ClipIsHeldPerChannelAndLevelsFallWithoutAudio)
{
    aumeter *meter = aumeter_create();
    feedSine(meter, 1.2, 0.2, 1.0); // the left channel goes past full scale
    float l = 0, r = 0;
    aumeter_get_clip(meter, &l, &r);
    EXPECT_EQ(l, 1.0f);
    EXPECT_EQ(r, 0.0f);
    float before = 0;
    aumeter_get_rms_metered(meter, &before, &r);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    float after = 0;
    aumeter_get_rms_metered(meter, &after, &r);
    // The hold (0.2 s), then about one time constant: the mean square falls by e, the RMS by its root.
    EXPECT_NEAR(after / before, std::exp(-0.5), 0.08);
    float peak = 0;
    aumeter_get_peak_metered(meter, &peak, &r);
    EXPECT_LT(peak, 0.95f);

    aumeter_reset(meter);
    aumeter_get_rms_decibels(meter, &l, &r);
    EXPECT_EQ(l, -120.0f);
    aumeter_get_clip(meter, &l, &r);
    EXPECT_EQ(l, 0.0f);
    aumeter_destroy(meter);
}

TEST(Meter, ASteadyToneFedInBurstsReadsTheSameBetweenThem)
{
    // As the sending program's graph feeds it: about 80 ms of audio at once, then nothing until
    // the next render cycle. A reading just before a burst must not have fallen since the one
    // just after the last (a steady tone drawn as a flickering bar repaints the window for
    // nothing); only a gap beyond the hold lowers it.
    aumeter *meter = aumeter_create();
    feedSine(meter, 0.5, 0.5, 2.0);
    for (int burst = 0; burst < 5; ++burst) {
        float after = 0, r = 0;
        aumeter_get_rms_metered(meter, &after, &r);
        const double fed = au_now();
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
        float before = 0;
        aumeter_get_rms_metered(meter, &before, &r);
        const double gap = au_now() - fed;
        // A machine that slept past the hold lowers the reading by the time beyond it, no more.
        const double expected = std::sqrt(std::exp(-std::max(0.0, gap - 0.2) / 0.3));
        EXPECT_NEAR(before / after, expected, 0.01) << "after a gap of " << gap << " s";
        feedSine(meter, 0.5, 0.5, 0.08);
    }
    aumeter_destroy(meter);
}

TEST(Meter, NotANumberDoesNotStick)
{
    aumeter *meter = aumeter_create();
    std::vector<float> bad(64, std::nanf(""));
    aumeter_process_ni2ch(meter, bad.data(), bad.data(), 64, 44100);
    feedSine(meter, 0.5, 0.5, 1.0);
    float l = 0, r = 0;
    aumeter_get_rms_metered(meter, &l, &r);
    EXPECT_TRUE(std::isfinite(l));
    EXPECT_GT(l, 0.3f);
    aumeter_destroy(meter);
}
