#include "dovovuzorazkit2/LMSyncNode.h"

#include "foundation/Assert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

LMSyncNode::LMSyncNode(double maxDelay, double step) : m_maxDelay(std::max(0.0, maxDelay)), m_step(std::max(0.0, step))
{
    FN_PARAMETER_ASSERT(std::isfinite(maxDelay) && std::isfinite(step));
}

void LMSyncNode::setDelay(double milliseconds)
{
    if (!std::isfinite(milliseconds))
        return;
    m_delay.store(std::clamp(milliseconds, 0.0, m_maxDelay), std::memory_order_relaxed);
}

uint32_t LMSyncNode::framesForDelay(double milliseconds, double rate) const
{
    return uint32_t(std::llround(milliseconds * rate / 1000.0));
}

void LMSyncNode::prepareForRendering(double rate, uint32_t framesPerCycle)
{
    LMInOutAudioNode::prepareForRendering(rate, framesPerCycle);
    // The longest delay plus the longest buffer we expect, with room to spare for bigger ones.
    const uint32_t needed = framesForDelay(m_maxDelay, rate) + 4 * framesPerCycle + 1;
    if (!m_line || needed > m_lineFrames || rate != m_lineRate) {
        m_line.reset(new float[size_t(needed) * kChannels]());
        m_lineFrames = needed;
        m_lineRate = rate;
    } else {
        std::memset(m_line.get(), 0, size_t(m_lineFrames) * kChannels * sizeof(float));
    }
    m_written = 0;
    m_currentDelay = framesForDelay(delay(), rate);
    m_fadeLeft = 0;
    m_fadeLength = std::max<uint32_t>(1, framesForDelay(m_step, rate));
}

void LMSyncNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    if (!m_line) {
        writeAudio(buffer);
        return;
    }
    const uint32_t frames = buffer->frames();
    const uint32_t channels = std::min(buffer->channels(), kChannels);
    const uint32_t lineFrames = m_lineFrames;
    const uint32_t maxDelay = lineFrames - std::min(lineFrames - 1, frames) - 1;
    const uint32_t target = std::min(framesForDelay(delay(), m_lineRate), maxDelay);
    // A fade runs to its end before the next one starts: starting over mid-fade would drop the
    // part of the old position still in the mix, and the output would jump. So a change that
    // comes during a fade takes effect with the next buffer after it (at most `step` later).
    if (target != m_currentDelay && m_fadeLeft == 0) {
        m_fadeFrom = m_currentDelay;
        m_currentDelay = target;
        m_fadeLeft = m_fadeLength;
    }
    auto out = outputBuffer(channels, frames, buffer->sampleTime());
    float *line = m_line.get();
    for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t position = m_written + i;
        const uint32_t slot = uint32_t(position % lineFrames);
        for (uint32_t c = 0; c < channels; ++c)
            line[size_t(slot) * kChannels + c] = buffer->channel(c)[i];
        if (channels == 1)
            line[size_t(slot) * kChannels + 1] = buffer->channel(0)[i];
        const uint32_t readSlot = uint32_t((position + lineFrames - m_currentDelay) % lineFrames);
        if (m_fadeLeft) {
            const uint32_t oldSlot = uint32_t((position + lineFrames - std::min(m_fadeFrom, maxDelay)) % lineFrames);
            const float w = float(m_fadeLeft) / float(m_fadeLength + 1);
            for (uint32_t c = 0; c < channels; ++c)
                out->channel(c)[i] = line[size_t(readSlot) * kChannels + c] * (1.0f - w) +
                                     line[size_t(oldSlot) * kChannels + c] * w;
            --m_fadeLeft;
        } else {
            for (uint32_t c = 0; c < channels; ++c)
                out->channel(c)[i] = line[size_t(readSlot) * kChannels + c];
        }
    }
    m_written += frames;
    writeAudio(out);
}
