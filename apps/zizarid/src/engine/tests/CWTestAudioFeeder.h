#pragma once
/// Stands where the speaker audio processor will stand, for tests and benchmarks: it plays a
/// 16-bit stereo signal at 44100 Hz (after a lead-in of silence, with silence after it), turns
/// each buffer into packets once and hands the same packet list, timestamp and sequence number to
/// every remote speaker that joined, then to the shared control connection (resends, syncs).
///
/// It paces itself like a capture device (one buffer per buffer's duration) or, for benchmarks,
/// runs as fast as it can. The signal advances only while at least one speaker has joined, as
/// the processor packetizes only then.

#include "engine/CWAudioRTPPacketizer.h"
#include "engine/CWSpeakerAudioProcessorProtocol.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CWTestAudioFeeder final : public CWSpeakerAudioFanOut
{
public:
    struct Options
    {
        /// Interleaved stereo samples, played once.
        std::vector<int16_t> signal;
        /// Seconds of silence before the signal.
        double leadInSeconds = 2.0;
        /// Frames per buffer, as a capture device delivers them.
        int framesPerBuffer = 1024;
        /// Wait a buffer's duration between buffers (false: as fast as possible).
        bool realTime = true;
        /// Hand the packets to the shared control connection too.
        bool feedControlConnection = true;
    };

    explicit CWTestAudioFeeder(Options options);
    ~CWTestAudioFeeder() override;

    bool isValid() const { return m_packetizer != nullptr; }

    /// Runs the feeding thread until `stop`.
    void start();
    void stop();
    /// Feeds one buffer on the caller's thread (benchmarks, with the thread not started).
    void feedOneBuffer();

    void addSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker) override;
    void removeSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker) override;
    QString rsaAESKey() const override;
    QString aesIV() const override;

    /// Speakers that receive the buffers now.
    int speakerCount() const;
    /// Frames packetized so far (lead-in included).
    uint64_t framesFed() const { return m_framesFed.load(); }
    /// The 16-bit samples of the whole stream from the first packet on: lead-in, signal, silence.
    /// What a receiver plays must match a stretch of it.
    std::vector<int16_t> expectedStream(uint64_t frames) const;

private:
    void run();
    void applyPendingChanges();

    Options m_options;
    std::unique_ptr<CWAudioRTPPacketizer> m_packetizer;
    CWAudioRTPPacketizer::PacketList m_packets;
    std::vector<float> m_buffer;
    uint64_t m_position = 0;
    std::atomic<uint64_t> m_framesFed{0};

    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<CWSpeakerAudioProcessorProtocol>> m_pendingAdds;
    std::vector<std::shared_ptr<CWSpeakerAudioProcessorProtocol>> m_pendingRemoves;
    // Touched by the feeding thread only (or the caller of feedOneBuffer).
    std::vector<std::shared_ptr<CWSpeakerAudioProcessorProtocol>> m_speakers;
    std::atomic<int> m_speakerCount{0};

    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};
