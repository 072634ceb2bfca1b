#include "dezovurodarazar/SVSRTPConnection.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "dezovurodarazar/SVSUDPSocket.h"
#include "virirez/FNThreads.h"

#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

namespace {

/// The IPv4 address of an IPv4 or IPv4-mapped IPv6 address, so that both forms of one host match.
bool ipv4Address(const sockaddr_storage &address, in_addr *out)
{
    if (address.ss_family == AF_INET) {
        *out = reinterpret_cast<const sockaddr_in *>(&address)->sin_addr;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const in6_addr &six = reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&six)) {
            std::memcpy(out, six.s6_addr + 12, 4);
            return true;
        }
    }
    return false;
}

uint16_t portOf(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    return 0;
}

/// Whether two addresses name one host, an IPv4 address and its IPv4-mapped form alike.
bool sameHost(const sockaddr_storage &a, const sockaddr_storage &b)
{
    in_addr four{}, other{};
    if (ipv4Address(a, &four) && ipv4Address(b, &other))
        return four.s_addr == other.s_addr;
    if (a.ss_family != AF_INET6 || b.ss_family != AF_INET6)
        return false;
    const auto &x = *reinterpret_cast<const sockaddr_in6 *>(&a);
    const auto &y = *reinterpret_cast<const sockaddr_in6 *>(&b);
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
}

} // namespace

SVSRTPConnection::SVSRTPConnection(SVSRTPConnectionOwner *owner, int preferredPort, bool wantsRealtime)
    : mOwner(owner), mWantsRealtime(wantsRealtime)
{
    const QByteArray sender = mOwner->senderAddressForConnectionComponent(*this);
    std::memcpy(&mSenderAddress, sender.constData(), std::min(size_t(sender.size()), sizeof mSenderAddress));
    mSocket = SVSUDPSocket::socketWithCloseSignaler(mOwner->closeSignalerForConnectionComponent(*this), preferredPort,
                                                    mOwner->bindAddressForConnectionComponent(*this));
}

SVSRTPConnection::~SVSRTPConnection()
{
    // The session stops every connection before it lets go of it; a thread left running here
    // would read a freed socket.
    if (mThread.joinable())
        mThread.join();
}

int SVSRTPConnection::port() const
{
    return mSocket ? mSocket->port() : -1;
}

void SVSRTPConnection::run()
{
    if (mSocket && !mThread.joinable())
        mThread = std::thread(&SVSRTPConnection::_connectionThread, this);
}

void SVSRTPConnection::stop()
{
    if (mThread.joinable())
        mThread.join();
}

QString SVSRTPConnection::componentDescription() const
{
    return QStringLiteral("<%1 %2 port:%3>").arg(className()).arg(quintptr(this), 0, 16).arg(port());
}

void SVSRTPConnection::log(const QString &message)
{
    mOwner->connectionComponentLogMessage(*this, message);
}

bool SVSRTPConnection::isLogging()
{
    return mOwner->connectionComponentIsLogging(*this);
}

bool SVSRTPConnection::isFromSenderHost(const sockaddr_storage &source) const
{
    return sameHost(source, mSenderAddress);
}

bool SVSRTPConnection::isSameSocket(const sockaddr_storage &a, const sockaddr_storage &b)
{
    return sameHost(a, b) && portOf(a) == portOf(b);
}

bool SVSRTPConnection::isSenderSocket(const sockaddr_storage &source) const
{
    return mHasSenderSocket && isSameSocket(source, mSenderSocket);
}

bool SVSRTPConnection::provesStream(std::span<const uint8_t>, const sockaddr_storage &)
{
    return false;
}

uint16_t SVSRTPConnection::portOfAddress(const sockaddr_storage &address)
{
    return portOf(address);
}

void SVSRTPConnection::setSenderSocket(const sockaddr_storage &source)
{
    mSenderSocket = source;
    mHasSenderSocket = true;
}

sockaddr_storage SVSRTPConnection::senderAddressWithPort(int port) const
{
    sockaddr_storage address = mSenderAddress;
    in_addr four{};
    if (address.ss_family == AF_INET6 && ipv4Address(address, &four)) {
        // The sockets are IPv6-only: a mapped sender is reached over IPv4.
        address = {};
        auto &plain = *reinterpret_cast<sockaddr_in *>(&address);
        plain.sin_family = AF_INET;
        plain.sin_addr = four;
    }
    if (address.ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(&address)->sin_port = htons(uint16_t(port));
    else if (address.ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = htons(uint16_t(port));
    return address;
}

bool SVSRTPConnection::handlePacket(std::span<const uint8_t> data)
{
    if (data.size() < 4) {
        log(QStringLiteral("Bad packet data %1").arg(QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(data.data()),
                                                                                     qsizetype(data.size()))
                                                                              .toHex())));
        return false;
    }
    const uint8_t payloadType = data[1] & 0x7F;
    if (!acceptsPayloadType(payloadType)) {
        log(QStringLiteral("%1 Unknown RTP payload type %2").arg(componentDescription()).arg(payloadType));
        return false;
    }
    handlePacket(data, payloadType);
    return true;
}

