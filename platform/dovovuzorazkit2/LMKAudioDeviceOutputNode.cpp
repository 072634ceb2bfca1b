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
    m_gainRamp.reset();
    m_offsetCount = 0;
    m_jumpRun = 0;
    m_jumpSign = 0;
    m_settleCycles = kAlignSettleCycles;
    m_aligned = false;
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
    const double deviceRate = chosen->sampleRate();
    m_startLatency.store(deviceRate > 0 ? double(chosen->latency()) / deviceRate : 0.0, std::memory_order_relaxed);
    m_stream = openDeviceStream(*chosen, [this](LMKAudioBackend &backend, const QString &uid,
                                                LMKAudioStreamCallbacks callbacks, Error *error) {
        return backend.openOutputStream(uid, renderRate(), kChannels, framesPerCycle(),
                                        m_bufferMs.load(std::memory_order_relaxed), std::move(callbacks),
                                        error);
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
    if (LMAudioGraph *owner = graph())
        owner->releaseOutputAlignmentLead(this);
    m_renderStream = nullptr;
    m_stream.reset();
    clearCurrentDevice();
}

void LMKAudioDeviceOutputNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    LMKAudioOutputStream *stream = m_renderStream;
    if (stream && m_scratch) {
        const float target = m_muted.load(std::memory_order_relaxed) ? 0.0f : m_gain.load(std::memory_order_relaxed);
        alignOutput(*stream, buffer->sampleTime());
        const uint32_t frames = buffer->frames();
        const uint32_t channels = buffer->channels();
        m_gainRamp.beginCycle(target, frames);
        float *scratch = m_scratch.get();
        for (uint32_t done = 0; done < frames;) {
            const uint32_t chunk = std::min(frames - done, m_scratchFrames);
            for (uint32_t i = 0; i < chunk; ++i) {
                const uint32_t n = done + i;
                const float g = m_gainRamp.gainAt(n);
                for (uint32_t c = 0; c < kChannels; ++c)
                    scratch[size_t(i) * kChannels + c] = buffer->channel(std::min(c, channels - 1))[n] * g;
            }
            stream->write(scratch, chunk);
            done += chunk;
        }
    }
    writeAudio(buffer);
}

double LMKAudioDeviceOutputNode::alignmentLatency() const
{
    const double set = m_deviceLatency.load(std::memory_order_relaxed);
    return std::isfinite(set) ? set : m_startLatency.load(std::memory_order_relaxed);
}

bool LMKAudioDeviceOutputNode::soundsAt(int64_t sampleTime, double *seconds) const
{
    const LMAudioGraph *owner = graph();
    const double rate = renderRate();
    if (!owner || rate <= 0)
        return false;
    const double alignment = owner->outputAlignment();
    if (!std::isfinite(alignment))
        return false;
    *seconds = alignment + double(sampleTime) / rate + alignmentLatency();
    return true;
}

void LMKAudioDeviceOutputNode::alignOutput(LMKAudioOutputStream &stream, int64_t sampleTime)
{
    LMAudioGraph *owner = graph();
    const double rate = renderRate();
    double soundsAt = 0;
    if (!owner || rate <= 0 || !stream.playbackTime(&soundsAt))
        return;
    if (m_settleCycles) {
        --m_settleCycles;
        return;
    }
    const double latency = alignmentLatency();
    // Where graph time 0 sounds here, less the device's latency: the same on every output that
    // lines up. One measurement may be off by a late wake of this thread or of the server's; the
    // median of a window is not.
    const double offset = soundsAt - double(sampleTime) / rate - latency;
    m_offsets[m_offsetCount++] = offset;
    // A stream that ran dry (or an output that moved the line-up) is out of line from then on, in
    // every measurement: a few in a row that say so are enough to follow it, where waiting out a
    // whole window would leave another tenth of a second of audio out of line.
    const double reference = owner->outputAlignment();
    const double jump = kAlignJumpSeconds * rate; // frames
    const double lateNow = (offset - reference) * rate;
    const int sign = m_aligned && std::isfinite(reference) && std::fabs(lateNow) > jump ? (lateNow > 0 ? 1 : -1) : 0;
    m_jumpRun = sign == 0 ? 0 : sign == m_jumpSign ? m_jumpRun + 1 : 1;
    m_jumpSign = sign;
    const uint64_t measurements = stream.playbackMeasurements();
    const uint64_t starts = stream.playbackStarts();
    if (lateNow <= jump || !m_aligned) {
        m_lateSince = sampleTime;
        m_lateMeasurements = measurements;
        m_lateStarts = starts;
    }
    // Late with no sign of running dry (the stream played again since it was last in line) is
    // believed only after it has held for a while, through readings taken since.
    const bool lateConfirmed = starts != m_lateStarts
        || (double(sampleTime - m_lateSince) / rate >= kAlignUnconfirmedLateSeconds
            && measurements - m_lateMeasurements >= kAlignUnconfirmedLateMeasurements);
    double *first = m_offsets.data();
    uint32_t count = m_offsetCount;
    if (m_jumpRun >= kAlignJumpRun) {
        if (sign > 0 && !lateConfirmed) {
            // Keep the run's last measurements, and the run, until it is confirmed or ends.
            std::copy(m_offsets.begin() + (m_offsetCount - (kAlignJumpRun - 1)), m_offsets.begin() + m_offsetCount,
                      m_offsets.begin());
            m_offsetCount = kAlignJumpRun - 1;
            return;
        }
        first += m_offsetCount - kAlignJumpRun;
        count = kAlignJumpRun;
    } else if (m_offsetCount < kAlignWindow) {
        return;
    }
    m_offsetCount = 0;
    m_jumpRun = 0;
    m_jumpSign = 0;
    double *middle = first + count / 2;
    std::nth_element(first, middle, first + count);
    const bool leads = owner->takeOutputAlignmentLead(this);
    if (!std::isfinite(reference)) {
        if (leads) {
            owner->setOutputAlignment(*middle);
            m_aligned = true;
        }
        return;
    }
    const double late = (*middle - reference) * rate; // frames
    if (m_aligned && late > jump && !lateConfirmed)
        return; // a window whose middle reads late, unconfirmed: measured again
    // Small differences are the measurement's noise. The lead's device clock sets the line-up; a
    // device whose clock drifts from it moves a few frames at a time, which goes unheard. At
    // start the whole way at once. An output that ran dry on a loaded machine (the server played
    // silence, and what follows sounds that much later) takes the line-up with it, so that the
    // others put in silence too rather than any of them leaving out audio.
    const double tolerance = 0.0001 * rate;
    constexpr int32_t kLargestStep = 4;
    int32_t shift = 0;
    if (!m_aligned || late < -jump)
        shift = int32_t(-std::lround(late));
    else if (leads || late > jump)
        owner->setOutputAlignment(*middle); // a lead's drift, or an output that ran dry: the others follow
    else if (std::fabs(late) > tolerance)
        shift = std::clamp(int32_t(-std::lround(late)), -kLargestStep, kLargestStep);
    m_aligned = true;
    if (shift) {
        stream.shiftPlayback(shift);
        m_settleCycles = 2;
    }
}
