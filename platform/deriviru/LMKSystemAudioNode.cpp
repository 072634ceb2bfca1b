/*
 * Records the monitor of a capture sink and passes it to the graph cycle by cycle. Starting
 * acquires the sink, opens a stream on its monitor, lets the sink run and offers the stream as a
 * clock source; stopping takes these down again, and rendering in between reads through
 * m_renderStream.
 */
#include "deriviru/LMKSystemAudioNode.h"

#include "deriviru/LMKSystemCaptureSink.h"
#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMKPulseAudioBackend.h"
#include "dovovuzorazkit2/LMKPulseStreams.h"
#include "dovovuzorazkit2/LMKStreamNodeSupport.h"
#include "dovovuzorazkit2/LMKitError.h"

#include <cstring>

LMKSystemAudioNode::LMKSystemAudioNode() = default;

LMKSystemAudioNode::~LMKSystemAudioNode() = default;

QString LMKSystemAudioNode::captureSinkName() const
{
    return m_sink ? m_sink->sinkName() : QString();
}

uint64_t LMKSystemAudioNode::captureDeliveries() const
{
    return m_stream ? m_stream->deliveries() : 0;
}

void LMKSystemAudioNode::willStart()
{
    Error error;
    m_sink = LMKSystemCaptureSink::acquire(renderRate(), &error);
    if (!m_sink) {
        stopWithError(error);
        return;
    }
    LMAudioGraph *graph = this->graph();
    const auto callbacks = LMKStreamCallbacksForNode(
        *this, LMKStopNodeWith(LMKitError(LMKitErrorStreamFailed, QStringLiteral("System audio capture stopped."))));
    LMKPulseStreamOptions options;
    options.device = m_sink->monitorName();
    options.rate = renderRate();
    options.channels = 2;
    options.framesPerCycle = framesPerCycle();
    options.name = QStringLiteral("System audio capture");
    options.latencyMs = LMKPulseCaptureFragmentMs;
    m_stream = LMKPulseInputStream::open(options, callbacks, &error);
    if (!m_stream) {
        // A failed start gives the sink back, so that sink and stream are held together or not at
        // all.
        m_sink.reset();
        stopWithError(error);
        return;
    }
    // The recording asked the sink for its latency as it connected (the server takes requests
    // in order): the sink may run now.
    m_sink->startRendering();
    // The mark belongs to one stream and restarts with it, while m_discarded carries its total
    // across restarts.
    m_streamDiscardsSeen = 0;
    m_renderStream = m_stream.get();
    if (graph)
        graph->registerClockSource(m_stream.get(), LMAudioClockPriorityCapture);
}

void LMKSystemAudioNode::didStop()
{
    // The graph holds a plain pointer to the stream, so it must let go before the stream is
    // destroyed.
    if (m_stream)
        if (LMAudioGraph *graph = this->graph())
            graph->unregisterClockSource(m_stream.get());
    m_renderStream = nullptr;
    // Picks up what was discarded since the last render, which would be lost with the stream.
    if (m_stream)
        m_discarded.take(m_stream->discardedFrames(), m_streamDiscardsSeen);
    m_stream.reset();
    m_sink.reset();
}

void LMKSystemAudioNode::renderAudio(int64_t sampleTime, uint32_t frames)
{
    auto buffer = outputBuffer(2, frames, sampleTime);
    uint32_t got = 0;
    if (LMKPulseInputStream *stream = m_renderStream) {
        got = stream->read(buffer->deinterleavedFrames(), 2, frames);
        m_discarded.take(stream->discardedFrames(), m_streamDiscardsSeen);
    }
    // If 480 of 512 frames were read, the last 32 in each channel become silence; without a stream
    // the whole buffer does.
    if (got < frames)
        for (uint32_t c = 0; c < 2; ++c)
            std::memset(buffer->channel(c) + got, 0, (frames - got) * sizeof(float));
    writeAudio(buffer);
}
