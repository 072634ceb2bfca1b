// What an effect slot adds around its sub-units: one 512-frame stereo block through a slot of
// the mono amplifier (two sub-units, read from the slot's snapshot), beside the same block given
// to two sub-units by hand, and the slot again with its visualizer tap sending to a receiver.
// Allocations made inside processSamples are counted by a replaced operator new: the audio path
// must show none.

#include "Instance/KSAUInstance.h"
#include "zedareze/ZedarezeBenchSupport.h"
#include "Shared/KSAUMessagePortRecieve.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QUuid>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

namespace {
// Per thread, so only allocations by the thread that calls processSamples are counted; a receive
// thread at work meanwhile is not.
thread_local bool inProcessing = false;
std::atomic<long> processingAllocations{0};
} // namespace

// Replaces the global operator new for the whole program. The standard array and nothrow forms
// forward to it and are counted as well; over-aligned allocations and direct calls of malloc are
// not.
void *operator new(std::size_t size)
{
    if (inProcessing)
        processingAllocations.fetch_add(1, std::memory_order_relaxed);
    // A request for zero bytes must still give a non-null pointer, while malloc(0) may return
    // null.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Memory now comes from malloc, so both forms of delete have to be replaced to hand it back to
// free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

const char *const kAmp = "http://plugin.org.uk/swh-plugins/amp";
constexpr std::uint32_t kFrames = 512;
constexpr std::uint32_t kChannels = 2;

// Returns a loaded slot, or null after it has already recorded the reason in the state, so callers
// simply return.
std::shared_ptr<KSAUInstance> loadedSlot(benchmark::State &state)
{
    zedareze::bench::ensureApplication();
    const KSAUDescriptorPtr descriptor = zedareze::bench::pluginDescriptor(kAmp);
    if (!descriptor) {
        state.SkipWithError("the amplifier plugin is not installed");
        return nullptr;
    }
    auto instance = KSAUInstance::initWithDescriptor(descriptor);
    OSStatus status = -1;
    instance->instantiateAudioUnitWithSettings({}, 44100, kChannels, true, [&](AudioUnit, OSStatus s) { status = s; });
    // The amplifier is mono, so a stereo slot must hold one sub-unit per channel.
    // BM_TwoSubUnitsByHand indexes units 0 and 1 on the strength of this check.
    if (status != noErr || instance->units().size() != kChannels) {
        state.SkipWithError("the slot did not load");
        return nullptr;
    }
    return instance;
}

// The measured loop that the plain slot and the tapped slot share, so that their numbers compare
// directly.
void runSlot(benchmark::State &state, KSAUInstance &instance)
{
    std::vector<std::vector<float>> samples(kChannels, std::vector<float>(kFrames, 0.25f));
    float *channels[] = {samples[0].data(), samples[1].data()};
    // The tally runs on through the whole program, so a run reports only its own growth.
    const long before = processingAllocations.load();
    for (auto _ : state) {
        // Raised around processSamples alone; allocations made by the benchmark library between
        // blocks are not charged to the audio path.
        inProcessing = true;
        instance.processSamples(channels, kChannels, kFrames, 44100);
        inProcessing = false;
        benchmark::DoNotOptimize(samples[0].data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
    state.counters["allocations"] = double(processingAllocations.load() - before);
}

void BM_InstanceProcessSamples(benchmark::State &state)
{
    const auto instance = loadedSlot(state);
    if (instance)
        runSlot(state, *instance);
}
BENCHMARK(BM_InstanceProcessSamples);

void BM_TwoSubUnitsByHand(benchmark::State &state)
{
    const auto instance = loadedSlot(state);
    if (!instance)
        return;
    // Fetched once before the loop, so the baseline holds only the two sub-units' own work.
    const auto units = instance->units();
    std::vector<std::vector<float>> samples(kChannels, std::vector<float>(kFrames, 0.25f));
    float *channels[] = {samples[0].data(), samples[1].data()};
    for (auto _ : state) {
        units[0]->processSamples(channels, 1, kFrames, 44100);
        // Moving the pointer array on by one gives the second sub-unit the right channel as its
        // only channel.
        units[1]->processSamples(channels + 1, 1, kFrames, 44100);
        benchmark::DoNotOptimize(samples[0].data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_TwoSubUnitsByHand);

void BM_InstanceWithVisualizerTap(benchmark::State &state)
{
    const auto instance = loadedSlot(state);
    if (!instance)
        return;
    // A fresh name for each run, so that runs side by side cannot meet on one port.
    const QString name = QStringLiteral("bench.tap.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    if (!receiver) {
        state.SkipWithError("no receiver");
        return;
    }
    // Raised from the receiver's callback and read here, hence atomic. The callback holds a
    // reference to it, so the receiver is invalidated before this function ends.
    std::atomic<long> received{0};
    receiver->resume([&](float *, std::int32_t, std::int32_t, double) { received.fetch_add(1); });
    instance->setVisualizerSendPortName(name);
    runSlot(state, *instance);
    // Read while the tap is still connected; a block still on its way is not in the number.
    state.counters["tapBlocksReceived"] = double(received.load());
    instance->setVisualizerSendPortName(QString());
    receiver->invalidate();
}
BENCHMARK(BM_InstanceWithVisualizerTap);

} // namespace
