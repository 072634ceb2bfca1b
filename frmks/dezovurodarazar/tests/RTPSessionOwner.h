#pragma once
// A session stand-in with real RTP connections behind its RTSP connection: at SETUP it makes the
// audio, control and timing connections for the sender, and plays a lossy network between the
// sender and the audio port (a relay that drops packets it is told to), so that the session has
// to ask for them again. Told to, it plays a NAT between the sender and the audio and control
// ports instead, which binds the sender's sockets anew after so many audio packets: from then on
// the session hears the sender from other ports, and what it sends to the old ones is lost.

#include "LoopbackUDPSocket.h"
#include "RTPRecorder.h"
#include "RecordingOwner.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace receivertest {

class RTPSessionOwner : public RecordingOwner, public RTPRecorder
{
public:
    /// `drop` tells for each audio packet's sequence number whether the relay loses it;
    /// `moveAfter` (0: never) is the number of audio packets after which the sender's sockets
    /// move.
    explicit RTPSessionOwner(std::function<bool(uint16_t)> drop = {}, int moveAfter = 0);
    ~RTPSessionOwner() override;

    std::shared_ptr<RecordingConsumer> consumer = std::make_shared<RecordingConsumer>();
    std::unique_ptr<SVSRTPAudioConnection> audioConnection;
    std::unique_ptr<SVSRTPControlConnection> controlConnection;
    std::unique_ptr<SVSRTPTimingConnection> timingConnection;
    /// Set (on the RTSP thread) once the three connections above are made and run: from then on
    /// another thread may look at them.
    std::atomic<bool> connectionsMade{false};

    /// The sequence numbers the relay dropped.
    std::set<uint16_t> dropped() const;
    /// The sequence numbers of the audio packets relayed after the sockets moved; how many resend
    /// requests came to the sender's new control port.
    std::set<uint16_t> relayedAfterMove() const;
    std::atomic<int> requestsAfterMove{0};
    /// Every clock delta, in order.
    std::vector<double> clockDeltaHistory() const;

    QByteArray senderAddressForConnectionComponent(SVSConnectionComponent &component) override;
    void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &component) override;
    bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &) override { return clockDeltas > 0; }
    bool rtspConnectionSetControlPort(SVSRTSPConnection &connection, int controlPort, int timingPort) override;
    bool rtspConnectionGetServerPort(SVSRTSPConnection &connection, int *serverPort, int *controlPort, int *timingPort) override;
    void rtspConnectionSetAudioAESKey(SVSRTSPConnection &connection, const QByteArray &key) override;
    void rtspConnectionSetAudioAESIV(SVSRTSPConnection &connection, const QByteArray &iv) override;
    void timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &connection, double delta) override;

private:
    void relay();

    std::function<bool(uint16_t)> mDrop;
    const int mMoveAfter;
    testenv::LoopbackUDPSocket mRelay;
    // The NAT: where the sender sends control datagrams, and the sockets the session hears the
    // sender from (its public ports), before and after the move.
    testenv::LoopbackUDPSocket mControlRelay;
    std::unique_ptr<testenv::LoopbackUDPSocket> mAudioOut, mControlOut;
    int mSenderControlPort = 0;
    int mRelayed = 0;
    std::set<uint16_t> mRelayedAfterMove;
    std::thread mRelayThread;
    std::atomic<bool> mStopping{false};
    mutable std::mutex mHistoryLock;
    std::set<uint16_t> mDropped;
    std::vector<double> mDeltas;
};

} // namespace receivertest
