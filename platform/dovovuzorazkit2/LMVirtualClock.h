#pragma once
/// A clock that moves only when told: graphs paced by it render exactly the cycles asked for, as
/// fast as they can, so that tests see the same audio on every run whatever the machine's load.

#include <cstdint>
#include <mutex>
#include <vector>

class LMAudioGraph;

class LMVirtualClock
{
public:
    LMVirtualClock() = default;
    LMVirtualClock(const LMVirtualClock &) = delete;
    LMVirtualClock &operator=(const LMVirtualClock &) = delete;

    /// Every running graph paced by this clock renders `cycles` more cycles; returns once they
    /// are rendered (false when a graph did not finish within `timeoutMs`).
    bool advance(uint64_t cycles, int timeoutMs = 10000);
    /// The number of graphs now paced by this clock.
    size_t graphCount() const;

private:
    friend class LMAudioGraph;
    void attach(LMAudioGraph *graph);
    void detach(LMAudioGraph *graph);

    mutable std::mutex m_mutex;
    std::vector<LMAudioGraph *> m_graphs;
};
