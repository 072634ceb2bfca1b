#pragma once
/// Giving memory back to the system.

/// Hands the allocator's free memory back to the system. After a burst of large buffers that are
/// gone again the allocator keeps their pages for its own next use, and the process stays that
/// large; call this after such a burst, not on every free (it walks the whole heap).
void FNReturnFreeMemoryToSystem();

/// From how many bytes on a block is large: mapped on its own, and handed back when freed.
inline constexpr int FNLargeBlockBytes = 256 * 1024;

/// Has the allocator hand every large block back to the system as soon as it is freed, on any
/// thread, rather than keep it for later. For a process whose peers decide how large its buffers
/// get (pictures, whole messages): call once, early in main.
void FNReturnLargeBlocksWhenFreed();

/// Has every thread take its memory from the main arena of the allocator. By default each new
/// thread gets an arena of its own, and small blocks freed there (a burst of messages a reading
/// thread parsed, say) stay resident: asking for free memory back reaches whole free pages between
/// blocks, but not what lies past the last block of another thread's arena. For a process whose
/// peers decide how much it holds at once, and whose threads allocate little: call once, early in
/// main, before it starts threads.
void FNShareOneArenaAmongThreads();
