// The thread that does what audio threads counted: their log lines, their ports' rebuilds.

#include "Shared/KSAURenderLog.h"

#include <cerrno>

KSAURenderLog &KSAURenderLog::shared()
{
    // Never destroyed: audio threads may still wake it while the process exits.
    static KSAURenderLog *log = new KSAURenderLog;
    return *log;
}

KSAURenderLog::KSAURenderLog()
{
    sem_init(&m_wake, 0, 0);
    m_thread = std::thread([this] { run(); });
    m_thread.detach();
}

int KSAURenderLog::addSource(std::function<void()> drain)
{
    std::lock_guard guard(m_lock);
    const int token = m_nextToken++;
    m_sources.emplace(token, std::move(drain));
    return token;
}

void KSAURenderLog::removeSource(int token)
{
    std::lock_guard guard(m_lock);
    m_sources.erase(token);
}

void KSAURenderLog::run()
{
    for (;;) {
        if (sem_wait(&m_wake) != 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Many posts may have piled up: one pass answers them all.
        while (sem_trywait(&m_wake) == 0) {
        }
        std::lock_guard guard(m_lock);
        for (const auto &[token, drain] : m_sources)
            drain();
    }
}
