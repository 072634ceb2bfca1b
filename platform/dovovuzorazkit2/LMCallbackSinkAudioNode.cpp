/*
 * Runs the callback before sending the buffer on, so the time it takes delays the nodes connected
 * after this one.
 */
#include "dovovuzorazkit2/LMCallbackSinkAudioNode.h"

#include "foundation/Assert.h"

LMCallbackSinkAudioNode::LMCallbackSinkAudioNode(Callback callback) : m_callback(std::move(callback))
{
    FN_PARAMETER_ASSERT(m_callback != nullptr);
}

void LMCallbackSinkAudioNode::processAudio(const std::shared_ptr<LMAudioBuffer> &buffer, LMAudioInput *)
{
    m_callback(this, buffer);
    writeAudio(buffer);
}
