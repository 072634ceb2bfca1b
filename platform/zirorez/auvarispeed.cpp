#include "zirorez/auvarispeed.h"

#include <cmath>
#include <cstring>

namespace {
constexpr int kTaps = 2 * int(auvarispeed_margin);
constexpr int kPhases = 1024;
static_assert(kTaps % 4 == 0);

double besselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

/// The kernel at every phase: kernel[p][t] weighs input frame floor(position) - margin + 1 + t for
/// a fractional part of p / kPhases. A Kaiser-windowed sinc at full bandwidth, so that phase 0
/// is exactly the input frame itself.
struct Kernel
{
    float weights[kPhases + 1][kTaps];

    Kernel()
    {
        constexpr double kBeta = 8.6;
        const double norm = besselI0(kBeta);
        for (int p = 0; p <= kPhases; ++p) {
            const double fraction = double(p) / kPhases;
            for (int t = 0; t < kTaps; ++t) {
                const double x = double(t - int(auvarispeed_margin) + 1) - fraction;
                double value;
                if (x == 0)
                    value = 1;
                else if (p == 0 || p == kPhases)
                    value = 0; // whole positions: the sinc's zeros, exactly
                else {
                    const double r = x / double(auvarispeed_margin);
                    const double window = std::fabs(r) >= 1 ? 0 : besselI0(kBeta * std::sqrt(1 - r * r)) / norm;
                    value = std::sin(M_PI * x) / (M_PI * x) * window;
                }
                weights[p][t] = float(value);
            }
        }
    }
};

// Made when the library loads, never on a render thread.
const Kernel kKernel;
} // namespace

uint32_t auvarispeed_input_frames(double position, double step, uint32_t framesOut)
{
    if (framesOut == 0)
        return 0;
    const double last = position + step * double(framesOut - 1);
    return uint32_t(int64_t(std::floor(last)) - int64_t(std::floor(position))) + 2 * auvarispeed_margin;
}

double auvarispeed_read(const float *in, uint32_t channels, double position, double step, float *out,
                        uint32_t framesOut)
{
    const double fraction0 = position - std::floor(position);
    if (step == 1.0 && fraction0 == 0.0) {
        std::memcpy(out, in + int64_t(position) * channels, size_t(framesOut) * channels * sizeof(float));
        return position + double(framesOut);
    }
    float weights[kTaps];
    for (uint32_t i = 0; i < framesOut; ++i) {
        const double at = position + step * double(i);
        const double whole = std::floor(at);
        const double phase = (at - whole) * kPhases;
        const int p = int(phase);
        const float mix = float(phase - p);
        const float *a = kKernel.weights[p];
        const float *b = kKernel.weights[p + 1];
        const float *first = in + (int64_t(whole) - int64_t(auvarispeed_margin) + 1) * int64_t(channels);
        if (channels == 2) {
            // Stereo, as the players read: both channels in one pass over the taps, each summed in
            // four independent parts so that the additions need not wait on one another.
            float left[4] = {}, right[4] = {};
            for (int t = 0; t < kTaps; t += 4) {
                for (int k = 0; k < 4; ++k) {
                    const float weight = a[t + k] + (b[t + k] - a[t + k]) * mix;
                    left[k] += weight * first[2 * (t + k)];
                    right[k] += weight * first[2 * (t + k) + 1];
                }
            }
            out[2 * size_t(i)] = (left[0] + left[1]) + (left[2] + left[3]);
            out[2 * size_t(i) + 1] = (right[0] + right[1]) + (right[2] + right[3]);
            continue;
        }
        for (int t = 0; t < kTaps; ++t)
            weights[t] = a[t] + (b[t] - a[t]) * mix;
        for (uint32_t c = 0; c < channels; ++c) {
            float sum = 0;
            for (int t = 0; t < kTaps; ++t)
                sum += weights[t] * first[size_t(t) * channels + c];
            out[size_t(i) * channels + c] = sum;
        }
    }
    return position + step * double(framesOut);
}
