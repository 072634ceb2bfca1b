// Giving memory back to the system.
#include "virirez/FNMemory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void FNReturnFreeMemoryToSystem()
{
#if defined(__GLIBC__)
    // glibc keeps freed pages in the middle of its heap (and raises its threshold for mapping
    // large blocks of their own after the first ones go), so only asking gives them back.
    malloc_trim(0);
#endif
}

void FNReturnLargeBlocksWhenFreed()
{
#if defined(__GLIBC__)
    // By default glibc raises both thresholds after the first large block is freed, up to 32 MB:
    // from then on a picture of 16 MB comes from a thread's arena, and what a thread other than
    // the main one frees at its arena's end stays resident (trimming reaches only the main
    // arena's end). Fixed thresholds keep large blocks mapped on their own, unmapped when freed,
    // and let each arena's end go once it passes a megabyte.
    mallopt(M_MMAP_THRESHOLD, FNLargeBlockBytes);
    mallopt(M_TRIM_THRESHOLD, 4 * FNLargeBlockBytes);
#endif
}

void FNShareOneArenaAmongThreads()
{
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
#endif
}
