#pragma once
/// Locking from real-time threads (listeners, the audio queue). Such a thread never waits inside a
/// lock for its holder: it tries, and after a failed try sleeps a few microseconds so that a
/// holder of lower priority gets the processor and finishes. The sections these locks guard are
/// short and never wait themselves, so the retries end quickly.

#include <chrono>
#include <mutex>
#include <thread>

/// One more wait of a real-time thread for a thread that may be of lower priority: a yield the
/// first few times, then a sleep of a few microseconds. A real-time thread's yield hands its core
/// to no thread below it, so yielding alone could keep that thread from ever finishing there.
inline void CWRealtimeBackOff(int attempt)
{
    if (attempt < 8)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(20));
}

template <class Mutex>
class CWRealtimeLockGuard
{
public:
    explicit CWRealtimeLockGuard(Mutex &mutex) : mMutex(mutex)
    {
        for (int attempt = 0; !mMutex.try_lock(); ++attempt)
            CWRealtimeBackOff(attempt);
    }
    ~CWRealtimeLockGuard() { mMutex.unlock(); }
    CWRealtimeLockGuard(const CWRealtimeLockGuard &) = delete;
    CWRealtimeLockGuard &operator=(const CWRealtimeLockGuard &) = delete;

private:
    Mutex &mMutex;
};
