// Counts heap allocations made on the graph's render thread: after warm-up there must be none,
// also while nodes are added and removed around the running chain.

#include "AudioTestFixture.h"

#include "dovovuzorazkit2/LMBalanceNode.h"
#include "dovovuzorazkit2/LMEqualizer10Node.h"
#include "dovovuzorazkit2/LMGainEffectsNode2.h"
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"
#include "dovovuzorazkit2/LMLevelMetersNode.h"
#include "dovovuzorazkit2/LMSilenceDetectorNode.h"
#include "dovovuzorazkit2/LMSyncNode.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
// Keeps the warm-up out of the count: raised after the first advance, lowered again once the clock
// thread has been joined.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_renderAllocations{0};
// Set by the sink's callback on the thread that runs it. Being thread-local, it leaves out the
// allocations of a thread that never runs the callback.
thread_local bool t_isRenderThread = false;

void noteAllocation()
{
    if (t_isRenderThread && g_counting.load(std::memory_order_relaxed))
        g_renderAllocations.fetch_add(1, std::memory_order_relaxed);
}

// An alignment of 0 stands for the plain forms of new and leads to malloc, as does one that malloc
// meets anyway.
void *allocate(std::size_t size, std::size_t alignment = 0)
{
    noteAllocation();
    // aligned_alloc wants a size that is a multiple of the alignment, so 100 bytes at alignment 64
    // become 128. A plain request for 0 bytes asks for 1, so that a null pointer can only mean
    // failure.
    void *p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                    : std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
} // namespace

// Replacing the global operators brings new expressions and standard containers under the count
// without touching the nodes. Direct calls of malloc are not seen.
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a)); }
void *operator new[](std::size_t size, std::align_val_t a) { return allocate(size, std::size_t(a)); }
// The nothrow forms report failure by returning null, so they count for themselves instead of
// going through allocate(), which throws.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    noteAllocation();
    return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    noteAllocation();
    return std::malloc(size ? size : 1);
}
// free() takes back memory from both malloc and aligned_alloc, so size and alignment can be
// ignored here.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using RenderAllocationTest = FileBackendTest;

TEST_F(RenderAllocationTest, NoAllocationOnTheRenderThreadAfterStart)
{
    LMAudioGraph graph;
    auto source = std::make_shared<LMKAudioDeviceInputNode>();
    source->setDevice(device(addToneInput({{{440, 0.3}, {3000, 0.1}}}), true));
    auto balance = std::make_shared<LMBalanceNode>();
    balance->setParameterSmoothing(true);
    balance->setBalance(0.3f);
    auto eq = std::make_shared<LMEqualizer10Node>();
    eq->loadPresetNamed(QStringLiteral("Rock"));
    auto gain = std::make_shared<LMGainEffectsNode2>();
    gain->setGain(0.8f);
    gain->setOverdrive(2.0f);
    auto sync = std::make_shared<LMSyncNode>(3000.0, 20.0);
    sync->setDelay(120.0);
    auto output = std::make_shared<LMKAudioDeviceOutputNode>();
    output->setDevice(device(addOutput(44100, 60), false));
    auto silence = std::make_shared<LMSilenceDetectorNode>(0.01);
    auto meters = std::make_shared<LMLevelMetersNode>();
    std::atomic<uint64_t> delivered{0};
    auto sink = std::make_shared<LMCallbackSinkAudioNode>([&](LMCallbackSinkAudioNode *, const std::shared_ptr<LMAudioBuffer> &) {
        t_isRenderThread = true;
        delivered.fetch_add(1, std::memory_order_relaxed);
    });
    chain(graph, {source, balance, eq, gain, sync, output, sink});
    graph.addNode(silence);
    graph.addNode(meters);
    // Silence detector and meters hang off the gain's output beside the chain, so their work is
    // exercised as well.
    gain->output()->connectToInput(silence->input());
    gain->output()->connectToInput(meters->input());
    graph.start();
    ASSERT_TRUE(advance(50)); // warm-up

    g_counting.store(true);
    std::thread clock([&] {
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(advance(10));
            // Parameter changes from another thread on the way.
            gain->setGain(0.5f + 0.001f * float(i));
            // Since 12 and 10 differ, an index gets a new gain each round: index 5 gets 5, then 3
            // at i = 15, then 1 at i = 25.
            eq->setGain(float(i % 12), i % 10);
            balance->setBalance(i % 2 ? 0.5f : -0.5f);
            sync->setDelay(100.0 + i);
        }
    });
    // Runs while the clock thread advances, so the graph is rewired between and during renders.
    // The allocations made here are this thread's own.
    for (int i = 0; i < 50; ++i) {
        auto extra = std::make_shared<LMGainEffectsNode2>();
        graph.addNode(extra);
        eq->output()->connectToInput(extra->input());
        graph.removeNode(extra);
    }
    clock.join();
    g_counting.store(false);

    EXPECT_EQ(g_renderAllocations.load(), 0u);
    // 50 warm-up steps and 100 times 10 more give 1050 callbacks. This also proves that the render
    // thread was marked, without which a count of 0 would mean nothing.
    EXPECT_EQ(delivered.load(), 1050u);
    graph.stop();
}

} // namespace
