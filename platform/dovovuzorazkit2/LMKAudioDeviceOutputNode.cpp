#include "dovovuzorazkit2/LMKAudioDeviceOutputNode.h"

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"

#include <algorithm>
#include <cmath>

LMKAudioDeviceOutputNode::~LMKAudioDeviceOutputNode() = default;

void LMKAudioDeviceOutputNode::setGain(float gain)
{
    if (!std::isfinite(gain))
        return;
    m_gain.store(std::clamp(gain, 0.0f, 1.0f), std::memory_order_relaxed);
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
    if (!device()) {
        std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
        m_defaultObserver.observe(LMKAudioDeviceCenterDefaultOutputDeviceDidChangeNotification, &center,
                                  [weak](const Notification &) {
                                      if (auto node = weak.lock())
                                          node->restart();
                                  });
    }
    auto chosen = resolveDevice();
    if (!chosen)
        return;
    m_stream = openDeviceStream(*chosen, [this](LMKAudioBackend &backend, const QString &uid,
                                                LMKAudioStreamCallbacks callbacks, Error *error) {
        return backend.openOutputStream(uid, renderRate(), kChannels, framesPerCycle(), std::move(callbacks), error);
    });
    if (!m_stream)
        return;
    m_renderStream = m_stream.get();
    adoptClock(m_stream->clockSource(), LMAudioClockPriorityOutput);
}

void LMKAudioDeviceOutputNode::didStop()
{
    m_defaultObserver.removeAll();
    releaseClock();
    m_renderStream = nullptr;
    m_stream.reset();
    clearCurrentDevice();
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
