#pragma once
/// Watches its input for silence (every sample within -80 dBFS) and posts
/// LMSilenceDetectorNodeDidReachLimitNotification on the main thread once the input has been
/// silent for the limit without a break. It fires once per silent stretch: sound re-arms it.
/// Buffers pass on unchanged.

#include "dovovuzorazkit2/LMInOutAudioNode.h"

#include <QString>

#include <atomic>

inline const QString LMSilenceDetectorNodeDidReachLimitNotification =
    QStringLiteral("LMSilenceDetectorNodeDidReachLimitNotification");

class LMSilenceDetectorNode : public LMInOutAudioNode
{
public:
    static constexpr float kThreshold = 1.0e-4f;

    /// `silenceLimit` in seconds.
    explicit LMSilenceDetectorNode(double silenceLimit);

    double silenceLimit() const { return m_limit; }

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

protected:
    void prepareForRendering(double rate, uint32_t framesPerCycle) override;
    void handleRenderEvent(int event) override;

private:
    const double m_limit;
    // Render thread.
    uint64_t m_silentFrames = 0;
    bool m_fired = false;
};
