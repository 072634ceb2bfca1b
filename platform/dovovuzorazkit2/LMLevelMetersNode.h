#pragma once
/// Meters the left and right levels of what passes through it (mono feeds both); readable from
/// any thread. Buffers pass on unchanged.

#include "dovovuzorazkit2/LMInOutAudioNode.h"

struct aumeter;

class LMLevelMetersNode : public LMInOutAudioNode
{
public:
    LMLevelMetersNode();
    ~LMLevelMetersNode() override;

    /// RMS levels 0..1.
    void getRMSLeft(float *left, float *right) const;
    void getRMSDecibelsLeft(float *left, float *right) const;
    /// Peak levels 0..1.
    void getPeakLeft(float *left, float *right) const;
    /// 1.0 for a channel that clipped lately, else 0.
    void getClipLeft(float *left, float *right) const;

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

private:
    aumeter *m_meter;
};
