// A prepared sampler converts without allocating, as the real-time threads that use it need.
// This binary counts every malloc of its threads (the benchmarks' counter), so it has one of its
// own and stays out of sanitizer builds, whose runtimes own malloc.

#include "../../../bench/shell/AllocationCounter.h"
#include "zirorez/ausampler.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

/// Allocations made while `blocks` random blocks of up to `largest` frames go through `sampler`.
uint64_t allocationsConverting(ausampler *sampler, double rateIn, double rateOut, uint32_t largest, int blocks)
{
    std::vector<float> in(size_t(largest) * 2, 0.25f);
    std::vector<float> out(size_t(largest * rateOut / rateIn + 2) * 2);
    std::mt19937 random(5);
    std::uniform_int_distribution<uint32_t> sizes(1, largest);
    const uint64_t before = allocationsOnThisThread();
    for (int i = 0; i < blocks; ++i) {
        const uint32_t frames = sizes(random);
        ausampler_write_frames_out(sampler, frames, rateIn, rateOut);
        ausampler_write_interleaved(sampler, in.data(), frames, out.data());
    }
    return allocationsOnThisThread() - before;
}

} // namespace

TEST(SamplerAllocation, APreparedSamplerConvertsEveryRateWithoutAllocating)
{
    for (double rate : {8000.0, 22050.0, 32000.0, 48000.0, 88200.0, 96000.0, 192000.0, 47999.5}) {
        ausampler *sampler = ausampler_create(2);
        ASSERT_TRUE(ausampler_prepare(sampler, rate, 44100, 1024));
        EXPECT_EQ(allocationsConverting(sampler, rate, 44100, 1024, 3000), 0u) << rate << " Hz";
        ausampler_destroy(sampler);
    }
}

TEST(SamplerAllocation, AnUnpreparedSamplerAllocatesAsItStartsAndGrows)
{
    // What preparing saves: the converter and the buffers it grows over its first blocks.
    ausampler *sampler = ausampler_create(2);
    EXPECT_GT(allocationsConverting(sampler, 48000, 44100, 1024, 3000), 0u);
    ausampler_destroy(sampler);
}
