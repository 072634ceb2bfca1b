#pragma once
/// Captures an input device (the default input when none is set) into the graph: a source node
/// that writes one stereo buffer per cycle, silence while the device has not delivered yet. When
/// its device goes away (or cannot be opened) the node stops with an LMKitErrorDomain error.
/// Without an output device pacing the graph, the capture paces it.

#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMKAudioDeviceNode.h"

#include <memory>

class LMKAudioDeviceInputNode : public LMKAudioDeviceNode
{
public:
    LMKAudioDeviceInputNode() : LMKAudioDeviceNode(true) {}
    ~LMKAudioDeviceInputNode() override;

    void willStart() override;
    void didStop() override;

protected:
    bool isAudioSource() const override { return true; }
    void renderAudio(int64_t sampleTime, uint32_t frames) override;

private:
    static constexpr uint32_t kChannels = 2;

    std::unique_ptr<LMKAudioInputStream> m_stream;
    LMKAudioInputStream *m_renderStream = nullptr; // render thread
};
