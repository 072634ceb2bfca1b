/*
 * Scales each buffer by one combined factor and, with overdrive above 1, bends the peaks with a
 * tanh curve. The setters store atomics that processAudio reads once per buffer; m_current keeps
 * the factor last reached, where the next ramp begins.
 */
#include "dovovuzorazkit2/LMGainEffectsNode2.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float kKnee = 0.8f;

// Values up to the knee pass unchanged, and the excess is squeezed into the remaining 0.2. The
// curve leaves the knee with slope 1, so there is no corner: 1.0 becomes about 0.952.
inline float softLimit(float v)
{
    const float a = std::fabs(v);
    if (a <= kKnee)
        return v;
    const float limited = kKnee + (1.0f - kKnee) * std::tanh((a - kKnee) / (1.0f - kKnee));
    return v < 0 ? -limited : limited;
}
} // namespace

void LMGainEffectsNode2::setGain(float gain)
{
    if (!std::isfinite(gain))
        return;
    m_gain.store(std::max(gain, 0.0f), std::memory_order_relaxed);
}

void LMGainEffectsNode2::setOverdrive(float overdrive)
{
    if (!std::isfinite(overdrive))
        return;
    m_overdrive.store(std::clamp(overdrive, 1.0f, kMaximumOverdrive), std::memory_order_relaxed);
}

void LMGainEffectsNode2::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    const float overdrive = m_overdrive.load(std::memory_order_relaxed);
    const float target = m_gain.load(std::memory_order_relaxed) * overdrive;
    // A negative value means nothing has been played yet, so the first buffer starts at its target
    // without a ramp.
    if (m_current < 0)
        m_current = target;
    const bool bypassed = m_bypassed.load(std::memory_order_relaxed);
    if (bypassed || (target == 1.0f && m_current == 1.0f)) {
        if (!bypassed)
            m_current = target;
        writeAudio(buffer);
        return;
    }
    const uint32_t frames = buffer->frames();
    const uint32_t channels = buffer->channels();
    auto out = outputBuffer(channels, frames, buffer->sampleTime());
    const float start = m_current;
    const float step = frames ? (target - start) / float(frames) : 0;
    const bool limit = overdrive > 1.0f;
    for (uint32_t c = 0; c < channels; ++c) {
        const float *in = buffer->channel(c);
        float *o = out->channel(c);
        if (start == target) {
            for (uint32_t i = 0; i < frames; ++i)
                o[i] = in[i] * target;
        } else {
            // Counting from i + 1 puts the last frame on the target: from 1 to 2 over 4 frames
            // gives 1.25, 1.5, 1.75 and 2.
            for (uint32_t i = 0; i < frames; ++i)
                o[i] = in[i] * (start + step * float(i + 1));
        }
        if (limit)
            for (uint32_t i = 0; i < frames; ++i)
                o[i] = softLimit(o[i]);
    }
    m_current = target;
    writeAudio(out);
}
