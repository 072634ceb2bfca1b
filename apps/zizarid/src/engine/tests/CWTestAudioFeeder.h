#pragma once
/// A capture source for tests and benchmarks, in front of a speaker audio processor of its own:
/// it plays a 16-bit stereo signal at 44100 Hz (after a lead-in of silence, with silence after
/// it) as audio buffers into the processor, which packetizes each buffer once for every remote
/// speaker that joined and feeds the shared control connection (resends, syncs). Speakers join
/// and leave the processor through the feeder, which stands as the shared fan-out.
///
/// It paces itself like a capture device (one buffer per buffer's duration) or, for benchmarks,
/// runs as fast as it can. The signal advances only while at least one speaker has joined, as
/// the processor packetizes only then.

#include "dovovuzorazkit2/LMAudioBufferPool.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWSpeakerAudioProcessorProtocol.h"
#include "speakers/CWSpeakerAudioProcessor.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
        /// Hand the packets to the shared control connection (false: to a private one).
        bool feedControlConnection = true;
        /// Sample rate of the buffers: the processor resamples what is not 44100 Hz.
        double rate = 44100.0;
        /// The key the audio key is wrapped with for the receivers (a test receiver's own pair).
        CWAudioKeyConfiguration keys;
        /// The first packet's RTP timestamp (none: the packetizer's own first one).
        std::optional<uint32_t> firstTimestamp;
    };

    explicit CWTestAudioFeeder(Options options);
    ~CWTestAudioFeeder() override;

    bool isValid() const { return m_processor->isValid(); }
    CWSpeakerAudioProcessor &processor() { return *m_processor; }

    /// Runs the feeding thread until `stop`.
    void start();
    void stop();
    /// Feeds one buffer from the caller's thread and waits until the processor has handed it out
    /// (benchmarks, with the thread not started).
    void feedOneBuffer();

    void addSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker) override;
    void removeSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker) override;
    QString rsaAESKey() const override;
    QString aesIV() const override;
    QByteArray receiverKeyFingerprint() const override;

    /// Speakers that receive the buffers now.
    int speakerCount() const;
    /// Frames handed to the processor so far (lead-in included).
    uint64_t framesFed() const { return m_framesFed.load(); }
    /// When the stream's frame `position` (lead-in included) was captured, as the buffers are
    /// stamped in real time (au_now clock), once the speakers now joined are fed.
    double captureTime(uint64_t position) const;
    /// The 16-bit samples of the whole stream from the first packet on: lead-in, signal, silence.
    /// What a receiver plays must match a stretch of it.
    std::vector<int16_t> expectedStream(uint64_t frames) const;

private:
    void run();
    /// Hands the next buffer to the processor, stamped as captured at `captureHostTime`; false
    /// when no speaker has joined.
    bool feedBuffer(uint64_t captureHostTime);

    Options m_options;
    std::unique_ptr<CWRTSPControlConnection> m_privateControl;
    std::unique_ptr<CWSpeakerAudioProcessor> m_processor;
    LMAudioBufferPool m_buffers;
    uint64_t m_position = 0;
    std::atomic<uint64_t> m_framesFed{0};
    // Where the capture clock started (host time) and the stream position it started at.
    std::atomic<uint64_t> m_originHostTime{0};
    std::atomic<uint64_t> m_originPosition{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

/// Audio for tests that only need a speaker to play: a feeder of silence (a minute and more), the
/// shared fan-out for as long as the object lives. Switch the speakers off before it goes.
class CWTestSilenceSource
{
public:
    CWTestSilenceSource();
    ~CWTestSilenceSource();
    CWTestSilenceSource(const CWTestSilenceSource &) = delete;
    CWTestSilenceSource &operator=(const CWTestSilenceSource &) = delete;
    bool isValid() const { return m_feeder->isValid(); }

private:
    std::shared_ptr<CWTestAudioFeeder> m_feeder;
};
