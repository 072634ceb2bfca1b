#pragma once
/// Plays what reaches it on an output device (the default output when none is set, followed when
/// the default changes), at a gain
/// of 0..1 and with a mute, and passes it on unchanged. When its device goes away (or cannot be
/// opened) the node stops with an LMKitErrorDomain error. While it runs, the device's stream
/// paces the graph, so the graph renders exactly as fast as the device plays.

#include "dovovuzorazkit2/LMKAudioBackend.h"
#include "dovovuzorazkit2/LMKAudioDeviceNode.h"
#include "foundation/NotificationCenter.h"

#include <atomic>
#include <memory>

class LMKAudioDeviceOutputNode : public LMKAudioDeviceNode
{
public:
    LMKAudioDeviceOutputNode() : LMKAudioDeviceNode(false) {}
    ~LMKAudioDeviceOutputNode() override;

    void setMuted(bool muted) { m_muted.store(muted, std::memory_order_relaxed); }
    bool isMuted() const { return m_muted.load(std::memory_order_relaxed); }
    /// 0..1; a value that is not finite is ignored.
    void setGain(float gain);
    float gain() const { return m_gain.load(std::memory_order_relaxed); }

    void willStart() override;
    void didStop() override;
    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

protected:
    void prepareForRendering(double rate, uint32_t framesPerCycle) override;

private:
    static constexpr uint32_t kChannels = 2;

    std::atomic<float> m_gain{1.0f};
    std::atomic<bool> m_muted{false};
    std::unique_ptr<LMKAudioOutputStream> m_stream;
    NotificationObserver m_defaultObserver;

    // Render thread.
    LMKAudioOutputStream *m_renderStream = nullptr;
    float m_currentGain = -1.0f;
    std::unique_ptr<float[]> m_scratch;
    uint32_t m_scratchFrames = 0;
};
