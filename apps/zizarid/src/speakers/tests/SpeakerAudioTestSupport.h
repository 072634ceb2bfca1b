#pragma once
// What the speaker audio processor's tests share: a speaker that records what the processor hands
// it, and audio buffers filled from a formula.

#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWSpeakerAudioProcessorProtocol.h"

#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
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

/// A network speaker of the processor that holds its thread up once, for `stall`, on the buffer
/// whose sync is due `stallAfterSeconds` into the stream: that sync then leaves late. It replays
/// the control connection's rule (a sync whenever the stream moved on more than a second) from
/// the first packetized buffer of `framesPerBuffer` frames, whose timestamps are known.
class StallingSpeaker : public CWSpeakerAudioProcessorProtocol
{
public:
    StallingSpeaker(uint32_t framesPerBuffer, double stallAfterSeconds, std::chrono::milliseconds stall)
        : m_stall(stall)
    {
        const auto timestampAfter = [&](uint64_t buffers) {
            const uint64_t packets = buffers * framesPerBuffer / RTPFramesPerPacket;
            return uint32_t(CWAudioRTPPacketizerInitialTimestamp + packets * RTPFramesPerPacket);
        };
        uint32_t lastSync = timestampAfter(1);
        for (uint64_t buffer = 2;; ++buffer) {
            const uint32_t timestamp = timestampAfter(buffer);
            if (timestamp - lastSync <= CWRTSPControlConnection::kSampleRate)
                continue;
            lastSync = timestamp;
            if (timestamp - CWAudioRTPPacketizerInitialTimestamp >= uint32_t(stallAfterSeconds * 44100.0)) {
                m_stallTimestamp = timestamp;
                break;
            }
        }
    }

    bool isRemoteSpeaker() const override { return true; }
    void processAudio(const float *, uint32_t) override {}
    void processPacketList(const CWAudioRTPPacketizer::PacketList &, uint32_t timestamp, uint16_t) override
    {
        if (timestamp == m_stallTimestamp && !stalled.exchange(true))
            std::this_thread::sleep_for(m_stall);
    }

    std::atomic<bool> stalled{false};

private:
    const std::chrono::milliseconds m_stall;
    uint32_t m_stallTimestamp = 0;
};

} // namespace speakeraudiotest
