#pragma once
/// Work under way that others wait for: entered by whoever starts it, left when it is done;
/// `wait` returns once every entry has been left.

#include <condition_variable>
#include <mutex>

class KSAUDispatchGroup
{
public:
    void enter();
    void leave();
    /// Waits without a time limit.
    void wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int m_count = 0;
};
