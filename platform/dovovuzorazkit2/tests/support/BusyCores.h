#pragma once
/// Ordinary work on every core, more than the machine can run at once: busy loops at normal
/// priority, for the tests that show audio holding up on a loaded desktop (a build, a video call).

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace audiotest {

/// Busy loops at normal priority, `perCore` for every core (a load of that many times the cores),
/// for as long as it lives.
class BusyCores
{
public:
    explicit BusyCores(double perCore)
    {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < unsigned(perCore * cores + 0.5); ++i)
            m_threads.emplace_back([this] {
                volatile uint64_t spin = 0;
                while (!m_stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    ~BusyCores()
    {
        m_stop = true;
        for (std::thread &thread : m_threads)
            thread.join();
    }
    BusyCores(const BusyCores &) = delete;
    BusyCores &operator=(const BusyCores &) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

} // namespace audiotest
