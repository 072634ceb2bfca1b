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
