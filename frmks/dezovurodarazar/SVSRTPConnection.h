#pragma once
/// The base of a session's three RTP connections (audio, control, timing): one UDP socket on the
/// session's close signaler and one reading thread that hands every datagram from the session's
/// sender to the subclass by payload type.

#include "dezovurodarazar/SVSConnectionComponent.h"
#include "virirez/FNNetwork.h"

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>
#include <thread>

class SVSUDPSocket;
class SVSUDPPacketBatch;
class SVSRTPAudioConnection;
class SVSRTPControlConnection;
class SVSRTPTimingConnection;

/// A run of RTP sequence numbers: `location` and the `length` numbers after it, counting up with
/// 16-bit wrap.
struct SVSRTPSequenceRange
{
    uint16_t location = 0;
    uint32_t length = 0;
    friend bool operator==(const SVSRTPSequenceRange &, const SVSRTPSequenceRange &) = default;
};

/// What the RTP connections tell and ask of their session. Each call comes on the thread of the
/// connection that makes it. The session is also its RTSP connection's owner: both interfaces
/// share their base.
class SVSRTPConnectionOwner : public virtual SVSConnectionComponentOwner
{
public:
    /// The address (`sockaddr_in` or `sockaddr_in6` bytes) of the sender's RTSP connection: only
    /// datagrams from its host are taken. Asked once, when the connection is made.
    virtual QByteArray senderAddressForConnectionComponent(SVSConnectionComponent &component) = 0;
    /// Where the connection's socket binds: the address the server listens on.
    virtual FNBindAddress bindAddressForConnectionComponent(SVSConnectionComponent &) { return FNBindAddress::Any; }

    /// A sync: the sender plays the (64-bit) `timestamp` at `time`, seconds on its clock. The
    /// timestamp lies on the audio packets' timeline, and before its start (below 0) while the
    /// sender's first packets are still on their way to being played.
    virtual void controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &connection, int64_t timestamp, double time) = 0;
    /// A retransmitted audio packet (its 4-byte header taken off) came on the control port; the
    /// session hands it to `SVSRTPAudioConnection::handleResentPacket`. `fromSenderSocket`: it came
    /// from the sender's control socket; else from another socket on its host, and it is taken
    /// only when it fits the stream.
    virtual void controlConnectionReceivedResentPacket(SVSRTPControlConnection &connection, std::span<const uint8_t> packet,
                                                       bool fromSenderSocket) = 0;
    /// The sender's clock minus ours, in seconds, after every valid timing reply.
    virtual void timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &connection, double clockDelta) = 0;
    /// On the audio thread, to be forwarded at once to the control connection's
    /// `receivedNewSequenceNumber` and `receivedOldSequenceNumber`.
    virtual void audioConnectionReceivedNewSequenceNumber(SVSRTPAudioConnection &connection, uint16_t sequenceNumber,
                                                          SVSRTPSequenceRange missingSequenceRange) = 0;
    virtual void audioConnectionReceviedOldSequenceNumber(SVSRTPAudioConnection &connection, uint16_t sequenceNumber) = 0;
    /// On the audio thread: the sender's audio now comes from another socket (its old one went
    /// quiet), to be forwarded to the control connection's `senderAudioDidMove`: its control
    /// socket has likely moved as well.
    virtual void audioConnectionSenderSocketDidMove(SVSRTPAudioConnection &) {}
    /// On the audio thread: to be forwarded to the control connection's `askForPacket`. Before
    /// any socket is the sender's, the sender is asked for a packet that came, and only the one
    /// whose copy it resends the same is its.
    virtual void audioConnectionAsksForPacket(SVSRTPAudioConnection &, uint16_t) {}
};

class SVSRTPConnection : public SVSConnectionComponent
{
public:
    /// The largest datagram read.
    static constexpr int kMaxPacketLength = 65536;

    ~SVSRTPConnection() override;
    SVSRTPConnection(const SVSRTPConnection &) = delete;
    SVSRTPConnection &operator=(const SVSRTPConnection &) = delete;

    /// False when the socket could not be made (the connection is then of no use).
    bool isValid() const { return mSocket != nullptr; }
    int port() const;
    /// Starts the reading thread.
    virtual void run();
    /// Waits until the reading thread has ended; the session signals its close first.
    virtual void stop();

