// The pool allocator: after warm-up no request within the reserve reaches the system allocator.
// This binary replaces malloc and its relatives with counting ones that forward to the C
// library's, so any system allocation made by the pool on a counting thread shows up.

#include "virirez/FNTFA.h"

#include "SystemAllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

using zz_test::CountingSystemAllocations;

namespace {

struct Packet : FNTFAObject {
    explicit Packet(int v) : value(v) {}
    int value;
    char payload[200] = {};
};

TEST(TFAPool, NoSystemAllocationAfterWarmUpFromSeveralThreads)
{
    FNTFAWarmUp();
    const FNTFAStatistics before = FNTFAGetStatistics();
    ASSERT_GT(before.reserveBytes, 0u);

    // The counter itself must see a system allocation, or the test proves nothing.
    {
        CountingSystemAllocations counting;
        const long start = zz_test::systemAllocations();
        void *probe = std::malloc(24);
        // Seen by the compiler as used: clang drops a malloc and free pair whose block nobody reads.
        asm volatile("" : : "r"(probe) : "memory");
        EXPECT_EQ(zz_test::systemAllocations(), start + 1);
        std::free(probe);
    }

    const long systemBefore = zz_test::systemAllocations();
    constexpr int kThreads = 4;
    constexpr std::size_t kSizes[] = {1, 16, 17, 100, 256, 1000, 4096, 5000, 65536};
    std::atomic<bool> corrupted{false};
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            CountingSystemAllocations counting;
            void *held[8];
            for (int round = 0; round < 2000; ++round) {
                for (int k = 0; k < 8; ++k) {
                    const std::size_t size = kSizes[(round + k + t) % std::size(kSizes)];
                    held[k] = TFA_malloc(size);
                    std::memset(held[k], t + 1, size);
                }
                for (int k = 0; k < 8; ++k) {
                    const std::size_t size = kSizes[(round + k + t) % std::size(kSizes)];
                    const auto *bytes = static_cast<unsigned char *>(held[k]);
                    if (bytes[0] != t + 1 || bytes[size - 1] != t + 1)
                        corrupted = true; // another thread was handed the same block
                    TFA_free(held[k]);
                }
            }
            // Objects and their reference counts come from the pool as well.
            auto packet = FNTFAObject::create<Packet>(t);
            auto copy = packet;
            if (copy->value != t)
                corrupted = true;
        });
    }
    for (auto &thread : threads)
        thread.join();

    EXPECT_FALSE(corrupted);
    EXPECT_EQ(zz_test::systemAllocations(), systemBefore) << "the pool called the system allocator";
    const FNTFAStatistics after = FNTFAGetStatistics();
    EXPECT_EQ(after.systemAllocations, before.systemAllocations);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse);
}

TEST(TFAPool, BlocksAreDistinctAlignedAndReused)
{
    const std::uint64_t inUseBefore = FNTFAGetStatistics().blocksInUse;
    std::set<void *> seen;
    std::vector<void *> blocks;
    for (int i = 0; i < 200; ++i) {
        void *p = TFA_malloc(48);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        EXPECT_TRUE(seen.insert(p).second);
        blocks.push_back(p);
    }
    EXPECT_EQ(FNTFAGetStatistics().blocksInUse, inUseBefore + 200) << "served from the reserve";
    for (void *p : blocks)
        TFA_free(p);
    // Freed blocks come back: a new round draws from the same set.
    void *again = TFA_malloc(48);
    EXPECT_TRUE(seen.count(again));
    TFA_free(again);
}

TEST(TFAPool, BeyondTheReserveFallsBackAndCountsIt)
{
    const FNTFAStatistics before = FNTFAGetStatistics();
    std::vector<void *> blocks;
    blocks.reserve(64);
    CountingSystemAllocations counting;
    const long systemBefore = zz_test::systemAllocations();

    // Larger than the biggest class.
    void *huge = TFA_malloc(before.largestPooledSize + 1);
    ASSERT_NE(huge, nullptr);
    std::memset(huge, 0xAB, before.largestPooledSize + 1);
    TFA_free(huge);

    // Exhaust the 64 KiB class: every block beyond its count goes to the system.
    for (int i = 0; i < 64; ++i)
        blocks.push_back(TFA_malloc(60000));
    for (void *p : blocks)
        TFA_free(p);

    const FNTFAStatistics after = FNTFAGetStatistics();
    const auto fallbacks = after.systemAllocations - before.systemAllocations;
    EXPECT_GE(fallbacks, 2u);
    EXPECT_LT(fallbacks, 65u) << "part of the class must have come from the reserve";
    EXPECT_EQ(std::uint64_t(zz_test::systemAllocations() - systemBefore), fallbacks);
    EXPECT_EQ(after.blocksInUse, before.blocksInUse);
}

TEST(TFAPool, ReallocMovesToABiggerBlockExactlyWhenTheRequestOutgrowsItsBlock)
{
    const FNTFAStatistics before = FNTFAGetStatistics();
    // Every size class, powers of two from 16 bytes: a block filled to its last byte is grown to
    // that size (stays), shrunk (stays), then grown by one byte (must move, keeping every byte).
    for (std::size_t size = 16; size <= before.largestPooledSize; size *= 2) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> pattern(size);
        for (std::size_t i = 0; i < size; ++i)
            pattern[i] = static_cast<unsigned char>(i * 7 + size);
        auto *p = static_cast<unsigned char *>(TFA_malloc(size));
        ASSERT_NE(p, nullptr);
        std::memcpy(p, pattern.data(), size);
        EXPECT_EQ(TFA_realloc(p, size), p);
        EXPECT_EQ(TFA_realloc(p, size / 2), p);

        const std::uint64_t systemBefore = FNTFAGetStatistics().systemAllocations;
        auto *grown = static_cast<unsigned char *>(TFA_realloc(p, size + 1));
        ASSERT_NE(grown, nullptr);
        EXPECT_NE(grown, p) << "one byte more than the block holds must move to a bigger one";
        EXPECT_EQ(std::memcmp(grown, pattern.data(), size), 0);
        grown[size] = 0x5A;
        if (size < before.largestPooledSize) {
            // The new block is the next class's, from the reserve: growing to its full size stays.
            EXPECT_EQ(FNTFAGetStatistics().systemAllocations, systemBefore);
            EXPECT_EQ(TFA_realloc(grown, 2 * size), grown);
        } else {
            EXPECT_EQ(FNTFAGetStatistics().systemAllocations, systemBefore + 1) << "beyond the biggest class";
        }
        // And out of the reserve altogether, still keeping the contents.
        grown = static_cast<unsigned char *>(TFA_realloc(grown, 200000));
        ASSERT_NE(grown, nullptr);
        EXPECT_EQ(std::memcmp(grown, pattern.data(), size), 0);
        EXPECT_EQ(grown[size], 0x5A);
        EXPECT_EQ(TFA_realloc(grown, 0), nullptr);
    }
    EXPECT_EQ(FNTFAGetStatistics().blocksInUse, before.blocksInUse) << "every moved-from block went back";
    TFA_free(nullptr);
    EXPECT_EQ(FNTFACFAllocator.allocate, &TFA_malloc);
}

TEST(TFAPoolDeathTest, DoubleFreeIsAProgrammingError)
{
    void *p = TFA_malloc(32);
    TFA_free(p);
    EXPECT_DEATH(TFA_free(p), "not in use");
}

} // namespace
