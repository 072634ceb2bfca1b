// What one 512-frame stereo buffer costs in each effect node, called as the render thread calls
// it (without a graph around it: the node's own output buffers, nothing downstream).

#include "dovovuzorazkit2/LMBalanceNode.h"
#include "dovovuzorazkit2/LMEqualizer10Node.h"
#include "dovovuzorazkit2/LMGainEffectsNode2.h"

#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <cmath>
#include <memory>

namespace {
constexpr uint32_t kFrames = 512;
constexpr double kRate = 44100;

/// Lets the benchmark prepare a node the way the graph does.
template<typename Node>
struct Prepared : Node {
    using Node::prepareForRendering;
};

std::shared_ptr<LMAudioBuffer> noise()
{
    auto buffer = std::make_shared<LMAudioBuffer>(2, kFrames, kRate);
    buffer->reset(2, kFrames, kRate);
    uint32_t x = 1;
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < kFrames; ++i) {
            x = x * 1664525u + 1013904223u;
            buffer->channel(c)[i] = float(int32_t(x)) / 4294967296.0f;
        }
    return buffer;
}

template<typename Node>
void run(benchmark::State &state, Node &node)
{
    _mm_setcsr(_mm_getcsr() | 0x8040); // as on the render thread: denormals flushed
    node.prepareForRendering(kRate, kFrames);
    const auto input = noise();
    for (auto _ : state)
        node.processAudio(input, node.input());
    // Seconds of audio per second of work: how many times faster than real time.
    state.counters["xRealtime"] = benchmark::Counter(double(kFrames) / kRate, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Balance512(benchmark::State &state)
{
    Prepared<LMBalanceNode> node;
    node.setParameterSmoothing(true);
    node.setBalance(0.3f);
    run(state, node);
}
BENCHMARK(BM_Balance512);

void BM_Equalizer512AllBands(benchmark::State &state)
{
    Prepared<LMEqualizer10Node> node;
    for (int band = 0; band < LMEqualizer10Node::kBandCount; ++band)
        node.setGain(band % 2 ? 6.0f : -4.5f, band);
    run(state, node);
}
BENCHMARK(BM_Equalizer512AllBands);

void BM_Equalizer512OneBand(benchmark::State &state)
{
    Prepared<LMEqualizer10Node> node;
    node.setGain(6.0f, 5);
    run(state, node);
}
BENCHMARK(BM_Equalizer512OneBand);

void BM_Gain512(benchmark::State &state)
{
    Prepared<LMGainEffectsNode2> node;
    node.setGain(0.7f);
    run(state, node);
}
BENCHMARK(BM_Gain512);

void BM_Gain512Overdrive(benchmark::State &state)
{
    Prepared<LMGainEffectsNode2> node;
    node.setGain(0.7f);
    node.setOverdrive(3.0f);
    run(state, node);
}
BENCHMARK(BM_Gain512Overdrive);
} // namespace
