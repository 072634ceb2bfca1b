/*
 * Brings audio captured from a device into the graph: starting opens a stream, each render cycle
 * reads from it into an output buffer, and stopping closes it. m_stream owns the stream, while
 * rendering goes through the raw m_renderStream. With no stream the node still writes a buffer of
 * silence each cycle.
 */
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"


#include <cstring>

LMKAudioDeviceInputNode::~LMKAudioDeviceInputNode() = default;

void LMKAudioDeviceInputNode::willStart()
{
    auto chosen = resolveDevice();
    if (!chosen)
        return;
    m_stream = openDeviceStream(*chosen, [this](LMKAudioBackend &backend, const QString &uid,
                                                LMKAudioStreamCallbacks callbacks, Error *error) {
        return backend.openInputStream(uid, renderRate(), kChannels, framesPerCycle(), std::move(callbacks), error);
    });
    if (!m_stream)
        return;
    // A new stream counts its discarded frames from zero, so the last seen count starts over too.
    m_streamDiscardsSeen = 0;
    m_renderStream = m_stream.get();
    adoptClock(m_stream->clockSource(), LMAudioClockPriorityCapture);
}

void LMKAudioDeviceInputNode::didStop()
{
    // The clock source belongs to the stream, so it is released, and the raw pointer cleared,
    // before the stream is destroyed.
    releaseClock();
    m_renderStream = nullptr;
    // Collects discards since the last render cycle while the stream can still be asked.
    if (m_stream)
        m_discarded.take(m_stream->discardedFrames(), m_streamDiscardsSeen);
    m_stream.reset();
    clearCurrentDevice();
}

void LMKAudioDeviceInputNode::renderAudio(int64_t sampleTime, uint32_t frames)
{
    auto buffer = outputBuffer(kChannels, frames, sampleTime);
    uint32_t got = 0;
    if (LMKAudioInputStream *stream = m_renderStream) {
        got = stream->read(buffer->deinterleavedFrames(), kChannels, frames);
        m_discarded.take(stream->discardedFrames(), m_streamDiscardsSeen);
    }
    // Silences what the read left unfilled: with 480 of 512 frames read, the last 32 of each
    // channel.
    for (uint32_t c = 0; c < kChannels; ++c)
        if (got < frames)
            std::memset(buffer->channel(c) + got, 0, (frames - got) * sizeof(float));
    writeAudio(buffer);
}
