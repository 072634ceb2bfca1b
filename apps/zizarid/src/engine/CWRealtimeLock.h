#pragma once
/// Locking from real-time threads (listeners, the audio queue). Such a thread never waits inside a
/// lock for its holder: it tries, and after a failed try sleeps a few microseconds so that a
/// holder of lower priority gets the processor and finishes. The sections these locks guard are
/// short and never wait themselves, so the retries end quickly.

#include <mutex>
#include <thread>

template <class Mutex>
class CWRealtimeLockGuard
{
public:
    explicit CWRealtimeLockGuard(Mutex &mutex) : mMutex(mutex)
    {
        for (int attempt = 0; !mMutex.try_lock(); ++attempt) {
            if (attempt < 8)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    ~CWRealtimeLockGuard() { mMutex.unlock(); }
    CWRealtimeLockGuard(const CWRealtimeLockGuard &) = delete;
    CWRealtimeLockGuard &operator=(const CWRealtimeLockGuard &) = delete;

private:
    Mutex &mMutex;
};
