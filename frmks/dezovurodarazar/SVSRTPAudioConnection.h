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
    /// Packets from sockets not (yet) taken as the sender's, held until what they send proves
    /// they are: three seconds of audio, as a sender may send a second or two before its first
    /// sync and another socket may speak meanwhile. An audio packet of 352 frames is at most
    /// some 1,430 bytes; a larger datagram is not held.
    static constexpr size_t kHeldSlots = 384;
    static constexpr size_t kHeldSlotLength = 2048;
    /// Which socket is the sender's is decided by what comes over time, never by one packet.
    /// The stream's first socket: the sender is asked at its control port for the newest packet
    /// of each socket that sends audio, at once and then every `kQuietSeconds` until it answers
    /// (and never more often than `kProbeInterval` in all); the socket whose copy it resends byte
    /// for byte (numbers, timestamp, payload) is the sender's, one whose copy differs never is.
    /// A sender that does not answer there (or resends on its audio socket, which proves
    /// nothing): once a sync from its control port says where the stream lies, the socket whose
    /// packets lie there and that has sent `kProofPackets` packets in a row (at most
    /// `kCandidateGap` numbers apart, timestamps one packet's frames a number; one up to
    /// `kBehindPackets` behind its newest, late or sent again, leaves the run as it is) over at
    /// least `kQuietSeconds` (a burst is not a stream) while every other such socket has been
    /// quiet as long. Later, another socket is
    /// taken only once it has sent `kProofPackets` packets in a row, the first where the stream
    /// had got to, while the sender's socket has sent nothing the stream could take for
    /// `kQuietSeconds`. Its packets meanwhile are held, and played once it is followed.
    static constexpr double kQuietSeconds = 0.25;
    static constexpr int kProofPackets = 8;
    static constexpr int kCandidateGap = 16;
    /// Sockets weighed at once; a new one takes the place of the one heard from least recently.
    static constexpr size_t kCandidates = 4;
    static constexpr double kProbeInterval = kQuietSeconds / kCandidates;
    /// A packet from the sender's socket is taken as the stream's newest only when it lies at most
    /// `kFarAheadPackets` (a second) further than the stream can have got since it last took one;
    /// further on it is a new place in the number space, taken like another socket's packets
    /// once the stream there proves itself. Late packets are taken up to `kBehindPackets` back.
    static constexpr int kFarAheadPackets = 128;
    static constexpr int kBehindPackets = 512;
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
    bool admitsDatagram(std::span<const uint8_t> data, const sockaddr_storage &source) override;
    int wakeDescriptor() const override { return mWakeDescriptor; }
    void handleWake() override;
    /// A packet every 8 ms: woken every 20 ms, the thread takes two or three at once. Gaps are
    /// asked for that much later, well inside the player's latency.
    int gatherMilliseconds() const override { return 20; }

private:
    SVSRTPAudioConnection(SVSRTPConnectionOwner *owner, std::shared_ptr<SVSRTPAudioPacketConsumer> consumer, int preferredPort);
    void _updateDeltas();
    /// A packet from another socket, or one from the sender's that does not continue the stream,
    /// weighed among the sockets that may be the sender's; followed there once they prove it.
    struct Candidate;
    bool _continuesStream(std::span<const uint8_t> data, double now) const;
    /// How many numbers past the newest a packet may lie at `now`.
    double _aheadAllowance(double now) const;
    bool _liesNearSync(uint32_t timestamp) const;
    void _noteCandidate(std::span<const uint8_t> data, const sockaddr_storage &source, bool fromSender, double now);
    bool _isProven(const Candidate &candidate, double now) const;
    /// Keeps a copy of a candidate's packet, under its run's serial (the oldest held goes).
    void _hold(std::span<const uint8_t> data, uint32_t serial);
    void _follow(Candidate &candidate, double now);
    /// Before any socket is the sender's: asks the sender for the candidate's newest packet.
    void _probe(Candidate &candidate, double now);
    /// A packet the sender resent while no socket is its yet: whose copy it matches.
    void _judgeByResent(std::span<const uint8_t> resent, double now);
    /// The held copy of `number` among the candidate's packets (empty when none).
    std::span<const uint8_t> _heldCopy(const Candidate &candidate, uint16_t number) const;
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

    // The newest sequence number taken, and that packet's timestamp and payload type; when the
    // stream last took a packet from the sender's socket (steady clock).
    SVSRTPSequenceTracker mSequence;
    uint32_t mNewestTimestamp = 0;
    uint8_t mStreamPayloadType = 0;
    double mStreamHeardAt = 0;

    // The timestamp of the newest sync (32 bits), and a count of the syncs.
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
    // The sockets weighed and what they sent meanwhile (a ring, each packet under its run's serial;
    // 0: empty): the audio thread only.
    struct Candidate
    {
        bool used = false;
        bool fromSender = false; // the sender's own socket, somewhere else in the number space
        bool fitsWhereItStarts = false;
        bool vouched = false;  // the sender resent its copy the same
        bool impostor = false; // the sender resent another
        double probeAt = -1e9;
        uint8_t payloadType = 0;
        uint16_t lastSeq = 0;
        uint32_t firstTimestamp = 0, lastTimestamp = 0;
        uint32_t serial = 0;
        int count = 0;
        double firstArrival = 0, lastArrival = 0;
        sockaddr_storage source{};
    };
    std::array<Candidate, kCandidates> mCandidates{};
    uint32_t mCandidateSerial = 0;
    struct HeldSlot
    {
        size_t length = 0;
        uint32_t serial = 0;
        std::array<uint8_t, kHeldSlotLength> bytes{};
    };
    std::unique_ptr<std::array<HeldSlot, kHeldSlots>> mHeld;
    double mProbedAt = -1e9; // the last request for a candidate's packet
    size_t mHeldNext = 0;
    std::atomic<size_t> mResentHead{0}; // next to write (control thread)
    std::atomic<size_t> mResentTail{0}; // next to read (audio thread)
    int mWakeDescriptor = -1;
};
