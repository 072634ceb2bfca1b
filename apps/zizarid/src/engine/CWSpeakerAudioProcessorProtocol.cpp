/*
 * Keeps one process-wide fan-out pointer behind a mutex; readers get their own shared_ptr, so a
 * fan-out replaced meanwhile stays alive while they use it.
 */
#include "engine/CWSpeakerAudioProcessorProtocol.h"

#include <mutex>

namespace {

std::mutex &fanOutMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<CWSpeakerAudioFanOut> &fanOutStorage()
{
    static std::shared_ptr<CWSpeakerAudioFanOut> fanOut;
    return fanOut;
}

} // namespace

std::shared_ptr<CWSpeakerAudioFanOut> CWSpeakerAudioFanOut::sharedFanOut()
{
    std::lock_guard lock(fanOutMutex());
    return fanOutStorage();
}

void CWSpeakerAudioFanOut::setSharedFanOut(std::shared_ptr<CWSpeakerAudioFanOut> fanOut)
{
    // Outlives the lock, so the old fan-out's destructor cannot run while the mutex is held.
    std::shared_ptr<CWSpeakerAudioFanOut> previous;
    {
        std::lock_guard lock(fanOutMutex());
        previous = std::exchange(fanOutStorage(), std::move(fanOut));
    }
}
