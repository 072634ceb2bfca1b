/*
 * Carries one speaker's audio packets from the caller to a connected UDP socket. Opening publishes
 * the descriptor in mSocket; from then on packets pass through _gotRTPPackets to the transmitter,
 * together with the shared error block. A send that finally fails comes back through that block,
 * which stops the traffic and passes one report to the main queue. Once mDone is set, by a halt or
 * by closing, it is not cleared, so the connection takes no more packets.
 */
#include "engine/CWRTPConnection.h"

#include "engine/CWRTSPError.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "engine/CWSocketAddress.h"
#include "foundation/DispatchQueue.h"
#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsManager.h"
#include "virirez/FNCategories.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNError.h"
#include "virirez/FNStackTrace.h"

#include <QtEndian>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

uint32_t randomSourceID()
{
    const QByteArray bytes = ks_randomDataOfLength(4);
    uint32_t value = 0;
    // The copy is bounded by what was returned; bytes that are not supplied stay zero.
    std::memcpy(&value, bytes.constData(), std::min<std::size_t>(sizeof value, std::size_t(bytes.size())));
    return value;
}

} // namespace

CWRTPConnection::CWRTPConnection(const QByteArray &address, const CWRemoteSpeakerPersonality *personality,
                                 std::weak_ptr<CWRTPConnectionDelegate> delegate,
                                 CWRTPTransmitter::SealerFactory sealerFactory)
    : mDelegate(std::move(delegate)), mSocketAddress(address),
      mTransmitter(std::make_unique<CWRTPTransmitter>(std::move(sealerFactory))), mPersonality(personality),
      mRTPSourceID(randomSourceID())
{
    // One block for every packet: it halts the connection and reports once.
    mErrorBlock = std::make_shared<const std::function<void(int)>>([this](int error) {
        // The transmitter runs this on its own thread, so it only sets atomics, stops the sending
        // and defers the delegate call. It must not call close(), which waits for that same thread
        // to reach a fence and would never return.
        mDone = true;
        mTransmitter->stopSending();
        if (mHaltReported.exchange(true))
            return;
        _sendDelegateHaltError(errorWithDomain(
            CWZizaridErrorDomain, -1600, QStringLiteral("RTP Connection Lost"),
            QStringLiteral("The connection to the remote speakers was lost (errno: %d %s). Check the remote speaker and try again."),
            error, std::strerror(error)));
    });
}

CWRTPConnection::~CWRTPConnection()
{
    close();
    // The thread may still be inside a block that uses this object: end it first.
    mTransmitter.reset();
}

ErrorOr CWRTPConnection::openWithState(const CWRTPStartState &state)
{
    if (mSocket.load() >= 0)
        return std::nullopt;
    const CWSocketAddress address = CWSocketAddress::fromBytes(mSocketAddress).withPort(state.networkPort);
    const auto failure = [&](int error) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "RTP connection to %s failed with error %s (%d)", qUtf8Printable(address.description()),
                     std::strerror(error), error);
        return errorWithDomain(NSPOSIXErrorDomain, error, QStringLiteral("RTP Connection Error"),
                               QStringLiteral("Zizarid was unable to properly connect to the remote speaker. Please try "
                                              "again. If the problem persists, reset the remote speaker."));
    };
    // An address that cannot be used is reported like a failed system call, so callers handle a
    // single kind of error.
    if (!address.isValid())
        return failure(EAFNOSUPPORT);

    const int socket = ::socket(address.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return failure(errno);
    const timeval sendTimeout{5, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    const int sendBuffer = 32768;
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Opening RTP connection to %s", qUtf8Printable(address.description()));
    // Connecting a UDP socket sends nothing. It fixes the peer, so sends need no address and a
    // refusal by the receiver can come back as ECONNREFUSED.
    if (::connect(socket, address.socketAddress(), address.length()) != 0) {
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(socket);
        return failure(error);
    }
    // There is no per-socket SIGPIPE switch here: every send passes MSG_NOSIGNAL instead.
    mSocket.store(socket);
    return std::nullopt;
}

void CWRTPConnection::setAP2SharedKey(const QByteArray &key)
{
    mTransmitter->setAP2SharedKey(key);
}

void CWRTPConnection::sendPacketList(const CWAudioRTPPacketizer::PacketList &packets)
{
    _gotRTPPackets(packets);
}

void CWRTPConnection::sendPacket(const CWRTPPacketRef &packet)
{
    // The span refers to the caller's reference only during this call; a packet that has to wait
    // in the ring is held there by its own shared reference.
    _gotRTPPackets({&packet, 1});
}

void CWRTPConnection::_gotRTPPackets(std::span<const CWRTPPacketRef> packets)
{
    if (mDone.load(std::memory_order_acquire))
        return;
    const int socket = mSocket.load(std::memory_order_acquire);
    if (socket < 0)
        return; // not open yet: nothing to send on
    CWStatisticsManager &statistics = CWStatisticsManager::sharedManager();
    for (const CWRTPPacketRef &packet : packets)
        if (packet)
            statistics.postEvent(2, kCWStatisticsAudioKey, this);
    // Read for each batch, so a changed format applies from the next one. Without a personality
    // the packets go out as plain ALAC.
    const int32_t format = mPersonality ? mPersonality->audioFormat() : CWAudioFormatALAC;
    // One wake-up of the transmitter for the whole batch.
    mTransmitter->sendPackets(packets, format, socket, mErrorBlock);
}

void CWRTPConnection::_sendDelegateHaltError(const Error &error)
{
    // The report may run after the connection is gone, so it holds only a weak reference. Locking
    // it on the main queue keeps the connection alive during the delegate call, or skips the call.
    std::weak_ptr<CWRTPConnection> weakSelf = weak_from_this();
    DispatchQueue::main().async([weakSelf, error] {
        const std::shared_ptr<CWRTPConnection> self = weakSelf.lock();
        if (!self)
            return;
        if (const auto delegate = self->mDelegate.lock())
            delegate->rtpConnection(*self, error);
    });
}

void CWRTPConnection::close()
{
    const QString address = CWSocketAddress::fromBytes(mSocketAddress).hostString();
    FN_DEBUG_LOG(FNNetworkActivityChannel, "RTP connection to %s closing", qUtf8Printable(address));
    FN_DEBUG_LOG(FNNetworkActivityChannel, "RTP close called from %s", qUtf8Printable(FNStackTrace::fromCurrentStack().description()));
    mDone = true;
    // Packets still queued are dropped and a retry in progress ends now: a receiver that is gone
    // must not hold the caller up.
    mTransmitter->stopSending();
    // A repeated close, or one before opening, finds -1 and ends here without a BYE.
    const int socket = mSocket.load();
    if (socket < 0)
        return;
    // Waits for the thread to pass everything queued before the descriptor is closed. Otherwise a
    // late send could hit a number the system has already given to another file. The wait is short
    // because sending was stopped above.
    mTransmitter->finishAllSendsOnSocket(socket);
    uint8_t bye[12] = {0x24, 0x01, 0x00, 0x08, 0x80, 0xCB, 0x00, 0x01};
    // The source ID fills the last four bytes, 8 to 11, in network order.
    qToBigEndian(mRTPSourceID, bye + 8);
    ::send(socket, bye, sizeof bye, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
    mSocket.store(-1);
}
