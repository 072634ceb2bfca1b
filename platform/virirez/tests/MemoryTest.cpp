// Handing free memory back: blocks the allocator serves from its heap, freed between blocks that
// stay, are kept by it (nothing it can cut off the heap's end) until it is asked.
#include "virirez/FNMemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

/// The process's resident size in kB.
long residentKB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace

TEST(FNMemory, FreedHeapMemoryGoesBackToTheSystemWhenAsked)
{
    // Blocks under the size the allocator maps on their own, each followed by a small one that
    // stays: the freed blocks cannot merge into the heap's end.
    constexpr int kBlocks = 400;
    constexpr size_t kBlockSize = 100 * 1024;
    std::vector<void *> blocks;
    std::vector<void *> pins;
    for (int i = 0; i < kBlocks; ++i) {
        void *block = std::malloc(kBlockSize);
        std::memset(block, 0x5a, kBlockSize);
        blocks.push_back(block);
        pins.push_back(std::malloc(32));
    }
    for (void *block : blocks)
        std::free(block);
    const long kept = residentKB();
    FNReturnFreeMemoryToSystem();
    const long returned = residentKB();
    for (void *pin : pins)
        std::free(pin);
    // About 40 MB were freed; most of it must leave the process.
    EXPECT_GT(kept - returned, 30 * 1024) << "resident " << kept << " kB before, " << returned << " kB after";
}

// Pictures' worth of memory (2048 pixels square is 16 MB) that a thread other than the main one
// takes and frees, again and again: once large blocks are handed back when freed, none of it stays
// in the process. By default the first one freed makes the allocator serve the next ones from the
// thread's arena, and what is freed at that arena's end stays there, where asking does not reach.
TEST(FNMemory, LargeBlocksAThreadFreesLeaveTheProcess)
{
    FNReturnLargeBlocksWhenFreed();
    std::vector<std::string> failures;
    std::thread([&] {
        const long before = residentKB();
        for (const size_t size : {size_t(30) << 20, size_t(16) << 20, size_t(8) << 20}) {
            for (int round = 0; round < 2; ++round) {
                void *block = std::malloc(size);
                std::memset(block, 0x5a, size);
                // Seen to be used, or the compiler drops the pair of calls.
                asm volatile("" : : "g"(block) : "memory");
                std::free(block);
            }
            FNReturnFreeMemoryToSystem();
            const long after = residentKB();
            if (after - before > 4 * 1024)
                failures.push_back(std::to_string(size >> 20) + " MB blocks: resident " + std::to_string(before) + " kB before, "
                                   + std::to_string(after) + " kB after");
        }
    }).join();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

// A reading thread's burst of small blocks (20 MB of 100-byte messages), freed by the thread that
// handled them: with every thread on the main arena, asking gives it all back. Each thread on an
// arena of its own kept all 20 MB after asking.
TEST(FNMemory, SmallBlocksAnotherThreadTookLeaveTheProcessWhenAsked)
{
    FNShareOneArenaAmongThreads();
    FNReturnLargeBlocksWhenFreed();
    constexpr int kBlocks = 200000;
    std::vector<void *> blocks;
    blocks.reserve(kBlocks);
    const long before = residentKB();
    std::thread([&] {
        for (int i = 0; i < kBlocks; ++i) {
            void *block = std::malloc(100);
            std::memset(block, 0x5a, 100);
            blocks.push_back(block);
        }
    }).join();
    const long held = residentKB();
    std::thread([&] {
        for (void *block : blocks)
            std::free(block);
    }).join();
    FNReturnFreeMemoryToSystem();
    const long after = residentKB();
    ASSERT_GT(held - before, 15 * 1024) << "the blocks were never resident";
    EXPECT_LT(after - before, 4 * 1024) << "resident " << before << " kB before, " << held << " kB with the blocks, " << after << " kB after";
}
