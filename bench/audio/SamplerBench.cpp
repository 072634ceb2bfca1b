// Speed of the resamplers in 512-frame stereo blocks: the fixed-rate sampler as a multiple of real
// time, the varispeed reader in frames a second.

#include "zirorez/ausampler.h"
#include "zirorez/auvarispeed.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {
void BM_Resampler(benchmark::State &state)
{
    const double rateIn = double(state.range(0));
    const double rateOut = double(state.range(1));
    constexpr uint32_t kFrames = 512;
    ausampler *sampler = ausampler_create(2);
    std::vector<float> in(2 * kFrames), out(2 * 2 * kFrames);
    for (uint32_t i = 0; i < kFrames; ++i)
        in[2 * i] = in[2 * i + 1] = float(std::sin(0.05 * i));
    for (auto _ : state) {
        const uint32_t n = ausampler_write_frames_out(sampler, kFrames, rateIn, rateOut);
        benchmark::DoNotOptimize(ausampler_write_interleaved(sampler, in.data(), kFrames, out.data()));
        benchmark::DoNotOptimize(n);
    }
    state.counters["xRealtime"] = benchmark::Counter(double(kFrames) / rateIn, benchmark::Counter::kIsIterationInvariantRate);
    ausampler_destroy(sampler);
}
BENCHMARK(BM_Resampler)->Args({44100, 48000})->Args({48000, 44100})->Args({44100, 44100});
} // namespace

// The varispeed resampler as the receiver's player runs it while it follows a drifting clock:
// 512 stereo frames a cycle at a pace a little off 1, and at exactly 1 off the sample grid.
static void BM_Varispeed(benchmark::State &state)
{
    constexpr uint32_t kFrames = 512;
    const double step = 1.0 + double(state.range(0)) * 1e-6;
    std::vector<float> in((kFrames * 2 + 2 * auvarispeed_margin) * 2);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(std::sin(double(i) * 0.01));
    std::vector<float> out(kFrames * 2);
    double position = 0.37;
    for (auto _ : state) {
        position = auvarispeed_read(in.data() + 2 * auvarispeed_margin, 2, position, step, out.data(), kFrames);
        position -= std::floor(position);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}
BENCHMARK(BM_Varispeed)->Arg(0)->Arg(150);
