#pragma once
/// The audio clock's seconds and the 64-bit NTP time of RTP timing and sync packets, both ways.

#include <cstdint>

/// Seconds since the Unix epoch (the clock of `au_now`) to NTP time: whole seconds since 1900 in
/// the upper 32 bits, the fraction times 2^32 in the lower, both truncated; returned in network
/// byte order (the 8 bytes as they go on the wire). A time that is not finite gives 0.
uint64_t RTPFromTime(double seconds);

/// The opposite: an NTP time as it lies in a packet (the 8 bytes in network byte order, read as
/// one integer) to seconds since the Unix epoch. Times before 1970 come out negative.
double TimeFromRTP(uint64_t ntp);
