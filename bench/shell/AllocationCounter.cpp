#include "AllocationCounter.h"

#include <atomic>
#include <cstddef>

#include <malloc.h>

// The allocator's own entry points, under the names glibc exports beside the public ones.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
void __libc_free(void *);
}

namespace {
// Initial-exec TLS of the program itself: reading it never allocates.
thread_local std::uint64_t tAllocations = 0;

// Bytes held, by the size the allocator gave each block (what it really holds for it).
std::atomic<std::int64_t> gInUse{0};
std::atomic<std::int64_t> gPeak{0};

void notePeak(std::int64_t now)
{
    std::int64_t peak = gPeak.load(std::memory_order_relaxed);
    while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void *held(void *pointer)
{
    if (!pointer)
        return pointer;
    const auto bytes = std::int64_t(malloc_usable_size(pointer));
    notePeak(gInUse.fetch_add(bytes, std::memory_order_relaxed) + bytes);
    return pointer;
}

void released(void *pointer)
{
    if (pointer)
        gInUse.fetch_sub(std::int64_t(malloc_usable_size(pointer)), std::memory_order_relaxed);
}
} // namespace

std::uint64_t allocationsOnThisThread()
{
    return tAllocations;
}

std::int64_t heapBytesInUse()
{
    return gInUse.load(std::memory_order_relaxed);
}

std::int64_t heapBytesPeak()
{
    return gPeak.load(std::memory_order_relaxed);
}

void resetHeapPeak()
{
    gPeak.store(gInUse.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Defined in the program, these take the place of the C library's for every library loaded.
extern "C" {
void *malloc(std::size_t size)
{
    ++tAllocations;
    return held(__libc_malloc(size));
}

void *calloc(std::size_t count, std::size_t size)
{
    ++tAllocations;
    return held(__libc_calloc(count, size));
}

void *realloc(void *pointer, std::size_t size)
{
    ++tAllocations;
    const auto before = std::int64_t(pointer ? malloc_usable_size(pointer) : 0);
    void *result = __libc_realloc(pointer, size);
    if (!result && size != 0)
        return result; // refused: the old block is still held
    const auto after = std::int64_t(result ? malloc_usable_size(result) : 0);
    // A block that moved was held twice while it was copied.
    if (result != pointer && pointer)
        notePeak(gInUse.load(std::memory_order_relaxed) + after);
    notePeak(gInUse.fetch_add(after - before, std::memory_order_relaxed) + after - before);
    return result;
}

void *memalign(std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    return held(__libc_memalign(alignment, size));
}

void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    return held(__libc_memalign(alignment, size));
}

int posix_memalign(void **result, std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    void *pointer = held(__libc_memalign(alignment, size));
    if (!pointer)
        return 12; // ENOMEM
    *result = pointer;
    return 0;
}

void free(void *pointer)
{
    released(pointer);
    __libc_free(pointer);
}
}
