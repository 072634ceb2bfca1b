#include "zirorez/aumeter.h"

#include "zirorez/au_time.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {
constexpr double kRmsSeconds = 0.3;     // time constant of the RMS average
constexpr double kPeakFallDbPerSecond = 20.0;
constexpr double kClipHoldSeconds = 2.0;
constexpr float kFloorDb = -120.0f;
// Audio reaches a meter in bursts (a render cycle's buffers at once, about ten times a second):
// between them the levels hold, and they fall only once no audio has come for longer than this.
constexpr double kHoldSeconds = 0.2;

struct Channel {
    // Feeder only.
    double meanSquare = 0;
    double peak = 0;
    // Published for readers.
    std::atomic<double> publishedMeanSquare{0};
    std::atomic<double> publishedPeak{0};
    std::atomic<double> clipTime{-1e300};
};
} // namespace

struct aumeter
{
    Channel channels[2];
    std::atomic<double> updateTime{0}; // au_now of the last feed

    /// Levels decay by the time since the last feed beyond the hold, so that a meter of a stopped
    /// stream falls while a steady one read between two bursts does not flicker.
    void read(int c, double *meanSquare, double *peak) const
    {
        const double elapsed = std::max(0.0, au_now() - updateTime.load(std::memory_order_acquire) - kHoldSeconds);
        *meanSquare = channels[c].publishedMeanSquare.load(std::memory_order_relaxed) * std::exp(-elapsed / kRmsSeconds);
        *peak = channels[c].publishedPeak.load(std::memory_order_relaxed) *
                std::pow(10.0, -kPeakFallDbPerSecond * elapsed / 20.0);
    }
};

aumeter *aumeter_create()
{
    return new aumeter;
}

void aumeter_destroy(aumeter *meter)
{
    delete meter;
}

void aumeter_reset(aumeter *meter)
{
    if (!meter)
        return;
    for (Channel &c : meter->channels) {
        c.meanSquare = c.peak = 0;
        c.publishedMeanSquare.store(0);
        c.publishedPeak.store(0);
        c.clipTime.store(-1e300);
    }
}

void aumeter_process_ni2ch(aumeter *meter, const float *left, const float *right, uint32_t frames, double rate)
{
    if (!meter || !frames || !(rate > 0))
        return;
    const double now = au_now();
    const double seconds = double(frames) / rate;
    const double keep = std::exp(-seconds / kRmsSeconds);
    const double fall = std::pow(10.0, -kPeakFallDbPerSecond * seconds / 20.0);
    const float *inputs[2] = {left, right ? right : left};
    for (int c = 0; c < 2; ++c) {
        Channel &ch = meter->channels[c];
        double sum = 0;
        float peak = 0;
        for (uint32_t i = 0; i < frames; ++i) {
            const float v = inputs[c][i];
            sum += double(v) * double(v);
            peak = std::max(peak, std::fabs(v));
        }
        if (!std::isfinite(sum)) // a NaN in the audio must not stick in the meter
            sum = 0, peak = 0;
        ch.meanSquare = ch.meanSquare * keep + (sum / frames) * (1.0 - keep);
        ch.peak = std::max(double(peak), ch.peak * fall);
        if (peak >= 1.0f)
            ch.clipTime.store(now, std::memory_order_relaxed);
        ch.publishedMeanSquare.store(ch.meanSquare, std::memory_order_relaxed);
        ch.publishedPeak.store(ch.peak, std::memory_order_relaxed);
    }
    meter->updateTime.store(now, std::memory_order_release);
}

namespace {
/// Reads both channels' levels (mean square and peak) and hands each through `convert` to the
/// caller's pointers (either may be null).
template<typename Convert>
void readBoth(aumeter *meter, float *left, float *right, Convert convert)
{
    double meanSquare[2] = {0, 0}, peak[2] = {0, 0};
    if (meter)
        for (int c = 0; c < 2; ++c)
            meter->read(c, &meanSquare[c], &peak[c]);
    if (left)
        *left = convert(meanSquare[0], peak[0]);
    if (right)
        *right = convert(meanSquare[1], peak[1]);
}
} // namespace

void aumeter_get_peak_metered(aumeter *meter, float *left, float *right)
{
    readBoth(meter, left, right, [](double, double peak) { return float(std::min(peak, 1.0)); });
}

void aumeter_get_rms_metered(aumeter *meter, float *left, float *right)
{
    readBoth(meter, left, right, [](double meanSquare, double) { return float(std::min(std::sqrt(meanSquare), 1.0)); });
}

void aumeter_get_rms_decibels(aumeter *meter, float *left, float *right)
{
    readBoth(meter, left, right, [](double meanSquare, double) {
        return meanSquare > 0 ? std::max(kFloorDb, float(10.0 * std::log10(meanSquare))) : kFloorDb;
    });
}

void aumeter_get_clip(aumeter *meter, float *left, float *right)
{
    const double now = au_now();
    float clip[2] = {0, 0};
    if (meter)
        for (int c = 0; c < 2; ++c)
            clip[c] = now - meter->channels[c].clipTime.load(std::memory_order_relaxed) < kClipHoldSeconds ? 1.0f : 0.0f;
    if (left)
        *left = clip[0];
    if (right)
        *right = clip[1];
}
