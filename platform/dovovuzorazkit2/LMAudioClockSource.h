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
    /// How long the source may give no cycles before the graph takes it for stalled and renders
    /// on its own beat (silence, for a capture). A capture whose sound server delivers late under
    /// load is waited for this long, so that its late audio comes whole instead of after a gap;
    /// the graph waits at least four cycles whatever this says. Render thread.
    virtual double stallAllowanceSeconds() const { return 0; }
    /// A count that moves whenever the device takes audio (an output that holds enough asks for
    /// no cycles, and is not stalled while it goes on taking what it holds); 0 for a source that
    /// has none, which is then taken for stalled by its cycles alone. Render thread; never waits.
    virtual uint64_t progress() const { return 0; }
};

/// Priorities of clock sources: the highest registered one paces the graph.
enum LMAudioClockPriority : int {
    LMAudioClockPriorityCapture = 10,
    LMAudioClockPriorityOutput = 20,
};
