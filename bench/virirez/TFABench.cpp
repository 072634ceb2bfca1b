// The real-time pool against the system allocator: one allocate/free pair, and a burst of blocks
// held together (a packet list in flight), single-threaded and from four threads at once.

#include "virirez/FNTFA.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

template <void *(*Allocate)(std::size_t), void (*Free)(void *)>
void pair(benchmark::State &state)
{
    FNTFAWarmUp();
    const auto size = std::size_t(state.range(0));
    for (auto _ : state) {
        void *p = Allocate(size);
        benchmark::DoNotOptimize(p);
        Free(p);
    }
}

template <void *(*Allocate)(std::size_t), void (*Free)(void *)>
void burst(benchmark::State &state)
{
    FNTFAWarmUp();
    const auto size = std::size_t(state.range(0));
    std::vector<void *> blocks(32);
    for (auto _ : state) {
        for (void *&p : blocks)
            p = Allocate(size);
        benchmark::DoNotOptimize(blocks.data());
        for (void *p : blocks)
            Free(p);
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(blocks.size()));
}

void *systemMalloc(std::size_t n) { return std::malloc(n); }
void systemFree(void *p) { std::free(p); }

} // namespace

BENCHMARK(pair<TFA_malloc, TFA_free>)->Name("TFA/pair")->Arg(64)->Arg(1500)->Arg(16384);
BENCHMARK(pair<systemMalloc, systemFree>)->Name("malloc/pair")->Arg(64)->Arg(1500)->Arg(16384);
BENCHMARK(burst<TFA_malloc, TFA_free>)->Name("TFA/burst32")->Arg(1500)->Threads(1)->Threads(4);
BENCHMARK(burst<systemMalloc, systemFree>)->Name("malloc/burst32")->Arg(1500)->Threads(1)->Threads(4);
