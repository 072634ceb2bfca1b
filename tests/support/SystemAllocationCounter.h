#pragma once
// Counts the system allocations (malloc and its relatives, which C++'s new also ends in) made on
// the threads that ask for it. Include it in exactly one source file of a test binary: it replaces
// the C library's entry points for the whole process, forwarding to the library's own. Such a
// binary is left out of sanitizer builds (zz_add_test NO_SANITIZE), whose runtimes own malloc.

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace zz_test {

inline std::atomic<long> g_systemAllocations{0};
inline thread_local bool t_countingSystemAllocations = false;

inline void countSystemAllocation()
{
    if (t_countingSystemAllocations)
        g_systemAllocations.fetch_add(1, std::memory_order_relaxed);
}

/// Counts the system allocations made on this thread while alive.
struct CountingSystemAllocations
{
    CountingSystemAllocations() { t_countingSystemAllocations = true; }
    ~CountingSystemAllocations() { t_countingSystemAllocations = false; }
};

/// The system allocations counted so far, on every counting thread.
inline long systemAllocations()
{
    return g_systemAllocations.load();
}

} // namespace zz_test

extern "C" {
void *malloc(size_t size)
{
    zz_test::countSystemAllocation();
    return __libc_malloc(size);
}
void *calloc(size_t n, size_t size)
{
    zz_test::countSystemAllocation();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t size)
{
    zz_test::countSystemAllocation();
    return __libc_realloc(p, size);
}
void *memalign(size_t alignment, size_t size)
{
    zz_test::countSystemAllocation();
    return __libc_memalign(alignment, size);
}
void *aligned_alloc(size_t alignment, size_t size)
{
    zz_test::countSystemAllocation();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void **out, size_t alignment, size_t size)
{
    zz_test::countSystemAllocation();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : ENOMEM;
}
void free(void *p)
{
    __libc_free(p);
}
}
