// The audio thread that renders through the proxy while the host dies under it: it passes blocks
// through, finds the new host, and asks the system for no memory on the way: no allocation, and
// no mapping made or undone (the sample region is 64 MiB to unmap).

#include "ProxyTestSupport.h"
#include "SystemAllocationCounter.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <sys/mman.h>
#include <thread>

using namespace zedareze::test;
using namespace zedareze::proxy_test;
using namespace std::chrono_literals;

TEST(ZedarezeWrapperUnitAllocation, TheAudioThreadAllocatesNothingWhenTheHostDies)
{
    const auto reference = ampInProcess();
    ProxyRig rig(reference->audioUnitSettings());
    ASSERT_EQ(rig.opened.value_or(-1), noErr);
    rig.input = noise(kChannels, kFrames, 1);
    const pid_t first = rig.hostPid();
    ASSERT_GT(first, 0);

    std::atomic<bool> stop{false};
    std::atomic<int> processed{0}, passedThrough{0};
    std::atomic<long> probe{0}, mappingProbe{0};
    std::atomic<long> allocations{0}, mappings{0};
    std::thread audio([&] {
        for (int i = 0; i < 8; ++i)
            rig.renderInput();
        zz_test::CountingSystemAllocations counting;
        // The count must see an allocation on this thread, or it proves nothing.
        const long before = zz_test::systemAllocations();
        void *block = std::malloc(24);
        asm volatile("" : : "r"(block) : "memory");
        std::free(block);
        probe = zz_test::systemAllocations() - before;
        const long mappedBefore = zz_test::systemMappings();
        void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page != MAP_FAILED)
            munmap(page, 4096);
        mappingProbe = zz_test::systemMappings() - mappedBefore;

        const long start = zz_test::systemAllocations();
        const long mappedStart = zz_test::systemMappings();
        while (!stop.load()) {
            rig.renderInput();
            if (rig.outputIs(2))
                ++processed;
            else if (rig.outputIs(1))
                ++passedThrough;
            std::this_thread::sleep_for(5ms); // about a block's time
        }
        allocations = zz_test::systemAllocations() - start;
        mappings = zz_test::systemMappings() - mappedStart;
    });
    struct Join
    {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~Join()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
    } join{stop, audio};

    ASSERT_TRUE(testenv::waitUntil([&] { return processed.load() >= 8; }, 30s));
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(testenv::waitUntil([&] { return passedThrough.load() > 0; }, 30s)) << "no block passed through";
    EXPECT_TRUE(testenv::waitUntil([&] {
        const pid_t now = rig.hostPid();
        return now > 0 && now != first;
    }, 120s));
    const int before = processed.load();
    EXPECT_TRUE(testenv::waitUntil([&] { return processed.load() > before + 8; }, 60s)) << "the new host never processed";
    stop = true;
    audio.join();
    EXPECT_EQ(probe.load(), 1);
    EXPECT_EQ(allocations.load(), 0) << "system allocations on the audio thread";
    EXPECT_EQ(mappingProbe.load(), 2);
    EXPECT_EQ(mappings.load(), 0) << "memory mapped or unmapped on the audio thread";
}
