#pragma once
// What the speaker audio processor's tests share: a speaker that records what the processor hands
// it, and audio buffers filled from a formula.

#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "engine/CWSpeakerAudioProcessorProtocol.h"

#include <QtEndian>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace speakeraudiotest {

/// What one remote speaker was handed for one buffer.
struct Batch
{
    const void *list = nullptr;
    size_t packets = 0;
    uint32_t timestamp = 0;
    uint16_t sequenceNumber = 0;
};

class RecordingAudioSpeaker : public CWSpeakerAudioProcessorProtocol
{
public:
    explicit RecordingAudioSpeaker(bool remote) : m_remote(remote) {}

    bool isRemoteSpeaker() const override { return m_remote; }
    void processAudio(const float *samples, uint32_t frames) override
    {
        if (onAudio)
            onAudio(frames);
        std::lock_guard lock(mutex);
        this->samples.insert(this->samples.end(), samples, samples + size_t(frames) * 2);
    }
    void processPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t timestamp,
                           uint16_t sequenceNumber) override
    {
        std::lock_guard lock(mutex);
        batches.push_back({&packets, packets.size(), timestamp, sequenceNumber});
        for (const CWRTPPacketRef &packet : packets) {
            const auto l16 = packet->dataForPersonalityFormat(3);
            for (size_t at = CWRTPHeaderSize; at + 1 < l16.size(); at += 2)
                pcm.push_back(qFromBigEndian<int16_t>(l16.data() + at));
        }
    }

    /// Called on the processor's thread before the samples are kept.
    std::function<void(uint32_t frames)> onAudio;
    std::mutex mutex;
    std::vector<float> samples;   // local: interleaved stereo
    std::vector<Batch> batches;   // remote
    std::vector<int16_t> pcm;     // remote: the packets' L16 samples, interleaved stereo

private:
    const bool m_remote;
};

/// A buffer of `frames` frames whose channels hold `value(channel, frame)`.
template<typename Value>
std::shared_ptr<LMAudioBuffer> makeBuffer(uint32_t channels, uint32_t frames, double rate, Value value)
{
    auto buffer = std::make_shared<LMAudioBuffer>(channels, std::max<uint32_t>(frames, 1), rate);
    buffer->reset(channels, frames, rate);
    for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < frames; ++i)
            buffer->channel(c)[i] = value(c, i);
    return buffer;
}

} // namespace speakeraudiotest
