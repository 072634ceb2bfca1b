#pragma once
/// Captures an input device (the default input when none is set) into the graph: a source node
/// that writes one stereo buffer per cycle, silence while the device has not delivered yet. When
/// its device goes away (or cannot be opened) the node stops with an LMKitErrorDomain error.
/// Without an output device pacing the graph, the capture paces it.

#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMKAudioDeviceNode.h"
#include "dovovuzorazkit2/LMKStreamNodeSupport.h"

#include <memory>

class LMKAudioDeviceInputNode : public LMKAudioDeviceNode
{
public:
    LMKAudioDeviceInputNode() : LMKAudioDeviceNode(true) {}
    ~LMKAudioDeviceInputNode() override;

    void willStart() override;
    void didStop() override;

    /// Frames of the device's audio thrown away since the node was made (left unread too long,
    /// as when the machine is too busy to render). Any thread.
    uint64_t discardedFrames() const { return m_discarded.total(); }

protected:
    bool isAudioSource() const override { return true; }
    void renderAudio(int64_t sampleTime, uint32_t frames) override;

private:
    static constexpr uint32_t kChannels = 2;

    std::unique_ptr<LMKAudioInputStream> m_stream;
    LMKAudioInputStream *m_renderStream = nullptr; // render thread
    uint64_t m_streamDiscardsSeen = 0;             // of m_stream, by whoever holds it
    LMKDiscardedFramesCounter m_discarded;
};
