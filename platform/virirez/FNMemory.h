#pragma once
/// Giving memory back to the system.

/// Hands the allocator's free memory back to the system. After a burst of large buffers that are
/// gone again the allocator keeps their pages for its own next use, and the process stays that
/// large; call this after such a burst, not on every free (it walks the whole heap).
void FNReturnFreeMemoryToSystem();
