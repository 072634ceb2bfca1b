// Groups of work under way.

#include "Client/KSAUDispatchGroup.h"

#include "foundation/Assert.h"

// Counts work under way and wakes the waiters when the count returns to zero. Call enter() before
// handing the work off, since wait() returns at once on a zero count.
void KSAUDispatchGroup::enter()
{
    std::lock_guard guard(m_mutex);
    ++m_count;
}

void KSAUDispatchGroup::leave()
{
    {
        std::lock_guard guard(m_mutex);
        FN_ASSERT(m_count > 0, "A dispatch group was left more often than entered.");
        --m_count;
        if (m_count > 0)
            return;
    }
    m_condition.notify_all();
}

void KSAUDispatchGroup::wait()
{
    std::unique_lock guard(m_mutex);
    m_condition.wait(guard, [this] { return m_count == 0; });
}
