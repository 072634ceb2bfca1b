#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKitError.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace {
Error missingDeviceError(const QString &name)
{
    return LMKitError(LMKitErrorDeviceNotFound, QStringLiteral("Missing Audio Device"),
                      name.isEmpty() ? QStringLiteral("There is no output device.")
                                     : QStringLiteral("The output device \"%1\" is not available.").arg(name));
}
} // namespace

LMKAudioDeviceOutputNode::LMKAudioDeviceOutputNode() = default;

LMKAudioDeviceOutputNode::~LMKAudioDeviceOutputNode() = default;

void LMKAudioDeviceOutputNode::setGain(float gain)
{
    if (!std::isfinite(gain))
        return;
    m_gain.store(std::clamp(gain, 0.0f, 1.0f), std::memory_order_relaxed);
}

void LMKAudioDeviceOutputNode::setDevice(std::shared_ptr<LMKAudioDevice> device)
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

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceOutputNode::device() const
{
    std::lock_guard lock(m_mutex);
    return m_device;
}

std::shared_ptr<LMKAudioDevice> LMKAudioDeviceOutputNode::currentDevice() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

double LMKAudioDeviceOutputNode::preferredRate() const
{
    auto d = device();
    if (!d)
        d = LMKAudioDeviceCenter::sharedCenter().defaultOutputDevice();
    return d ? d->sampleRate() : 0;
}

void LMKAudioDeviceOutputNode::prepareForRendering(double rate, uint32_t framesPerCycle)
{
    LMInOutAudioNode::prepareForRendering(rate, framesPerCycle);
    if (m_scratchFrames < framesPerCycle) {
        m_scratch.reset(new float[size_t(framesPerCycle) * kChannels]);
        m_scratchFrames = framesPerCycle;
    }
    m_currentGain = -1.0f;
}

void LMKAudioDeviceOutputNode::willStart()
{
    LMKAudioDeviceCenter &center = LMKAudioDeviceCenter::sharedCenter();
    std::shared_ptr<LMKAudioDevice> chosen = device();
    const bool followsDefault = chosen == nullptr;
    if (followsDefault) {
        chosen = center.defaultOutputDevice();
        std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
        m_defaultObserver.observe(LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification, &center,
                                  [weak](const Notification &) {
                                      if (auto node = weak.lock())
                                          node->restart();
                                  });
    }
    {
        std::lock_guard lock(m_mutex);
        m_current = chosen;
    }
    if (!chosen || !chosen->isConnected()) {
        stopWithError(missingDeviceError(chosen ? chosen->shortName() : QString()));
        return;
    }
    auto backend = center.backend();
    LMAudioGraph *graph = this->graph();
    std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
    LMKAudioStreamCallbacks callbacks;
    callbacks.wake = [graph] {
        if (graph)
            graph->wakeRenderThread();
    };
    const QString name = chosen->shortName();
    callbacks.failed = [weak, name](const Error &error) {
        if (auto node = weak.lock()) {
            Error missing = missingDeviceError(name);
            missing.userInfo().insert(NSUnderlyingErrorKey, QVariant::fromValue(error));
            node->stopWithError(missing);
        }
    };
    Error error;
    m_stream = backend ? backend->openOutputStream(chosen->deviceUID(), renderRate(), kChannels, framesPerCycle(),
                                                   std::move(callbacks), &error)
                       : nullptr;
    if (!m_stream) {
        Error missing = missingDeviceError(name);
        if (!error.domain().isEmpty())
            missing.userInfo().insert(NSUnderlyingErrorKey, QVariant::fromValue(error));
        stopWithError(missing);
        return;
    }
    m_renderStream = m_stream.get();
    if (graph)
        if (LMAudioClockSource *clock = m_stream->clockSource())
            graph->registerClockSource(clock, LMAudioClockPriorityOutput);
}

void LMKAudioDeviceOutputNode::didStop()
{
    m_defaultObserver.removeAll();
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

void LMKAudioDeviceOutputNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    LMKAudioOutputStream *stream = m_renderStream;
    if (stream && m_scratch) {
        const float target = m_muted.load(std::memory_order_relaxed) ? 0.0f : m_gain.load(std::memory_order_relaxed);
        if (m_currentGain < 0)
            m_currentGain = target;
        const uint32_t frames = buffer->frames();
        const uint32_t channels = buffer->channels();
        const float start = m_currentGain;
        const float step = frames ? (target - start) / float(frames) : 0;
        float *scratch = m_scratch.get();
        for (uint32_t done = 0; done < frames;) {
            const uint32_t chunk = std::min(frames - done, m_scratchFrames);
            for (uint32_t i = 0; i < chunk; ++i) {
                const uint32_t n = done + i;
                const float g = start == target ? target : start + step * float(n + 1);
                for (uint32_t c = 0; c < kChannels; ++c)
                    scratch[size_t(i) * kChannels + c] = buffer->channel(std::min(c, channels - 1))[n] * g;
            }
            stream->write(scratch, chunk);
            done += chunk;
        }
        m_currentGain = target;
    }
    writeAudio(buffer);
}
