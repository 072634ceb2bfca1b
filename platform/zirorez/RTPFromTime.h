#pragma once
/// Clock seconds to the 64-bit NTP time of timing and sync packets.

#include <cstdint>

/// Seconds since the Unix epoch (the clock of `au_now`) to NTP time: whole seconds since 1900 in
/// the upper 32 bits, the fraction times 2^32 in the lower, both truncated; returned in network
/// byte order (the 8 bytes as they go on the wire). A time that is not finite gives 0.
uint64_t RTPFromTime(double seconds);
