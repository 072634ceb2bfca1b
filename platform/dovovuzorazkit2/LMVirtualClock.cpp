/*
 * Paces audio graphs by granting them render cycles and waiting until those are used up. Graphs
 * register through attach and detach; advance raises each registered graph's grant, wakes its
 * render thread, then polls its count of rendered cycles. One mutex guards the list and is held
 * throughout, so the other calls wait for a running advance.
 */
#include "dovovuzorazkit2/LMVirtualClock.h"

#include "dovovuzorazkit2/LMAudioGraph.h"

#include <algorithm>
#include <chrono>
#include <thread>

void LMVirtualClock::attach(LMAudioGraph *graph)
{
    std::lock_guard lock(m_mutex);
    if (std::find(m_graphs.begin(), m_graphs.end(), graph) == m_graphs.end())
        m_graphs.push_back(graph);
}

void LMVirtualClock::detach(LMAudioGraph *graph)
{
    std::lock_guard lock(m_mutex);
    m_graphs.erase(std::remove(m_graphs.begin(), m_graphs.end(), graph), m_graphs.end());
}

size_t LMVirtualClock::graphCount() const
{
    std::lock_guard lock(m_mutex);
    return m_graphs.size();
}

bool LMVirtualClock::advance(uint64_t cycles, int timeoutMs)
{
    // Held for the whole advance: a graph cannot stop (detach) half-way through.
    std::lock_guard lock(m_mutex);
    std::vector<std::pair<LMAudioGraph *, uint64_t>> targets;
    for (LMAudioGraph *graph : m_graphs) {
        // Targets are running totals: 10 cycles granted before and 3 more make 13. Grants stay
        // after a timeout, so the next targets include them.
        const uint64_t granted = graph->m_virtualGranted.fetch_add(cycles) + cycles;
        targets.emplace_back(graph, granted);
        graph->wakeRenderThread();
    }
    // One deadline for all graphs together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto &[graph, target] : targets) {
        for (;;) {
            const uint64_t done = graph->m_cyclesRendered.load(std::memory_order_acquire);
            if (done >= target)
                break;
            if (!graph->isRunning())
                break;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    return true;
}
