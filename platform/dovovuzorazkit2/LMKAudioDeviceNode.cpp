/*
 * Picks the device a node uses and hands its stream's clock to the graph. The chosen device wins
 * over the centre's default; resolveDevice() records the result as the current device or stops the
 * node with an error. m_mutex guards both device pointers, while m_clock belongs to the processing
 * thread. A clock passed to adoptClock() has to be taken back with releaseClock() before the
 * stream that owns it is destroyed.
 */
#include "dovovuzorazkit2/LMKAudioDeviceNode.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKStreamNodeSupport.h"

void LMKAudioDeviceNode::setDevice(std::shared_ptr<LMKAudioDevice> device)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_device == device)
            return;
        m_device = std::move(device);
    }
    // The lock has been let go here, since a starting node goes through resolveDevice(), which
    // takes m_mutex itself.
    if (started())
        restart();
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceNode::device() const
{
    std::lock_guard lock(m_mutex);
    return m_device;
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceNode::currentDevice() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceNode::chosenOrDefault() const
{
    if (auto chosen = device())
        return chosen;
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    return m_isInput ? center.defaultInputDevice() : center.defaultOutputDevice();
}

std::shared_ptr<LMKAudioBackend> LMKAudioDeviceNode::backend()
{
    return LMKAudioDeviceCenter::sharedCenter().backend();
}

double LMKAudioDeviceNode::preferredRate() const
{
    auto d = chosenOrDefault();
    return d ? d->sampleRate() : 0;
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceNode::resolveDevice()
{
    auto chosen = chosenOrDefault();
    {
        std::lock_guard lock(m_mutex);
        m_current = chosen;
    }
    if (!chosen || !chosen->isConnected() || !backend()) {
        stopWithError(LMKMissingDeviceError(chosen ? chosen->shortName() : QString(), m_isInput));
        return nullptr;
    }
    return chosen;
}

void LMKAudioDeviceNode::adoptClock(LMAudioClockSource *clock, int priority)
{
    LMAudioGraph *graph = this->graph();
    if (!clock || !graph)
        return;
    graph->registerClockSource(clock, priority);
    // Kept only once registered, so that releaseClock() unregisters nothing the graph was not
    // given.
    m_clock = clock;
}

void LMKAudioDeviceNode::releaseClock()
{
    if (m_clock)
        if (LMAudioGraph *graph = this->graph())
            graph->unregisterClockSource(m_clock);
    m_clock = nullptr;
}

void LMKAudioDeviceNode::clearCurrentDevice()
{
    std::lock_guard lock(m_mutex);
    m_current.reset();
}
