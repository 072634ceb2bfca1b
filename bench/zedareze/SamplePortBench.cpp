// Round trips of one block through a sample port (send, process on the receive thread, answer,
// copy back), with the latency spread, and the allocations of the receive thread and of the send
// call counted by a replaced operator new. A callback that allocates on purpose shows that the
// count sees what happens on the receive thread. And what the send that finds its receiver gone
// (a host that died) costs the audio thread that makes it.

#include "Shared/KSAUMessagePortRecieve.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUSampleRegion.h"

#include <benchmark/benchmark.h>

#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
// Set by the receiver's callback on its own thread and never cleared, so everything that thread
// allocates from then on is counted, including the port's work between callbacks.
thread_local bool onReceiveThread = false;
// Raised by the sending thread around the send call alone.
thread_local bool inSend = false;
std::atomic<long> receiveThreadAllocations{0};
std::atomic<long> sendAllocations{0};
} // namespace

// Stands in for the global operator new and charges each allocation according to the flags of the
// thread that makes it. Relaxed order is enough, as the counters are plain tallies that guard no
// other data.
void *operator new(std::size_t size)
{
    if (onReceiveThread)
        receiveThreadAllocations.fetch_add(1, std::memory_order_relaxed);
    if (inSend)
        sendAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

// One body for both benchmarks. The flag is a template argument, so the ordinary callback contains
// no trace of the deliberate allocation.
template<bool allocatingCallback>
static void roundTrips(benchmark::State &state)
{
    const int32_t frames = int32_t(state.range(0));
    const int32_t channels = int32_t(state.range(1));
    const QString name = QStringLiteral("bench.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    if (!receiver) {
        state.SkipWithError("no receiver");
        return;
    }
    receiver->resume([](float *samples, int32_t channels, int32_t frames, double) {
        onReceiveThread = true;
        // Widened before the multiplication, so that channels times frames cannot overflow 32
        // bits.
        for (int64_t i = 0; i < int64_t(channels) * frames; ++i)
            samples[i] *= 0.5f;
        if constexpr (allocatingCallback) {
            // A vector of one float costs one operator new per block. DoNotOptimize keeps the
            // compiler from removing it, so rx_thread_allocs should grow with the iterations.
            std::vector<float> copy(samples, samples + 1);
            benchmark::DoNotOptimize(copy.data());
        }
    });
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    if (!sender) {
        state.SkipWithError("no sender");
        return;
    }
    std::vector<float> samples(size_t(frames) * size_t(channels), 1.0f);
    // Warm up: the receive thread maps the region and marks itself.
    for (int i = 0; i < 16; ++i)
        sender->sendMessageWithTimeoutSeconds(1, samples.data(), channels, frames, 48000);
    // Both baselines are taken after the warm-up, so what the first blocks allocate is left out of
    // the counters.
    const long allocationsBefore = receiveThreadAllocations.load();
    const long sendAllocationsBefore = sendAllocations.load();

    std::vector<double> latencies;
    latencies.reserve(1 << 20);
    long failures = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        inSend = true;
        if (!sender->sendMessageWithTimeoutSeconds(1, samples.data(), channels, frames, 48000))
            ++failures;
        inSend = false;
        const auto took = std::chrono::steady_clock::now() - started;
        // Times beyond the reserved 1048576 are dropped, since growing the vector would copy it in
        // the middle of the run.
        if (latencies.size() < latencies.capacity())
            latencies.push_back(std::chrono::duration<double, std::micro>(took).count());
        // The answer comes back halved in the same buffer. Left alone, it would reach 2^-127 after
        // 127 rounds, a subnormal float, and the arithmetic could slow down and distort the times.
        std::fill(samples.begin(), samples.end(), 1.0f);
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        // With 1000 samples this is element 990 of the sorted times.
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        state.counters["max_us"] = latencies.back();
    }
    state.counters["failures"] = double(failures);
    state.counters["rx_thread_allocs"] = double(receiveThreadAllocations.load() - allocationsBefore);
    state.counters["send_allocs"] = double(sendAllocations.load() - sendAllocationsBefore);
    // Four bytes per float, counted once for each direction: 512 frames of 2 channels make 1024 *
    // 4 * 2 = 8192 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(samples.size()) * 4 * 2);
    receiver->invalidate();
}
static void BM_SamplePortRoundTrip(benchmark::State &state)
{
    roundTrips<false>(state);
}
// Three block sizes with two channel counts each make six runs. Real time is used because the
// sender spends the round trip waiting for another thread.
BENCHMARK(BM_SamplePortRoundTrip)
    ->ArgNames({"frames", "channels"})
    ->ArgsProduct({{128, 512, 4096}, {2, 8}})
    ->UseRealTime();

static void BM_SamplePortRoundTripAllocatingCallback(benchmark::State &state)
{
    roundTrips<true>(state);
}
BENCHMARK(BM_SamplePortRoundTripAllocatingCallback)->ArgNames({"frames", "channels"})->Args({512, 2})->UseRealTime();

// A receiver can disappear only once, so every iteration builds a new pair of ports, fills the
// region, drops the receiver and then times a single send. All but that send happens with the
// timer paused.
static void BM_SamplePortSendThatFindsTheReceiverGone(benchmark::State &state)
{
    const int32_t frames = 512;
    const int32_t channels = 2;
    std::vector<float> samples(size_t(frames) * size_t(channels), 1.0f);
    std::vector<double> latencies;
    for (auto _ : state) {
        state.PauseTiming();
        const QString name = QStringLiteral("bench.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
        if (!receiver) {
            state.SkipWithError("no receiver");
            return;
        }
        receiver->resume([](float *, int32_t, int32_t, double) {});
        auto sender = KSAUMessagePortSend::initWithPortName(name);
        if (!sender) {
            state.SkipWithError("no sender");
            return;
        }
        // Every slot of the region holds a block, as after a while of audio.
        for (uint32_t i = 0; i < KSAUSampleRegion::slotCount; ++i)
            sender->sendMessageWithTimeoutSeconds(1, samples.data(), channels, frames, 48000);
        // The sender stays open while its receiver goes, which is the state that an audio thread
        // finds after its host has died.
        receiver->invalidate();
        receiver.reset();
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        // The result is not checked, since this send has no receiver to answer it; only the time
        // it takes matters.
        benchmark::DoNotOptimize(sender->sendMessageWithTimeoutSeconds(1, samples.data(), channels, frames, 48000));
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());

        state.PauseTiming();
        sender.reset();
        // The timer must be running again when the loop comes round, because the next PauseTiming,
        // or the end of the loop, stops it.
        state.ResumeTiming();
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["max_us"] = latencies.back();
    }
}
// The library picks its iteration count from the timed part alone. Here that is one send beside a
// costly untimed setup, so a fixed count keeps the whole run short.
BENCHMARK(BM_SamplePortSendThatFindsTheReceiverGone)->Iterations(200)->UseRealTime();
