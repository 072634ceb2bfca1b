// Handing free memory back: blocks the allocator serves from its heap, freed between blocks that
// stay, are kept by it (nothing it can cut off the heap's end) until it is asked.
#include "virirez/FNMemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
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
