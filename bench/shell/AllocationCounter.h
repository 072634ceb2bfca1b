#pragma once
/// Counts the heap allocations made by the calling thread (malloc and everything built on it,
/// operator new and Qt's containers included).

#include <cstdint>

std::uint64_t allocationsOnThisThread();
