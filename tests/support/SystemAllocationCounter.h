#pragma once
// Counts the system allocations (malloc and its relatives, which C++'s new also ends in) and,
// apart, the memory mappings made and undone (mmap, mremap, munmap: each a system call that can
// take milliseconds for a large region) on the threads that ask for it. Include it in exactly one source file of a test binary: it replaces
// the C library's entry points for the whole process, forwarding to the library's own. Such a
// binary is left out of sanitizer builds (zz_add_test NO_SANITIZE), whose runtimes own malloc.

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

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

inline std::atomic<long> g_systemMappings{0};

inline void countSystemAllocation()
{
    if (t_countingSystemAllocations)
        g_systemAllocations.fetch_add(1, std::memory_order_relaxed);
}

inline void countSystemMapping()
{
    if (t_countingSystemAllocations)
        g_systemMappings.fetch_add(1, std::memory_order_relaxed);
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

/// The mappings made, moved or undone so far, on every counting thread.
inline long systemMappings()
{
    return g_systemMappings.load();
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
// The C library's own wrappers are not reachable by another name: straight to the system calls,
// which report errors as the wrappers do (-1 and errno; MAP_FAILED is -1).
void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    zz_test::countSystemMapping();
    return reinterpret_cast<void *>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return mmap(address, length, protection, flags, fd, offset);
}
void *mremap(void *old, size_t oldLength, size_t newLength, int flags, ...)
{
    zz_test::countSystemMapping();
    void *wanted = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list rest;
        va_start(rest, flags);
        wanted = va_arg(rest, void *);
        va_end(rest);
    }
    return reinterpret_cast<void *>(syscall(SYS_mremap, old, oldLength, newLength, flags, wanted));
}
int munmap(void *address, size_t length)
{
    zz_test::countSystemMapping();
    return int(syscall(SYS_munmap, address, length));
}
}
