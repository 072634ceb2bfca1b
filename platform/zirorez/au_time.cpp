/*
 * Pairs one wall-clock reading with one monotonic reading and derives later times from the
 * monotonic distance to that pair. Both conversion directions share the pair, which the first
 * conversion to need it creates.
 */
#include "zirorez/au_time.h"

#include <cmath>
#include <time.h>

namespace {
struct Base {
    double realtime;
    uint64_t monotonic;
};

uint64_t monotonicNanoseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// A local static is initialised once even if several threads arrive together, so they all share
// one base.
const Base &base()
{
    // Read both clocks back to back, once.
    static const Base b = [] {
        timespec real;
        const uint64_t mono = monotonicNanoseconds();
        clock_gettime(CLOCK_REALTIME, &real);
        return Base{double(real.tv_sec) + double(real.tv_nsec) * 1e-9, mono};
    }();
    return b;
}
} // namespace

uint64_t au_abstime()
{
    return monotonicNanoseconds();
}

uint64_t au_nanoseconds_to_abstime(uint64_t nanoseconds)
{
    return nanoseconds;
}

uint64_t au_abstime_to_nanoseconds(uint64_t abstime)
{
    return abstime;
}

double au_abstime_to_seconds(uint64_t abstime)
{
    const Base &b = base();
    // The unsigned difference wraps for a host time before the base; the signed cast turns 600 ns
    // earlier into -600. The first au_now can need this, as it reads the clock before the base
    // exists.
    return b.realtime + (double(int64_t(abstime - b.monotonic))) * 1e-9;
}

uint64_t au_seconds_to_abstime(double seconds)
{
    const Base &b = base();
    const double nanoseconds = double(b.monotonic) + (seconds - b.realtime) * 1e9;
    // Written as a negation so that NaN also gives 0.
    if (!(nanoseconds > 0))
        return 0;
    return uint64_t(std::llround(nanoseconds));
}

double au_now()
{
    return au_abstime_to_seconds(monotonicNanoseconds());
}