    /// One datagram as the reading thread takes it: at least 4 bytes and a payload type the
    /// subclass accepts, else logged and dropped (false).
    bool handlePacket(std::span<const uint8_t> data);

    QString componentDescription() const override;

protected:
    /// `preferredPort` -1: any port.
    SVSRTPConnection(SVSRTPConnectionOwner *owner, int preferredPort, bool wantsRealtime);

    virtual bool acceptsPayloadType(uint8_t payloadType) const = 0;
    virtual void handlePacket(std::span<const uint8_t> data, uint8_t payloadType) = 0;
    virtual QString className() const = 0;
    /// A descriptor that, when readable, wakes the reading thread to call `handleWake` (-1: none).
    virtual int wakeDescriptor() const { return -1; }
    virtual void handleWake() {}
    /// Once datagrams flow, how long the reading thread lets them gather before it takes them
    /// all at once (0: it wakes for each). Every wake-up of a real-time thread costs more than
    /// the work a small datagram brings.
    virtual int gatherMilliseconds() const { return 0; }

    /// Whether a datagram comes from the session's sender's host.
    bool isFromSenderHost(const sockaddr_storage &source) const;
    /// Whether a datagram from the sender's host comes from the socket this connection takes the
    /// sender's packets from (a subclass may know more than one).
    virtual bool isSenderSocket(const sockaddr_storage &source) const;
    /// A datagram from another socket on the sender's host: somebody else there, or the sender
    /// itself on a new port (a restarted socket, a NAT that bound it anew). Whoever spoke first
    /// proves nothing; what the datagram carries must: true when it fits the stream as only the
    /// sender can know it, and the connection then follows the sender to that socket. The
    /// reading thread; the default takes nothing.
    virtual bool provesStream(std::span<const uint8_t> data, const sockaddr_storage &source);
    /// Whether a datagram from the sender's host goes on to `handlePacket` now: from the sender's
    /// socket, or from another that `provesStream` (which then becomes the sender's). A subclass
    /// that weighs sockets over several datagrams decides here, and may hand over datagrams it
    /// held itself later (`takeHeldPacket`). The reading thread.
    virtual bool admitsDatagram(std::span<const uint8_t> data, const sockaddr_storage &source);
    /// A datagram admitted later than it came: counted for the session's health and handled.
    void takeHeldPacket(std::span<const uint8_t> data);
    /// From now on the sender's packets come from `source` (address and port). The reading thread
    /// sets it when a datagram proved itself; a connection that knows the sender's port
    /// beforehand sets it before running.
    void setSenderSocket(const sockaddr_storage &source);
    /// Whether two addresses name one socket (host, in either form, and port).
    static bool isSameSocket(const sockaddr_storage &a, const sockaddr_storage &b);
    /// The port of a socket address (0 when it is neither IPv4 nor IPv6).
    static uint16_t portOfAddress(const sockaddr_storage &address);
    /// The sender's address with `port`.
    sockaddr_storage senderAddressWithPort(int port) const;
    void log(const QString &message);
    /// Whether the owner wants log lines now (build one on a packet thread only then).
    bool isLogging();
    /// While the reading thread handles a datagram: how long ago it arrived (0 unless the socket
    /// stamps arrivals).
    double packetArrivalAge() const;
    /// Seconds on the steady clock (the clock the connections time sockets by).
    static double steadySeconds();
    /// When the datagram being handled arrived, on the steady clock (now when no datagram is).
    double arrivalTime() const { return steadySeconds() - packetArrivalAge(); }

    SVSRTPConnectionOwner *mOwner;
    std::unique_ptr<SVSUDPSocket> mSocket;
    sockaddr_storage mSenderAddress{};
    /// Read and written by the reading thread only, once it runs.
    sockaddr_storage mSenderSocket{};
    bool mHasSenderSocket = false;

private:
    void _connectionThread();
    /// The datagrams of one read, in order.
    void _handleBatch(const SVSUDPPacketBatch &batch);

    bool mWantsRealtime;
    std::thread mThread;
    /// The datagram being handled, for `packetArrivalAge` (reading thread only).
    const SVSUDPPacketBatch *mHandledBatch = nullptr;
    int mHandledIndex = 0;
};
