#pragma once
/// The one shared fan-out of captured audio to the speakers that take it from the application
/// rather than from the audio graph. The source hands it every captured buffer; on its own
/// real-time thread it makes the buffer interleaved stereo at 44100 Hz, gives the samples to every
/// registered local speaker and packetizes them once for all registered AirPlay speakers, which
/// all get the same packet list, timestamp and sequence number; the shared control connection
/// then keeps the list for resends and sends the syncs.
///
/// Each packetized RTP time is paired with the host time at which that audio was captured (the
/// time stamped on the buffer when it was handed over), so the syncs describe the audio's own
/// timeline: a late processor thread delays the packets but never moves the receivers' clock.
///
/// The processor's thread never waits on a speaker's queue or on a lock an ordinary thread holds
/// for long: callers only enqueue, into a fixed ring, and the temporary blocks come from the
/// real-time allocator's reserve. A buffer that finds the ring full or the reserve exhausted is
/// dropped and counted. The resampler for an input rate is made ready on another thread (48 kHz
/// at once); audio at a rate whose resampler is still being made passes on as silence.
///
/// The resampler's delay is counted in the timeline, so a click captured at any input rate plays
/// when one captured at 44.1 kHz does. Each buffer makes one packet list, however long it is.

#include "engine/CWAudioRTPPacketizer.h"
#include "engine/CWSpeakerAudioProcessorProtocol.h"

#include <atomic>
#include <cstdint>
#include <memory>

class LMAudioBuffer;
class CWRTSPControlConnection;

class CWSpeakerAudioProcessor final : public CWSpeakerAudioFanOut
{
public:
    /// The rate every speaker receives.
    static constexpr double kOutputRate = 44100.0;
    /// Buffers and set changes that can wait on the queue at once.
    static constexpr uint32_t kQueueCapacity = 256;

    struct Statistics
    {
        uint64_t buffersProcessed = 0;      ///< buffers handed to at least one speaker
        uint64_t buffersWithoutSpeakers = 0; ///< dropped: no speaker registered
        uint64_t buffersWithoutFrames = 0;   ///< dropped: no frames
        uint64_t buffersDroppedNoMemory = 0; ///< dropped: the real-time reserve had no block
        uint64_t buffersDroppedQueueFull = 0; ///< dropped: the queue was full (thread stalled)
        uint64_t framesPacketized = 0;       ///< frames at 44100 Hz given to the packetizer
        uint64_t framesSilencedForNewRate = 0; ///< frames at 44100 Hz passed on as silence while
                                               ///< the resampler for a new input rate was made
    };

    /// The one instance of the process, made on first use and never freed; it installs itself as
    /// the shared fan-out the speakers join.
    static std::shared_ptr<CWSpeakerAudioProcessor> sharedAudioProcessor();

    /// A private processor (tests and benchmarks) feeding `controlConnection` (none: the shared
    /// one), whose packetizer wraps its audio key as `keys` says (a receiver holding another key
    /// pair than the well-known one); the shared instance is the one the application uses. Check
    /// `isValid`.
    explicit CWSpeakerAudioProcessor(CWRTSPControlConnection *controlConnection = nullptr,
                                     const CWAudioKeyConfiguration &keys = {});
    ~CWSpeakerAudioProcessor() override;
    CWSpeakerAudioProcessor(const CWSpeakerAudioProcessor &) = delete;
    CWSpeakerAudioProcessor &operator=(const CWSpeakerAudioProcessor &) = delete;

    /// Whether the packetizer and the resampler could be made.
    bool isValid() const;

    /// Queues the buffer, captured now, for processing; it is held until then. Any thread (the
    /// graph's render thread): never blocks, never allocates.
    void processAudioBuffer(const std::shared_ptr<LMAudioBuffer> &buffer);
    /// The same, with the host time (`au_abstime`) at which the buffer's last frame was captured.
    void processAudioBuffer(const std::shared_ptr<LMAudioBuffer> &buffer, uint64_t captureHostTime);

    /// The speaker joins the local set (samples) or the remote set (packet lists) by its answer
    /// to `isRemoteSpeaker`, from the next buffer on. Any thread; does not wait.
    void addSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker) override;
    /// The speaker leaves its set once the buffer being handed out is done. Any thread.
    void removeSpeaker(const std::shared_ptr<CWSpeakerAudioProcessorProtocol> &speaker) override;
    QString rsaAESKey() const override;
    QString aesIV() const override;
    QByteArray receiverKeyFingerprint() const override;

    /// Tests: the packets start from this timestamp and sequence number. Before the first buffer.
    void setNextPacketNumbers(uint32_t timestamp, uint16_t sequenceNumber);

    /// Waits until everything queued before this call has been processed. Not on the processor's
    /// own thread.
    void waitUntilProcessed();

    Statistics statistics() const;
    /// Speakers in each set, as the processor's thread last changed them.
    int localSpeakerCount() const;
    int remoteSpeakerCount() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
