#pragma once
/// Gives its target every buffer that reaches it, on the render thread, and passes it on.

#include "dovovuzorazkit2/LMInOutAudioNode.h"

class LMCallbackSinkAudioNode : public LMInOutAudioNode
{
public:
    /// Called on the render thread with each buffer; must neither block nor allocate for long.
    using Callback = std::function<void(LMCallbackSinkAudioNode *node, const std::shared_ptr<LMAudioBuffer> &buffer)>;

    explicit LMCallbackSinkAudioNode(Callback callback);

    void processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *input) override;

private:
    const Callback m_callback;
};
