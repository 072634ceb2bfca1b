/*
 * Counts the frames since the last loud sample, across buffers, and raises an event once they fill
 * the limit. processAudio keeps the count and the fired flag; handleRenderEvent turns the event
 * into a notification posted from the main queue. prepareForRendering clears both, so earlier
 * silence does not count.
 */
#include "dovovuzorazkit2/LMSilenceDetectorNode.h"

#include "foundation/DispatchQueue.h"
#include "foundation/NotificationCenter.h"

#include <cmath>

namespace {
enum { EventReachedLimit = 1 };
}

LMSilenceDetectorNode::LMSilenceDetectorNode(double silenceLimit)
    : m_limit(std::isfinite(silenceLimit) && silenceLimit > 0 ? silenceLimit : 0)
{}

void LMSilenceDetectorNode::prepareForRendering(double rate, uint32_t framesPerCycle)
{
    LMInOutAudioNode::prepareForRendering(rate, framesPerCycle);
    m_silentFrames = 0;
    m_fired = false;
}

void LMSilenceDetectorNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    const uint32_t frames = buffer->frames();
    // Find the last loud frame: the silent stretch starts after it.
    int64_t lastLoud = -1;
    // Each channel is searched backwards, and only down to the latest loud frame found so far.
    // With 512 frames and a last loud one at 300 in channel 0, channel 1 is searched from 511 to
    // 301; if quiet there, 211 silent frames remain.
    for (uint32_t c = 0; c < buffer->channels(); ++c) {
        const float *in = buffer->channel(c);
        for (int64_t i = int64_t(frames) - 1; i > lastLoud; --i) {
            if (std::fabs(in[i]) > kThreshold) {
                lastLoud = i;
                break;
            }
        }
    }
    if (lastLoud >= 0) {
        m_silentFrames = uint64_t(int64_t(frames) - 1 - lastLoud);
        m_fired = false;
    } else {
        m_silentFrames += frames;
    }
    const double rate = buffer->rate() > 0 ? buffer->rate() : renderRate();
    // A limit of 2 s at 48000 Hz is 96000 frames, reached in the 188th silent buffer of 512.
    if (!m_fired && rate > 0 && double(m_silentFrames) >= m_limit * rate) {
        m_fired = true;
        raiseEvent(EventReachedLimit);
    }
    writeAudio(buffer);
}

void LMSilenceDetectorNode::handleRenderEvent(int event)
{
    if (event != EventReachedLimit)
        return;
    // Held weakly, so a queued notification does not keep the node alive and is dropped if the
    // node goes first.
    std::weak_ptr<LMInOutAudioNode> weak = weak_from_this();
    DispatchQueue::main().async([weak] {
        if (auto node = weak.lock())
            NotificationCenter::defaultCenter().postNotification(LMSilenceDetectorNodeDidReachLimitNotification,
                                                                 node.get());
    });
}
