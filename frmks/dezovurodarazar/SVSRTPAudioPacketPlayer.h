#pragma once
/// Plays a session's decoded packets at the time the sender meant, `latency()` (0.25 s) behind the
/// sender's clock, on the chosen output, at a gain of the two volumes (the application's monitor
/// volume times the sender's playback volume), and hands every rendered buffer to the level
/// meters.
///
/// Packets wait in a buffer keyed by their time (ten seconds of audio); the render callback of the
/// output takes from it the frames due at the time the output says its next frame will sound,
/// silence where a packet is missing. Playback starts at the first sync after RECORD. The output's
/// clock and the sender's drift apart; the player follows the sender's timeline by reading the
/// packets a little faster or slower (resampling, never by leaving frames out or repeating them),
/// and jumps only when the timeline itself jumps (a new sync far from the old one).
///
/// Threads: `addPacket` on the audio connection's thread; the render callback on the output's
/// render thread, where it neither allocates nor takes a lock; everything else on any thread.

#include "dezovurodarazar/SVSAudioOutputOptions.h"
#include "dezovurodarazar/SVSMetersBlock.h"
#include "dezovurodarazar/SVSRTPAudioPacketConsumer.h"
#include "dezovurodarazar/SVSRTPSequenceTracker.h"
#include "dezovurodarazar/SVSRTPTimestampFixer.h"
#include "zirorez/RTPFramesPerPacket.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include <semaphore.h>
#include <vector>