void SVSRTPConnection::_connectionThread()
{
    ks_setThreadName(className());
    if (mWantsRealtime)
        FNThreadSetRealtime();
    // One batch for the thread's life: reading allocates nothing.
    constexpr int kBatchPackets = 8;
    /// More than this many batches' worth in one gathering: too busy to let datagrams gather.
    constexpr int kBusyGather = 2;
    SVSUDPPacketBatch batch(kBatchPackets, kMaxPacketLength);
    const int gather = gatherMilliseconds();
    const int wake = wakeDescriptor();
    const int wakeList[] = {wake, -1};
    const auto signaler = mOwner->closeSignalerForConnectionComponent(*this);
    // Wait: for a datagram on either socket (or a wake or the close). Gather: datagrams came a
    // moment ago, so more follow; let them gather, then take all there are. Drain: the batch
    // came back full, more are waiting now.
    enum class Next { Wait, Gather, Drain } next = Next::Wait;
    // A wake that came while datagrams waited is handled after them: what it brings came later.
    bool wokenMeanwhile = false;
    // Datagrams taken since the thread last let them gather. Many more than the stream's own (a
    // flood from anyone, a sender catching up) would overflow the socket's buffer while they
    // gather, and the sender's packets would be dropped with the rest: the thread then reads each
    // as it comes for a while.
    int sinceGathering = 0;
    auto gatheringFrom = std::chrono::steady_clock::time_point{};
    for (;;) {
        Error error;
        int count;
        if (next == Next::Wait) {
            count = mSocket->readPackets(batch, &error, wake);
            if (count == 0) {
                handleWake();
                continue;
            }
        } else {
            if (next == Next::Gather) {
                sinceGathering = 0;
                const int readable = signaler->waitOnFileDescriptors(wakeList, gather);
                if (readable == -1 && signaler->isClosed())
                    break;
                if (readable == wake && wake >= 0) {
                    uint64_t wakes = 0;
                    [[maybe_unused]] const ssize_t taken = ::read(wake, &wakes, sizeof wakes);
                    wokenMeanwhile = true;
                }
            }
            count = mSocket->readWaitingPackets(batch, &error);
        }
        if (count >= 0) {
            _handleBatch(batch);
            const bool full = count == batch.capacity();
            if (wokenMeanwhile && !full) {
                wokenMeanwhile = false;
                handleWake();
            }
            sinceGathering += count;
            const auto now = std::chrono::steady_clock::now();
            if (sinceGathering > kBusyGather * batch.capacity())
                gatheringFrom = now + std::chrono::seconds(1);
            // None came meanwhile: the stream paused; wait for it, and for the other socket, again.
            next = full ? Next::Drain : count > 0 && gather > 0 && now >= gatheringFrom ? Next::Gather : Next::Wait;
            continue;
        }
        if (error.is(kSVSConnectionErrorDomain, SVSConnectionErrorClosed))
            break;
        next = Next::Wait;
        mOwner->connectionComponentEncounteredError(*this, error);
    }
    log(QStringLiteral("closing"));
}

void SVSRTPConnection::_handleBatch(const SVSUDPPacketBatch &batch)
{
    for (int i = 0; i < batch.count(); ++i) {
        const std::span<const uint8_t> packet = batch.packet(i);
        // An empty datagram is a datagram like any other (anyone may send one), not the end of
        // anything: it carries nothing.
        if (packet.empty())
            continue;
        // Only the session's sender is listened to: anyone else could feed the player or move
        // the clock. Another program on the sender's host is no more the sender than a stranger,
        // whenever it speaks; the sender on a new socket is, once what it sends proves it.
        const sockaddr_storage &source = batch.source(i);
        if (!isFromSenderHost(source))
            continue;
        mHandledBatch = &batch;
        mHandledIndex = i;
        if (admitsDatagram(packet, source))
            takeHeldPacket(packet);
        mHandledBatch = nullptr;
    }
}

bool SVSRTPConnection::admitsDatagram(std::span<const uint8_t> data, const sockaddr_storage &source)
{
    if (isSenderSocket(source))
        return true;
    if (!provesStream(data, source))
        return false;
    setSenderSocket(source);
    return true;
}

void SVSRTPConnection::takeHeldPacket(std::span<const uint8_t> data)
{
    mOwner->connectionComponentReceivedPacket(*this);
    handlePacket(data);
}

double SVSRTPConnection::steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double SVSRTPConnection::packetArrivalAge() const
{
    return mHandledBatch ? mHandledBatch->arrivalAge(mHandledIndex) : 0.0;
}
