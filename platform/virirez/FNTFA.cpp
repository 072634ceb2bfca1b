#include "virirez/FNTFA.h"

#include "foundation/Assert.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Blocks per size class. The small classes carry packet headers, JSON and RTP payloads; the big
// ones resampled buffers and Cast packets. About 3.9 MiB in all.
struct SizeClass {
    std::size_t blockSize;
    std::uint32_t blockCount;
};
constexpr std::array<SizeClass, 13> kClasses{{
    {16, 1024}, {32, 1024}, {64, 1024}, {128, 1024}, {256, 512}, {512, 512}, {1024, 256},
    {2048, 256}, {4096, 128}, {8192, 64}, {16384, 32}, {32768, 16}, {65536, 8},
}};
constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

// One free list per class: a Treiber stack of block indices. The head packs a 32-bit tag above
// the index so that a pop racing with a pop and a push of the same block (ABA) fails its CAS; the
// links live outside the blocks so a freed block's bytes are never read as a link.
// One cache line each, so that threads working in different classes do not share a line.
struct alignas(64) ClassPool {
    char *start = nullptr;
    char *end = nullptr;
    std::size_t blockSize = 0;
    std::uint32_t blockCount = 0;
    std::atomic<std::uint64_t> head{kEmpty};
    std::atomic<std::uint32_t> *next = nullptr;
    std::atomic<std::uint8_t> *inUse = nullptr;
};

struct Pool {
    std::array<ClassPool, kClasses.size()> classes;
    char *base = nullptr;
    std::size_t bytes = 0;
    // Only the fallback is counted as it happens: shared counters on the pool's own path would
    // make every thread write one cache line. Blocks in use are counted when asked for.
    std::atomic<std::uint64_t> systemAllocations{0};

    Pool()
    {
        for (const SizeClass &c : kClasses)
            bytes += c.blockSize * c.blockCount;
        // Touched now (MAP_POPULATE) and, where the limits allow, locked, so that handing a block
        // out later never faults a page in.
        void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (mapped == MAP_FAILED) {
            bytes = 0;
            return;
        }
        mlock(mapped, bytes);
        base = static_cast<char *>(mapped);
        char *cursor = base;
        for (std::size_t i = 0; i < kClasses.size(); ++i) {
            ClassPool &cp = classes[i];
            cp.blockSize = kClasses[i].blockSize;
            cp.blockCount = kClasses[i].blockCount;
            cp.start = cursor;
            cp.end = cursor + cp.blockSize * cp.blockCount;
            cursor = cp.end;
            cp.next = new std::atomic<std::uint32_t>[cp.blockCount];
            cp.inUse = new std::atomic<std::uint8_t>[cp.blockCount];
            for (std::uint32_t b = 0; b < cp.blockCount; ++b) {
                cp.next[b].store(b + 1 < cp.blockCount ? b + 1 : kEmpty, std::memory_order_relaxed);
                cp.inUse[b].store(0, std::memory_order_relaxed);
            }
            cp.head.store(0, std::memory_order_release);
        }
    }
    // Lives for the whole process: blocks may be freed by static destructors of other libraries.
    ~Pool() = delete;

    static std::size_t classIndexForSize(std::size_t size)
    {
        for (std::size_t i = 0; i < kClasses.size(); ++i)
            if (size <= kClasses[i].blockSize)
                return i;
        return kClasses.size();
    }

    ClassPool *classOf(const void *block)
    {
        const char *p = static_cast<const char *>(block);
        if (bytes == 0 || p < base || p >= base + bytes)
            return nullptr;
        for (ClassPool &cp : classes)
            if (p < cp.end)
                return &cp;
        return nullptr;
    }

    void *pop(ClassPool &cp)
    {
        std::uint64_t head = cp.head.load(std::memory_order_acquire);
        for (;;) {
            const std::uint32_t index = std::uint32_t(head);
            if (index == kEmpty)
                return nullptr;
            const std::uint32_t next = cp.next[index].load(std::memory_order_relaxed);
            const std::uint64_t tagged = (((head >> 32) + 1) << 32) | next;
            if (cp.head.compare_exchange_weak(head, tagged, std::memory_order_acq_rel,
                                              std::memory_order_acquire)) {
                cp.inUse[index].store(1, std::memory_order_relaxed);
                return cp.start + std::size_t(index) * cp.blockSize;
            }
        }
    }

    void push(ClassPool &cp, const void *block)
    {
        const std::size_t offset = std::size_t(static_cast<const char *>(block) - cp.start);
        FN_ASSERT(offset % cp.blockSize == 0, "TFA_free of a pointer that is not a block start");
        const std::uint32_t index = std::uint32_t(offset / cp.blockSize);
        // A plain load and store, not an exchange: this catches a block freed twice in sequence
        // without a locked instruction on every free.
        FN_ASSERT(cp.inUse[index].load(std::memory_order_relaxed) == 1,
                  "TFA_free of a block that is not in use (freed twice?)");
        cp.inUse[index].store(0, std::memory_order_relaxed);
        std::uint64_t head = cp.head.load(std::memory_order_relaxed);
        for (;;) {
            cp.next[index].store(std::uint32_t(head), std::memory_order_relaxed);
            const std::uint64_t tagged = (((head >> 32) + 1) << 32) | index;
            if (cp.head.compare_exchange_weak(head, tagged, std::memory_order_release,
                                              std::memory_order_relaxed))
                return;
        }
    }
};

Pool &pool()
{
    // Set up at the first call; after that this is one acquire load.
    static Pool *instance = new Pool;
    return *instance;
}

} // namespace

void FNTFAWarmUp()
{
    (void)pool();
}

void *TFA_mallocFromReserve(std::size_t size)
{
    Pool &p = pool();
    const std::size_t index = Pool::classIndexForSize(size == 0 ? 1 : size);
    if (index < kClasses.size() && p.bytes != 0)
        return p.pop(p.classes[index]);
    return nullptr;
}

void *TFA_malloc(std::size_t size)
{
    if (void *block = TFA_mallocFromReserve(size))
        return block;
    Pool &p = pool();
    p.systemAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

void TFA_free(void *block)
{
    if (!block)
        return;
    Pool &p = pool();
    if (ClassPool *cp = p.classOf(block)) {
        p.push(*cp, block);
        return;
    }
    std::free(block);
}

void *TFA_realloc(void *block, std::size_t size)
{
    if (!block)
        return TFA_malloc(size);
    if (size == 0) {
        TFA_free(block);
        return nullptr;
    }
    Pool &p = pool();
    ClassPool *cp = p.classOf(block);
    if (!cp) {
        // A system block stays a system block: moving it into the reserve would not make its
        // owner real-time safe, and realloc may grow it in place.
        p.systemAllocations.fetch_add(1, std::memory_order_relaxed);
        return std::realloc(block, size);
    }
    if (size <= cp->blockSize)
        return block;
    void *bigger = TFA_malloc(size);
    if (!bigger)
        return nullptr;
    std::memcpy(bigger, block, cp->blockSize);
    TFA_free(block);
    return bigger;
}

FNTFAStatistics FNTFAGetStatistics()
{
    Pool &p = pool();
    FNTFAStatistics stats;
    stats.systemAllocations = p.systemAllocations.load(std::memory_order_relaxed);
    for (const ClassPool &cp : p.classes)
        for (std::uint32_t b = 0; b < cp.blockCount; ++b)
            stats.blocksInUse += cp.inUse[b].load(std::memory_order_relaxed);
    stats.reserveBytes = p.bytes;
    stats.largestPooledSize = kClasses.back().blockSize;
    return stats;
}
