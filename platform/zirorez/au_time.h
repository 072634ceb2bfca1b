#pragma once
/// The audio clock. `au_now` is seconds since the Unix epoch as a double that never goes
/// backwards: the wall-clock time read once, when the clock is first used, advanced by the
/// monotonic clock from then on (so a change of the system time does not make it jump).
/// Host time ("abstime") is the monotonic clock in nanoseconds; the conversions below move
/// between host time, nanoseconds and the seconds of `au_now`.

#include <cstdint>

double au_now();

/// Host time now.
uint64_t au_abstime();
/// Host-time units are nanoseconds; these exist so that callers do not rely on it.
uint64_t au_nanoseconds_to_abstime(uint64_t nanoseconds);
uint64_t au_abstime_to_nanoseconds(uint64_t abstime);
/// A host time as seconds on the clock of `au_now`, and back (0 for times before boot).
double au_abstime_to_seconds(uint64_t abstime);
uint64_t au_seconds_to_abstime(double seconds);
