#pragma once
/// Captures everything the system plays (LMKSystemCaptureSink) into the graph: a source node that
/// writes one stereo buffer per cycle. What the graph plays on an output device is not captured.
/// When the capture cannot start, or its sink goes away, the node stops with an LMKitErrorDomain
/// error.

#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "dovovuzorazkit2/LMKStreamNodeSupport.h"

#include <memory>

class LMKSystemCaptureSink;
class LMKPulseInputStream;

class LMKSystemAudioNode : public LMInOutAudioNode
{
public:
    LMKSystemAudioNode();
    ~LMKSystemAudioNode() override;

    void willStart() override;
    void didStop() override;
    /// The rate the network speakers take, so that nothing is resampled on the way.
    double preferredRate() const override { return 44100.0; }

    /// The sink being recorded while started (empty otherwise).
    QString captureSinkName() const;
    /// Frames of the system's audio thrown away since the node was made (left unread too long,
    /// as when the machine is too busy to render). Any thread.
    uint64_t discardedFrames() const { return m_discarded.total(); }
    /// How many times the sound server has handed captured audio over since the node started
    /// (0 while stopped). Not during start or stop.
    uint64_t captureDeliveries() const;

protected:
    bool isAudioSource() const override { return true; }
    void renderAudio(int64_t sampleTime, uint32_t frames) override;

private:
    std::shared_ptr<LMKSystemCaptureSink> m_sink;
    std::unique_ptr<LMKPulseInputStream> m_stream;
    LMKPulseInputStream *m_renderStream = nullptr; // render thread
    uint64_t m_streamDiscardsSeen = 0;             // of m_stream, by whoever holds it
    LMKDiscardedFramesCounter m_discarded;
};
