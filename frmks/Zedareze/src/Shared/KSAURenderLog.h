#pragma once
/// What audio threads ask for but may not do themselves: an audio thread may neither format text,
/// nor wait for the logger, nor look up or map anything, so it only counts what it wants done and
/// wakes this thread (a semaphore post), which then asks every registered source to do its part
/// (write its lines, rebuild a broken sample port).

#include <semaphore.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

class KSAURenderLog
{
public:
    /// The process's one logging thread, started on first use; lives as long as the process.
    static KSAURenderLog &shared();

    /// `drain` does whatever its source counted; it runs on this thread.
    int addSource(std::function<void()> drain);
    /// After this returns the source's drain is not running and never runs again.
    void removeSource(int token);
    /// Real-time safe: neither allocates nor waits.
    void wake() { sem_post(&m_wake); }

private:
    KSAURenderLog();
    void run();

    sem_t m_wake;
    std::mutex m_lock; // held while the drains run
    std::map<int, std::function<void()>> m_sources;
    int m_nextToken = 1;
    std::thread m_thread;
};
