#pragma once
/// A session's audio connection: takes the sender's RTP audio packets (and the retransmitted ones
/// the control connection passes over), counts them and reports gaps, decrypts and decodes each
/// and hands it to the packet player. Its reading thread runs at real-time priority and neither
/// allocates (after the first packets) nor blocks on a lock.

#include "dezovurodarazar/SVSAudioDecoder.h"
#include "dezovurodarazar/SVSRTPAudioKey.h"
#include "dezovurodarazar/SVSRTPAudioPacketConsumer.h"
#include "dezovurodarazar/SVSRTPConnection.h"
#include "dezovurodarazar/SVSRTPSequenceTracker.h"
#include "dezovurodarazar/SVSRTPSyncFilter.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

class SVSRTPAudioConnection final : public SVSRTPConnection
{
public:
    static constexpr int kPreferredPort = 6000;
    /// RTP timestamps (frames) per second.
    static constexpr double kTimestampsPerSec = 44100.0;
    /// Retransmitted packets waiting for the audio thread, and the largest one taken.
    static constexpr size_t kResentSlots = 32;
    static constexpr size_t kResentSlotLength = 4096;
    /// Packets from the sender's host held until a sync says where the stream lies (a second of
    /// audio: the first sync may be lost too).
    static constexpr size_t kHeldSlots = 128;
    /// How far (packets) behind and ahead of the newest one a packet from another socket may be
    /// numbered and still prove itself by number and timestamp.
    static constexpr int kProofPacketsBehind = 512;
    static constexpr int kProofPacketsAhead = 128;
    /// Where the first packets may lie against the first sync's timestamp (frames): from a
    /// second before it to the longest latency a sender asks for and a second more.
    static constexpr int64_t kFirstPacketBeforeSync = 44100;
    static constexpr int64_t kFirstPacketAfterSync = 5 * 44100;

    /// Null when no socket or decoder can be made. `consumer` (may be null: packets are decoded
    /// and dropped) gets every decoded packet.
    static std::unique_ptr<SVSRTPAudioConnection> connectionWithOwner(SVSRTPConnectionOwner *owner,
                                                                      std::shared_ptr<SVSRTPAudioPacketConsumer> consumer,
                                                                      int preferredPort = kPreferredPort);
    ~SVSRTPAudioConnection() override;

    /// Stops the player, then the reading thread.
    void stop() override;

    /// From the timing connection (seconds, the sender's clock minus ours).
    void setClockDelta(double clockDelta);
    /// From a sync: the sender plays `timestamp` at `time` on its clock (one stray sync is left out:
    /// `SVSRTPSyncFilter`). Playback may start.
    void setNowPlayingTimestamp(int64_t timestamp, double time);

    /// ANNOUNCE: the unwrapped key and its IV. Audio is decrypted only once both are there.
    void setAESKey(const QByteArray &key);
    void setAESIV(const QByteArray &iv);

    /// From the control thread: a retransmitted audio packet (RTP header and payload). Copied and
    /// handled on the audio thread like any other packet; dropped when too long or when the
    /// queue is full. One that did not come from the sender's control socket is taken only when
    /// its number and timestamp fit the stream.
    void handleResentPacket(std::span<const uint8_t> packet, bool fromSenderSocket = true);

    // The player's settings, passed on.
    float monitorVolume() const;
    void setMonitorVolume(float volume);
    float playbackVolume() const;
    void setPlaybackVolume(float volume);
    void setPlaybackDevice(uint32_t deviceID);
    void audioSessionInterrupted();
    bool audioSessionResumed();
    void flush();

    uint64_t packetsReceived() const { return mPacketsReceived.load(std::memory_order_relaxed); }
    uint64_t packetsLost() const { return mPacketsLost.load(std::memory_order_relaxed); }

protected:
    bool acceptsPayloadType(uint8_t payloadType) const override;
    void handlePacket(std::span<const uint8_t> data, uint8_t payloadType) override;
    QString className() const override { return QStringLiteral("SVSRTPAudioConnection"); }
    bool provesStream(std::span<const uint8_t> data, const sockaddr_storage &source) override;
    int wakeDescriptor() const override { return mWakeDescriptor; }
    void handleWake() override;
    /// A packet every 8 ms: woken every 20 ms, the thread takes two or three at once. Gaps are
    /// asked for that much later, well inside the player's latency.
    int gatherMilliseconds() const override { return 20; }

private:
    SVSRTPAudioConnection(SVSRTPConnectionOwner *owner, std::shared_ptr<SVSRTPAudioPacketConsumer> consumer, int preferredPort);
    void _updateDeltas();
    /// Whether a packet's number and timestamp follow from the newest packet taken (the sender's
    /// packets each hold one packet's frames), in the stream's payload type.
    bool _fitsStream(std::span<const uint8_t> data) const;
    /// The held packets, judged again now that a sync came.
    void _judgeHeldPackets();
    void _wake();
    /// The key to decrypt with now: made again on the audio thread when the session set a new
    /// one (the lock is only tried; until it is free the previous key serves).
    const SVSRTPAudioKey *_currentKey();

    std::shared_ptr<SVSRTPAudioPacketConsumer> mPlayer;
    std::unique_ptr<SVSAudioDecoder> mDecoder;
    std::atomic<double> mClockDelta{0.0};
    std::atomic<double> mTimestampDelta{0.0};
    // The syncs' timestamp deltas (the control connection's thread); a flush asks it to start over.
    SVSRTPSyncFilter mSyncFilter;
    std::atomic<bool> mSyncFilterReset{false};
    std::atomic<uint64_t> mPacketsReceived{0};
    std::atomic<uint64_t> mPacketsLost{0};

    // The newest sequence number taken, and that packet's timestamp and payload type.
    SVSRTPSequenceTracker mSequence;
    uint32_t mNewestTimestamp = 0;
    uint8_t mStreamPayloadType = 0;

    // The timestamp of the newest sync (32 bits), and a count of the syncs: the audio thread
    // judges held packets again when it moved.
    std::atomic<uint32_t> mSyncTimestamp{0};
    std::atomic<uint32_t> mSyncCount{0};
    uint32_t mJudgedSyncCount = 0;

    // Key and IV as the session gave them, and the key made from them on the audio thread.
    std::mutex mKeyLock;
    QByteArray mAESKey, mAESIV;
    std::atomic<uint32_t> mKeyGeneration{0};
    uint32_t mUsedKeyGeneration = 0;
    std::unique_ptr<SVSRTPAudioKey> mKey;

    // Decoded samples of one packet.
    std::array<float, RTPFramesPerPacket * 2> mSamples{};

    // Retransmitted packets from the control thread: one producer, one consumer.
    struct ResentSlot
    {
        size_t length = 0;
        bool fromSenderSocket = true;
        std::array<uint8_t, kResentSlotLength> bytes{};
    };
    std::unique_ptr<std::array<ResentSlot, kResentSlots>> mResent;
    // Packets from other sockets of the sender's host before any sync: the audio thread only.
    struct HeldSlot
    {
        size_t length = 0;
        sockaddr_storage source{};
        std::array<uint8_t, kResentSlotLength> bytes{};
    };
    std::unique_ptr<std::array<HeldSlot, kHeldSlots>> mHeld;
    size_t mHeldCount = 0;
    std::atomic<size_t> mResentHead{0}; // next to write (control thread)
    std::atomic<size_t> mResentTail{0}; // next to read (audio thread)
    int mWakeDescriptor = -1;
};
