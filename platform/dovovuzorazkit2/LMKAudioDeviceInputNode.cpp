#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKitError.h"

#include <cstring>

namespace {
Error missingInputError(const QString &name)
{
    return LMKitError(LMKitErrorDeviceNotFound, QStringLiteral("Missing Audio Device"),
                      name.isEmpty() ? QStringLiteral("There is no input device.")
                                     : QStringLiteral("The input device \"%1\" is not available.").arg(name));
}
} // namespace

LMKAudioDeviceInputNode::LMKAudioDeviceInputNode() = default;

LMKAudioDeviceInputNode::~LMKAudioDeviceInputNode() = default;

void LMKAudioDeviceInputNode::setDevice(std::shared_ptr<LMKAudioDevice> device)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_device == device)
            return;
        m_device = std::move(device);
    }
    if (started())
        restart();
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceInputNode::device() const
{
    std::lock_guard lock(m_mutex);
    return m_device;
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceInputNode::currentDevice() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

double LMKAudioDeviceInputNode::preferredRate() const
{
    auto d = device();
    if (!d)
        d = LMKAudioDeviceCenter::sharedCenter().defaultInputDevice();
    return d ? d->sampleRate() : 0;
}

void LMKAudioDeviceInputNode::willStart()
{
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    std::shared_ptr<LMKAudioDevice> chosen = device();
    if (!chosen)
        chosen = center.defaultInputDevice();
    {
        std::lock_guard lock(m_mutex);
        m_current = chosen;
    }
    if (!chosen || !chosen->isConnected()) {
        stopWithError(missingInputError(chosen ? chosen->shortName() : QString()));
        return;
    }
    LMAudioGraph *graph = this->graph();
    std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
    const QString name = chosen->shortName();
    LMKAudioStreamCallbacks callbacks;
    callbacks.wake = [graph] {
        if (graph)
            graph->wakeRenderThread();
    };
    callbacks.failed = [weak, name](const Error &error) {
        if (auto node = weak.lock()) {
            Error missing = missingInputError(name);
            missing.userInfo().insert(NSUnderlyingErrorKey, QVariant::fromValue(error));
            node->stopWithError(missing);
        }
    };
    Error error;
    auto backend = center.backend();
    m_stream = backend ? backend->openInputStream(chosen->deviceUID(), renderRate(), kChannels, framesPerCycle(),
                                                  std::move(callbacks), &error)
                       : nullptr;
    if (!m_stream) {
        Error missing = missingInputError(name);
        if (!error.domain().isEmpty())
            missing.userInfo().insert(NSUnderlyingErrorKey, QVariant::fromValue(error));
        stopWithError(missing);
        return;
    }
    m_renderStream = m_stream.get();
    if (graph)
        if (LMAudioClockSource *clock = m_stream->clockSource())
            graph->registerClockSource(clock, LMAudioClockPriorityCapture);
}

void LMKAudioDeviceInputNode::didStop()
{
    if (m_stream) {
        if (LMAudioGraph *graph = this->graph())
            if (LMAudioClockSource *clock = m_stream->clockSource())
                graph->unregisterClockSource(clock);
    }
    m_renderStream = nullptr;
    m_stream.reset();
    std::lock_guard lock(m_mutex);
    m_current.reset();
}

void LMKAudioDeviceInputNode::renderAudio(int64_t sampleTime, uint32_t frames)
{
    auto buffer = outputBuffer(kChannels, frames, sampleTime);
    uint32_t got = 0;
    if (LMKAudioInputStream *stream = m_renderStream)
        got = stream->read(buffer->deinterleavedFrames(), kChannels, frames);
    for (uint32_t c = 0; c < kChannels; ++c)
        if (got < frames)
            std::memset(buffer->channel(c) + got, 0, (frames - got) * sizeof(float));
    writeAudio(buffer);
}
