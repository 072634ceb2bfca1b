#include "AllocationCounter.h"

#include <cstddef>

// The allocator's own entry points, under the names glibc exports beside the public ones.
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *__libc_memalign(std::size_t, std::size_t);
}

namespace {
// Initial-exec TLS of the program itself: reading it never allocates.
thread_local std::uint64_t tAllocations = 0;
}

std::uint64_t allocationsOnThisThread()
{
    return tAllocations;
}

// Defined in the program, these take the place of the C library's for every library loaded.
extern "C" {
void *malloc(std::size_t size)
{
    ++tAllocations;
    return __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
    ++tAllocations;
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size)
{
    ++tAllocations;
    return __libc_realloc(pointer, size);
}

void *memalign(std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **result, std::size_t alignment, std::size_t size)
{
    ++tAllocations;
    void *pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return 12; // ENOMEM
    *result = pointer;
    return 0;
}
}
