// Speed of the resampler in 512-frame stereo blocks, as a multiple of real time.

#include "zirorez/ausampler.h"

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
