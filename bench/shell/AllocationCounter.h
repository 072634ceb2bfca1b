#pragma once
/// Counts the heap allocations made by the calling thread (malloc and everything built on it,
/// operator new and Qt's containers included), and the bytes the whole process holds on the heap
/// with the most it held at once.

#include <cstdint>

std::uint64_t allocationsOnThisThread();

/// Bytes of heap the process holds now (as the allocator sized the blocks), every thread's.
std::int64_t heapBytesInUse();
/// The most `heapBytesInUse` has been since the last `resetHeapPeak` (or the start).
std::int64_t heapBytesPeak();
/// Starts a new peak from what is held now.
void resetHeapPeak();
