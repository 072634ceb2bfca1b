/*
 * Scales the first two channels by gains derived from one balance value and sends the result on.
 * The setters store atomics that processAudio reads once per buffer, while m_current holds the
 * balance the last buffer ended on.
 */
#include "dovovuzorazkit2/LMBalanceNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

void LMBalanceNode::setBalance(float balance)
{
    if (!std::isfinite(balance))
        return;
    m_balance.store(std::clamp(balance, -1.0f, 1.0f), std::memory_order_relaxed);
}

void LMBalanceNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    const float target = m_balance.load(std::memory_order_relaxed);
    if (!m_smoothing.load(std::memory_order_relaxed))
        m_current = target;
    const uint32_t channels = buffer->channels();
    // Testing m_current as well lets a glide back to the centre finish before buffers pass through
    // uncopied.
    if (channels < 2 || (target == 0.0f && m_current == 0.0f)) {
        m_current = target;
        writeAudio(buffer);
        return;
    }
    const uint32_t frames = buffer->frames();
    auto out = outputBuffer(channels, frames, buffer->sampleTime());
    const float start = m_current;
    const float step = frames ? (target - start) / float(frames) : 0;
    const float *inL = buffer->channel(0);
    const float *inR = buffer->channel(1);
    float *outL = out->channel(0);
    float *outR = out->channel(1);
    for (uint32_t i = 0; i < frames; ++i) {
        // From 0 to 0.5 over 4 frames, b is 0.125, 0.25, 0.375 and 0.5, so the left gain falls
        // from 0.875 to 0.5.
        const float b = start == target ? target : start + step * float(i + 1);
        outL[i] = inL[i] * (b > 0 ? 1.0f - b : 1.0f);
        outR[i] = inR[i] * (b < 0 ? 1.0f + b : 1.0f);
    }
    for (uint32_t c = 2; c < channels; ++c)
        std::memcpy(out->channel(c), buffer->channel(c), frames * sizeof(float));
    m_current = target;
    writeAudio(out);
}
