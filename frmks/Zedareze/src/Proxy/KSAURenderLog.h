#pragma once
/// Log lines that audio threads ask for: an audio thread may neither format text nor wait for the
/// logger, so it only counts what it wants said and wakes this thread (a semaphore post), which
/// then asks every registered source to write its lines.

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

    /// `drain` writes whatever its source counted; it runs on the logging thread.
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
