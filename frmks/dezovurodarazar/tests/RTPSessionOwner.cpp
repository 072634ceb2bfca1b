/*
 * Runs real RTP connections for an RTSP session and puts a relay thread between the sender and the
 * audio port. SETUP creates and starts the connections and then the relay, and the port query that
 * follows gives the sender the relay's port. Packets are then dropped, or sent on from sockets
 * that change after a set count. What the relay and the clock callback record is shared under
 * mHistoryLock, and the destructor joins the relay before it stops the connections.
 */
#include "RTPSessionOwner.h"

#include <QtEndian>

#include <sys/socket.h>

namespace receivertest {

RTPSessionOwner::RTPSessionOwner(std::function<bool(uint16_t)> drop, int moveAfter)
    : RecordingOwner(Timing::Never), mDrop(std::move(drop)), mMoveAfter(moveAfter)
{
    // These sockets exist only when a move is wanted, and later code tests the pointers to tell
    // whether it plays the NAT.
    if (mMoveAfter > 0) {
        mAudioOut = std::make_unique<testenv::LoopbackUDPSocket>();
        mControlOut = std::make_unique<testenv::LoopbackUDPSocket>();
    }
}

RTPSessionOwner::~RTPSessionOwner()
{
    signaler()->signalClose();
    mStopping = true;
    // Not joinable if SETUP never started the relay. Otherwise the join must come before the
    // members go, since the thread uses the sockets and destroying a joinable std::thread ends the
    // program. Without the NAT it may take up to the 100 ms receive wait.
    if (mRelayThread.joinable())
        mRelayThread.join();
    for (SVSRTPConnection *connection : {static_cast<SVSRTPConnection *>(audioConnection.get()),
                                         static_cast<SVSRTPConnection *>(controlConnection.get()),
                                         static_cast<SVSRTPConnection *>(timingConnection.get())})
        if (connection)
            connection->stop();
}

std::set<uint16_t> RTPSessionOwner::dropped() const
{
    // Returns a copy, so the caller can look through it while the relay goes on inserting.
    std::lock_guard guard(mHistoryLock);
    return mDropped;
}

std::set<uint16_t> RTPSessionOwner::relayedAfterMove() const
{
    std::lock_guard guard(mHistoryLock);
    return mRelayedAfterMove;
}

std::vector<double> RTPSessionOwner::clockDeltaHistory() const
{
    std::lock_guard guard(mHistoryLock);
    return mDeltas;
}

QByteArray RTPSessionOwner::senderAddressForConnectionComponent(SVSConnectionComponent &)
{
    // Large enough for IPv4 or IPv6. getpeername sets length to the real size, and only that many
    // bytes are returned; with no connection or on failure the result is empty.
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (!connection() || getpeername(connection()->fd(), reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(&peer), qsizetype(length));
}

void RTPSessionOwner::sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &component)
{
    RecordingOwner::sendInitialTimingPingsConnectionComponent(component);
    if (timingConnection)
        timingConnection->sendInitialPings();
}

bool RTPSessionOwner::rtspConnectionSetControlPort(SVSRTSPConnection &connection, int controlPort, int timingPort)
{
    RecordingOwner::rtspConnectionSetControlPort(connection, controlPort, timingPort);
    // A repeated call keeps the existing connections and thread. Assigning to a running
    // mRelayThread would terminate the program.
    if (audioConnection)
        return true;
    audioConnection = SVSRTPAudioConnection::connectionWithOwner(this, consumer, 0);
    controlConnection = SVSRTPControlConnection::connectionWithOwner(this, 0);
    timingConnection = SVSRTPTimingConnection::connectionWithAddress(timingPort, this, 0);
    if (!audioConnection || !controlConnection || !timingConnection)
        return false;
    // Set before run(), so that the first callbacks already find where to forward. These pointers
    // do not own the connections.
    audio = audioConnection.get();
    control = controlConnection.get();
    // Behind the NAT the session knows the sender by its public control port.
    mSenderControlPort = controlPort;
    controlConnection->setRemoteAddress(mControlOut ? mControlOut->port() : controlPort);
    // The key came with the ANNOUNCE, before these connections.
    {
        std::lock_guard guard(lock);
        if (!audioKey.isEmpty())
            audioConnection->setAESKey(audioKey);
        if (!audioIV.isEmpty())
            audioConnection->setAESIV(audioIV);
    }
    audioConnection->run();
    controlConnection->run();
    timingConnection->run();
    // Started last, because relay() reads the ports of both connections and mSenderControlPort,
    // which is a plain int.
    mRelayThread = std::thread(&RTPSessionOwner::relay, this);
    connectionsMade.store(true, std::memory_order_release);
    return true;
}

bool RTPSessionOwner::rtspConnectionGetServerPort(SVSRTSPConnection &connection, int *serverPort, int *controlPort, int *timingPort)
{
    // Called first so that the ports assigned below have the last word. Audio is always led
    // through the relay, control only with the NAT, and timing goes straight to its connection.
    RecordingOwner::rtspConnectionGetServerPort(connection, serverPort, controlPort, timingPort);
    if (!audioConnection)
        return false;
    *serverPort = mRelay.port();
    *controlPort = mControlOut ? mControlRelay.port() : controlConnection->port();
    *timingPort = timingConnection->port();
    return true;
}

void RTPSessionOwner::rtspConnectionSetAudioAESKey(SVSRTSPConnection &connection, const QByteArray &key)
{
    RecordingOwner::rtspConnectionSetAudioAESKey(connection, key);
    if (audioConnection)
        audioConnection->setAESKey(key);
}

void RTPSessionOwner::rtspConnectionSetAudioAESIV(SVSRTSPConnection &connection, const QByteArray &iv)
{
    RecordingOwner::rtspConnectionSetAudioAESIV(connection, iv);
    if (audioConnection)
        audioConnection->setAESIV(iv);
}

void RTPSessionOwner::timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &connection, double delta)
{
    {
        std::lock_guard guard(mHistoryLock);
        mDeltas.push_back(delta);
    }
    // Counts the delta before the wake-up below; a waiter woken earlier would still find
    // clockDeltas at 0.
    RTPRecorder::timingConnectionDidGetNewClockDelta(connection, delta);
    // RECORD waits for the first delta.
    signaler()->wakeWaiters();
}

