#include "engine/CWClock.h"

#include <time.h>

namespace {

double seconds(const timespec &ts)
{
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct ClockBase
{
    double wall;
    double monotonic;
};

const ClockBase &clockBase()
{
    // Both clocks read back to back, once: later changes of the system time do not move this one.
    static const ClockBase base = [] {
        timespec mono, wall;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &wall);
        return ClockBase{seconds(wall), seconds(mono)};
    }();
    return base;
}

} // namespace

double CWClockNow()
{
    const ClockBase &base = clockBase();
    timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return base.wall + (seconds(mono) - base.monotonic);
}
