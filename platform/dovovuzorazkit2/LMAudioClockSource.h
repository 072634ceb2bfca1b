#pragma once
/// What paces a running graph. Without one the graph keeps time by the system's monotonic clock;
/// a device stream registered as a clock source paces it instead (the output device that has to
/// be fed, or the capture that delivers), and a virtual clock paces it in tests.

#include <cstdint>

class LMAudioClockSource
{
public:
    virtual ~LMAudioClockSource() = default;
    /// Render thread: how many cycles of `framesPerCycle` frames the graph should render now.
    /// Must neither block nor allocate.
    virtual uint32_t cyclesReady(uint32_t framesPerCycle) = 0;
};

/// Priorities of clock sources: the highest registered one paces the graph.
enum LMAudioClockPriority : int {
    LMAudioClockPriorityCapture = 10,
    LMAudioClockPriorityOutput = 20,
};