void RTPSessionOwner::relay()
{
    const uint16_t audioPort = uint16_t(audioConnection->port());
    const uint16_t controlPort = uint16_t(controlConnection->port());
    const bool nat = mAudioOut != nullptr;
    // With the NAT this one thread also polls two control sockets, so it may wait on audio only
    // briefly. Otherwise the wait just bounds how late mStopping is noticed.
    const auto wait = std::chrono::milliseconds(nat ? 1 : 100);
    while (!mStopping) {
        if (nat) {
            // The sender's control datagrams go out from its public control port; what the
            // session sends there comes back to the sender.
            while (const auto datagram = mControlRelay.receive(std::chrono::milliseconds(0)))
                mControlOut->sendTo(controlPort, *datagram);
            while (const auto request = mControlOut->receive(std::chrono::milliseconds(0))) {
                // Adds 1 once the move has happened, otherwise 0.
                requestsAfterMove += mRelayed > mMoveAfter;
                mControlRelay.sendTo(uint16_t(mSenderControlPort), *request);
            }
        }
        const auto packet = mRelay.receive(wait);
        // A timeout gives no packet and returns to the mStopping check. Four bytes are needed
        // because the sequence number is in bytes 2 and 3, high byte first: 0x01 0x02 gives 258.
        if (!packet || packet->size() < 4)
            continue;
        const auto number = qFromBigEndian<uint16_t>(packet->constData() + 2);
        // With mMoveAfter 3, packets 1 to 3 use the old sockets and the fourth makes mRelayed 4,
        // so it already leaves from the new ones. Equality makes this happen once, and packets
        // dropped below count too.
        if (nat && ++mRelayed == mMoveAfter + 1) {
            // The NAT binds the sender anew: new public ports, and the old ones lead nowhere.
            mAudioOut = std::make_unique<testenv::LoopbackUDPSocket>();
            mControlOut = std::make_unique<testenv::LoopbackUDPSocket>();
        }
        // An empty mDrop loses nothing. A dropped packet skips the insert below, so it never shows
        // up in relayedAfterMove().
        if (mDrop && mDrop(number)) {
            std::lock_guard guard(mHistoryLock);
            mDropped.insert(number);
            continue;
        }
        if (nat && mRelayed > mMoveAfter) {
            std::lock_guard guard(mHistoryLock);
            mRelayedAfterMove.insert(number);
        }
        (nat ? *mAudioOut : mRelay).sendTo(audioPort, *packet);
    }
}

} // namespace receivertest
