#pragma once
/// Captures an input device (the default input when none is set) into the graph: a source node
/// that writes one stereo buffer per cycle, silence while the device has not delivered yet. When
/// its device goes away (or cannot be opened) the node stops with an LMKitErrorDomain error.
/// Without an output device pacing the graph, the capture paces it.

#include "dovovuzorazkit2/LMInOutAudioNode.h"
#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMKAudioDevice.h"

#include <memory>
#include <mutex>

class LMKAudioDeviceInputNode : public LMInOutAudioNode
{
public:
    LMKAudioDeviceInputNode();
    ~LMKAudioDeviceInputNode() override;

    /// nullptr captures the default input device. A different device restarts a running node.
    void setDevice(std::shared_ptr<LMKAudioDevice> device);
    std::shared_ptr<LMKAudioDevice> device() const;
    std::shared_ptr<LMKAudioDevice> currentDevice() const;

    void willStart() override;
    void didStop() override;
    /// The device's own rate, so that nothing is resampled on the way in.
    double preferredRate() const override;

protected:
    bool isAudioSource() const override { return true; }
    void renderAudio(int64_t sampleTime, uint32_t frames) override;

private:
    static constexpr uint32_t kChannels = 2;

    mutable std::mutex m_mutex;
    std::shared_ptr<LMKAudioDevice> m_device;
    std::shared_ptr<LMKAudioDevice> m_current;
    std::unique_ptr<LMKAudioInputStream> m_stream;
    LMKAudioInputStream *m_renderStream = nullptr; // render thread
};
