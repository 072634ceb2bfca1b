#pragma once
/// One speaker's audio connection: a connected UDP socket to the receiver's audio data port. It
/// takes the packets of the packetizer, picks the payload form the receiver's personality asks
/// for and hands them to its transmitter. A send that finally fails halts the connection and
/// tells the speaker ("RTP Connection Lost", -1600) on the main thread; closing sends an RTCP BYE
/// as the last datagram.
///
/// Make it with std::make_shared: the halt report reaches the delegate only while the connection
/// lives.

#include "engine/CWAudioRTPPacketizer.h"
#include "engine/CWRTPPacket.h"
#include "engine/CWRTPStartState.h"
#include "engine/CWRTPTransmitter.h"
#include "foundation/Error.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <memory>

class CWRTPConnection;
class CWRemoteSpeakerPersonality;

class CWRTPConnectionDelegate
{
public:
    virtual ~CWRTPConnectionDelegate() = default;
    /// The connection halted: `stoppedSendingWithError` is -1600 in "CWZizaridErrorDomain".
    /// Main thread.
    virtual void rtpConnection(CWRTPConnection &connection, const Error &stoppedSendingWithError) = 0;
};

class CWRTPConnection : public std::enable_shared_from_this<CWRTPConnection>
{
public:
    /// `address`: the receiver's socket address bytes (its port is replaced when opening).
    /// `personality` is not owned: it belongs to the speaker, which outlives the connection.
    CWRTPConnection(const QByteArray &address, const CWRemoteSpeakerPersonality *personality,
                    std::weak_ptr<CWRTPConnectionDelegate> delegate,
                    CWRTPTransmitter::SealerFactory sealerFactory = {});
    ~CWRTPConnection();
    CWRTPConnection(const CWRTPConnection &) = delete;
    CWRTPConnection &operator=(const CWRTPConnection &) = delete;

    /// Opens the socket to the receiver's audio data port (the state's network port). None on
    /// success, also when already open (nothing is done then); a POSIX error otherwise.
    ErrorOr openWithState(const CWRTPStartState &state);
    /// The AirPlay 2 audio key, for sealing.
    void setAP2SharedKey(const QByteArray &key);

    /// Sends the packets in order. Real-time safe.
    void sendPacketList(const CWAudioRTPPacketizer::PacketList &packets);
    /// Sends one packet (a resend).
    void sendPacket(const CWRTPPacketRef &packet);

    /// Ends the connection; the BYE goes out when the socket was open. Safe to call again.
    void close();

    bool isOpen() const { return mSocket.load() >= 0; }
    bool isDone() const { return mDone.load(); }
    uint32_t rtpSourceID() const { return mRTPSourceID; }
    const CWRTPTransmitter &transmitter() const { return *mTransmitter; }

private:
    /// Queues packets on the transmitter (none are dropped here by the caller's thread beyond a
    /// full queue); statistics event "packet sent" for each.
    void _gotRTPPackets(std::span<const CWRTPPacketRef> packets);
    void _sendDelegateHaltError(const Error &error);

    std::weak_ptr<CWRTPConnectionDelegate> mDelegate;
    QByteArray mSocketAddress;
    std::atomic<int> mSocket{-1};
    std::unique_ptr<CWRTPTransmitter> mTransmitter;
    const CWRemoteSpeakerPersonality *mPersonality;
    std::atomic<bool> mDone{false};
    std::atomic<bool> mHaltReported{false};
    uint32_t mRTPSourceID;
    // Made once when the socket opens, shared by every queued packet (no allocation per packet).
    CWRTPTransmitter::ErrorBlock mErrorBlock;
};
