#pragma once
// The RTP half of a session stand-in: it wires a session's audio, control and timing connections
// together as the session does (sequence numbers to the control connection, retransmissions to
// the audio connection, clock and sync to the audio connection) and records what they report.
// Combined with an owner of the common calls: RTPTestOwner below, or the RTSP recording owner.

#include "dezovurodarazar/SVSRTPAudioConnection.h"
#include "dezovurodarazar/SVSRTPControlConnection.h"
#include "dezovurodarazar/SVSRTPTimingConnection.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"

#include <QList>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace receivertest {

/// A packet player stand-in: keeps the sequence numbers, timestamps and samples it was given.
class RecordingConsumer : public SVSRTPAudioPacketConsumer
{
public:
    struct Packet
    {
        uint16_t sequenceNumber;
        uint32_t timestamp;
        std::vector<float> samples;
    };
    mutable std::mutex lock;
    std::vector<Packet> packets;
    std::vector<double> timeDeltas;
    int starts = 0;

    std::vector<Packet> packetsCopy() const
    {
        std::lock_guard guard(lock);
        return packets;
    }
    bool hasSequenceNumber(uint16_t number) const;

    void addPacket(const SVSRTPAudioPacket &packet, std::span<const float> samples) override;
    void setPlaybackTimeDelta(double delta) override;
    void setCanStartPlaying() override;
    void stop() override {}
    void flush() override {}
    float monitorVolume() const override { return 1.0f; }
    void setMonitorVolume(float) override {}
    float playbackVolume() const override { return 1.0f; }
    void setPlaybackVolume(float) override {}
    void setPlaybackDevice(uint32_t) override {}
    void audioSessionInterrupted() override {}
    bool audioSessionResumed() override { return false; }
};

class RTPRecorder : public virtual SVSRTPConnectionOwner
{
public:
    ~RTPRecorder() override;

    /// The session's connections; each may be left null. Set before they run.
    SVSRTPAudioConnection *audio = nullptr;
    SVSRTPControlConnection *control = nullptr;

    std::atomic<int> syncs{0};
    std::atomic<int64_t> lastSyncTimestamp{0};
    /// Resent packets from the sender's control socket, and from other sockets of its host
    /// (handed on for the audio connection to judge).
    std::atomic<int> resentPackets{0};
    std::atomic<int> resentPacketsFromElsewhere{0};
    std::atomic<int> clockDeltas{0};
    std::atomic<double> clockDelta{0.0};
    /// Runs on the timing connection's reading thread after each delta is counted (set before it runs).
    std::function<void()> afterClockDelta;
    mutable std::mutex rtpLock;
    std::vector<std::pair<uint16_t, SVSRTPSequenceRange>> newNumbers;
    std::vector<uint16_t> oldNumbers;
    std::vector<QByteArray> resent;

    void controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &, int64_t timestamp, double time) override;
    void controlConnectionReceivedResentPacket(SVSRTPControlConnection &, std::span<const uint8_t> packet, bool fromSenderSocket) override;
    void timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &, double delta) override;
    void audioConnectionReceivedNewSequenceNumber(SVSRTPAudioConnection &, uint16_t number, SVSRTPSequenceRange missing) override;
    void audioConnectionReceviedOldSequenceNumber(SVSRTPAudioConnection &, uint16_t number) override;
    void audioConnectionSenderSocketDidMove(SVSRTPAudioConnection &) override;
    void audioConnectionAsksForPacket(SVSRTPAudioConnection &, uint16_t sequenceNumber) override;
};

/// The common owner calls for connections tested on their own: one close signaler, log lines
/// kept, the sender at 127.0.0.1 unless told otherwise.
class RTPTestOwner : public RTPRecorder
{
public:
    explicit RTPTestOwner(const char *senderHost = "127.0.0.1");
    ~RTPTestOwner() override;

    std::shared_ptr<SVSSocketCloseSignaler> signaler;
    QByteArray senderAddress;
    std::atomic<int> packets{0};
    std::vector<Error> errors;
    /// Where the connections' sockets bind (set before they are made).
    FNBindAddress bindAddress = FNBindAddress::Any;
    QStringList logLines;
    /// Whether the components are told log lines are wanted.
    std::atomic<bool> logging{true};

    QStringList logCopy() const
    {
        std::lock_guard guard(rtpLock);
        return logLines;
    }

    QByteArray senderAddressForConnectionComponent(SVSConnectionComponent &) override { return senderAddress; }
    FNBindAddress bindAddressForConnectionComponent(SVSConnectionComponent &) override { return bindAddress; }
    std::shared_ptr<SVSSocketCloseSignaler> closeSignalerForConnectionComponent(SVSConnectionComponent &) override { return signaler; }
    void connectionComponentReceivedPacket(SVSConnectionComponent &) override { ++packets; }
    void connectionComponentLogMessage(SVSConnectionComponent &, const QString &message) override;
    bool connectionComponentIsLogging(SVSConnectionComponent &) override { return logging; }
    void connectionComponentEncounteredError(SVSConnectionComponent &, const Error &error) override;
    void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &) override {}
    bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &) override { return clockDeltas > 0; }
    QString dodovevazuRemoteAuthToken() override { return {}; }
};

} // namespace receivertest