class SVSRTPAudioPacketPlayer final : public SVSRTPAudioPacketConsumer,
                                      public std::enable_shared_from_this<SVSRTPAudioPacketPlayer>
{
public:
    /// RTP timestamps (frames) a second, and the rate of the output.
    static constexpr double kTimestampsPerSec = 44100.0;
    /// A null output's graph renders this many frames a cycle: nothing waits on it but the level
    /// meters, which a cycle of 46 ms still moves smoothly, and each wake-up of its real-time
    /// thread costs more than the frames it renders.
    static constexpr uint32_t kNullOutputFramesPerCycle = 2048;
    /// Seconds behind the sender's clock.
    static constexpr double latency() { return 0.25; }
    /// Packets the buffer holds for `packetFrameCount` frames a packet: ten seconds of audio.
    static constexpr uint32_t capacityForPacketFrameCount(uint32_t packetFrameCount)
    {
        return (10 * 44100 + packetFrameCount - 1) / packetFrameCount;
    }

    /// A player on `output`. `metersBlock` (may be empty) gets every rendered buffer on the render
    /// thread. The output opens at the first playback time delta and plays silence until the
    /// first sync starts playback.
    static std::shared_ptr<SVSRTPAudioPacketPlayer> playerWithOutput(const SVSAudioOutputOptions &output,
                                                                     SVSMetersBlock metersBlock = {},
                                                                     uint32_t packetFrameCount = RTPFramesPerPacket);
    ~SVSRTPAudioPacketPlayer() override;

    // ---- SVSRTPAudioPacketConsumer ----
    void addPacket(const SVSRTPAudioPacket &packet, std::span<const float> samples) override;
    void setPlaybackTimeDelta(double delta) override;
    void setCanStartPlaying() override;
    void stop() override;
    void flush() override;
    float monitorVolume() const override;
    void setMonitorVolume(float volume) override;
    float playbackVolume() const override;
    void setPlaybackVolume(float volume) override;
    /// An output device by the device centre's id (`LMKAudioDeviceDefaultOutputDeviceID`: the
    /// default output). The same device again changes nothing; another one moves a playing
    /// player there without stopping it. An id the centre does not know is ignored.
    void setPlaybackDevice(uint32_t deviceID) override;
    void audioSessionInterrupted() override;
    bool audioSessionResumed() override;

    /// Timed packets without a decoder (tests, the bench): `frames` interleaved stereo frames whose
    /// first one has the (64-bit) timestamp `timestamp`. The audio connection's thread. Packets keep
    /// 16-bit samples, as decoders make them: a sample between two steps is rounded to the nearer,
    /// one beyond full scale held at it, and a NaN is silence.
    void addFrames(uint64_t timestamp, std::span<const float> samples);

    // ---- Sequence numbers of the packets added ----
    bool isNewPacket(uint16_t sequenceNumber) const;
    SVSRTPSequenceRange missingRangeForNewPacket(uint16_t sequenceNumber) const;

    bool isPlaying() const { return mIsPlaying.load(std::memory_order_acquire); }
    /// Monitor volume x playback volume.
    float gain() const;

    /// The output in use; `setOutput` moves the player to another one (as `setPlaybackDevice`).
    SVSAudioOutputOptions output() const;
    void setOutput(const SVSAudioOutputOptions &output);
    /// Whether the output now tells when its frames sound: a device output once it has measured
    /// where its stream plays (the first stream on a sound server's idle sink can take two
    /// seconds). Until then nothing but silence plays.
    bool isOutputTimed() const { return mOutputTimed.load(std::memory_order_relaxed); }
    /// The buffer a device output asks the sound server for (milliseconds): a small one at first,
    /// which every sender's packets come early enough for; once the first packets show they come
    /// far enough ahead of their time, the output is opened again with more of its own (for as
    /// long as the player lives).
    uint32_t deviceBufferMs() const;
    /// New packets that came while a device output played and how many of them came later than the
    /// output had already rendered their frames (played as silence).
    uint64_t packetsMeasured() const;
    uint64_t latePackets() const;
    /// How many times an output was opened (a device switch opens the new one).
    uint64_t outputStarts() const { return mOutputStarts.load(std::memory_order_relaxed); }

    // ---- When audio plays ----
    /// When the first frame of audio (not silence) this player played sounds on the output, in
    /// seconds on the clock of `au_now`, as the output tells it; NaN before.
    double firstFrameTime() const { return mFirstFrameTime.load(std::memory_order_acquire); }
    /// When the syncs asked for that same frame to play (seconds, `au_now` clock); NaN before.
    double firstFrameRequestedTime() const { return mFirstFrameRequestedTime.load(std::memory_order_acquire); }
    /// The 64-bit RTP timestamp of that frame, and where it went in the output (frames since the
    /// player's first output started: the frame index in a WAV recording); -1 before.
    int64_t firstFrameTimestamp() const { return mFirstFrameTimestamp.load(std::memory_order_acquire); }
    int64_t firstFrameOutputFrame() const { return mFirstFrameOutputFrame.load(std::memory_order_acquire); }
    /// The playback time delta in use (seconds: the sender's timeline less the local clock), NaN
    /// before the first.
    double playbackTimeDelta() const { return mRender ? _timeAdjustment() + latency() : std::numeric_limits<double>::quiet_NaN(); }
    /// The last measured distance (seconds) between what plays and what the sender's timeline
    /// asks for at that moment: positive when the output is ahead. NaN while not playing.
    double timelineError() const { return mTimelineError.load(std::memory_order_relaxed); }
    /// Frames of output rendered since the output started.
    int64_t framesRendered() const { return mFramesRendered.load(std::memory_order_relaxed); }
    /// Frames of output read off the packets' own frames (resampled, to follow the timeline):
    /// every other frame is a packet's sample as it came, times the gain.
    int64_t framesResampled() const { return mFramesResampled.load(std::memory_order_relaxed); }
    /// The output frame (counted as `firstFrameOutputFrame` is) from which the player first read
    /// resampled; -1 while it has played every frame as it came.
    int64_t firstResampledOutputFrame() const { return mFirstResampledOutputFrame.load(std::memory_order_relaxed); }

    /// WaveFile output: what was played so far (interleaved stereo), from the output's start.
    std::vector<float> waveRecording() const;

    /// "<SVSRTPAudioPacketPlayer:0x… <fixer> hasLastSeqNum:N lastSeqNum:N>".
    QString description() const;

    struct Render;
    struct Output;

private:
    struct Private {};

public:
    SVSRTPAudioPacketPlayer(Private, const SVSAudioOutputOptions &output, SVSMetersBlock metersBlock,
                            uint32_t packetFrameCount);

private:
    void _setVolume(std::atomic<float> &stored, float volume);
    double _timeAdjustment() const;
    bool _startOutputLocked();
    void _fitOutputToPacketLeadLocked();
    uint32_t _deviceBufferMsLocked() const;
    void _stopOutputLocked();
    static QString _outputName(const SVSAudioOutputOptions &options);
    // Render thread.
    void _render(Output &output, int64_t sampleTime, uint32_t frames, float *const *channels);
    void _renderPiece(Output &output, int64_t sampleTime, uint32_t frames, float *mix);

    const uint32_t mPacketFrameCount;
    const SVSMetersBlock _metersBlock;

    // Audio connection's thread.
    SVSRTPSequenceTracker mSequence;
    SVSRTPTimestampFixer mTimestampFixer;

    mutable std::mutex mLock; // the output and the playing state (never the render thread)
    SVSAudioOutputOptions mOutputOptions;
    std::unique_ptr<Output> mOutput;
    std::unique_ptr<Render> mRender;
    std::atomic<bool> mIsPlaying{false};
    bool mInterruptionInProgress = false;
    uint32_t mDeviceBufferLimitMs = 0; // what the packets allow (a device output's buffer is the smaller)
    // Fits a device output to how far ahead the packets come, woken by the audio connection's
    // thread (a semaphore: posting it never waits).
    sem_t mFitWanted;
    std::atomic<bool> mFitterQuit{false};
    std::thread mFitter;

    std::atomic<float> _monitorVolume{1.0f};
    std::atomic<float> _playbackVolume{1.0f};

    std::atomic<bool> mOutputOpenedEarly{false};
    std::atomic<bool> mOutputTimed{false};
    std::atomic<uint64_t> mOutputStarts{0};
    std::atomic<double> mFirstFrameTime;
    std::atomic<double> mFirstFrameRequestedTime;
    std::atomic<int64_t> mFirstFrameTimestamp{-1};
    std::atomic<int64_t> mFirstFrameOutputFrame{-1};
    std::atomic<double> mTimelineError;
    std::atomic<int64_t> mFramesRendered{0};
    std::atomic<int64_t> mFramesResampled{0};
    std::atomic<int64_t> mFirstResampledOutputFrame{-1};

    // What a WAV file output played (made when the first one starts, written by the render thread).
    std::unique_ptr<float[]> mRecording;
    uint64_t mRecordingCapacity = 0;
    std::atomic<uint64_t> mRecorded{0};

    friend struct Render;
};
