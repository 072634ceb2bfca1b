/*
 * Answers timing requests and keeps book of who sent them. The listening thread brings each
 * datagram to `receivedPacket`, which updates two fixed tables under `_packetCountsLock` and then,
 * with the lock released, builds and sends the reply. Other threads open, read and close table
 * entries through the counting and watching methods. Counting matches a receiver by host alone,
 * watching by host and port.
 */
#include "engine/CWRTSPTimingListener.h"

#include "zirorez/au_time.h"
#include "engine/CWRealtimeLock.h"
#include "zirorez/RTPFromTime.h"
#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsManager.h"
#include "virirez/FNDebugCenter.h"
#include "virirez/FNLogError.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr int kReplyAttempts = 4;

QString hexOf(const uint8_t *bytes, std::size_t length)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), qsizetype(length)).toHex(' '));
}
} // namespace

CWRTSPTimingListener &CWRTSPTimingListener::sharedListener()
{
    return static_cast<CWRTSPTimingListener &>(
        sharedListenerOfClass(typeid(CWRTSPTimingListener), [] { return new CWRTSPTimingListener(); }));
}

CWRTSPTimingListener::CWRTSPTimingListener() : CWUDPListener(QStringLiteral("CWRTSPTimingListener")) {}

CWRTSPTimingListener::~CWRTSPTimingListener()
{
    // The listening thread counts into the table below: it ends before the table goes.
    stopListeningForGood();
}

void CWRTSPTimingListener::beginCountingForAddress(const QByteArray &address)
{
    const CWSocketAddress host = CWSocketAddress::fromBytes(address);
    if (!host.isValid())
        return;
    {
        // The listener thread spins on this lock: nothing that writes or formats runs under it.
        std::lock_guard lock(_packetCountsLock);
        // The first free slot is only remembered while the search goes on: the host may already
        // have an entry further back, and that one is set back to 0 instead of a second one being
        // made.
        Count *free = nullptr;
        for (Count &entry : _packetCounts) {
            if (entry.inUse && entry.address.sameHost(host)) {
                entry.count = 0;
                return;
            }
            if (!entry.inUse && !free)
                free = &entry;
        }
        if (free) {
            *free = Count{host, 0, true};
            return;
        }
    }
    // Reached only when all 64 slots are taken. The braces above end the lock first, because
    // logging formats and writes.
    FNLogError(QStringLiteral("Timing listener: too many receivers counted at once; %1 is not counted").arg(host.description()));
}

uint32_t CWRTSPTimingListener::endCountingForAddress(const QByteArray &address)
{
    const CWSocketAddress host = CWSocketAddress::fromBytes(address);
    std::lock_guard lock(_packetCountsLock);
    for (Count &entry : _packetCounts) {
        if (entry.inUse && entry.address.sameHost(host)) {
            // Freed and read under one lock, so that no request is counted between the two. The
            // slot can be taken again at once.
            entry.inUse = false;
            return entry.count;
        }
    }
    return 0;
}

void CWRTSPTimingListener::watchAddress(const CWSocketAddress &address)
{
    if (!address.isValid())
        return;
    {
        std::lock_guard lock(_packetCountsLock);
        // Searched like the counting table, but a match needs the same port too, so two timing
        // ports on one host are followed separately.
        Watch *free = nullptr;
        for (Watch &entry : _watches) {
            if (entry.inUse && entry.address == address) {
                entry.activity = {};
                return;
            }
            if (!entry.inUse && !free)
                free = &entry;
        }
        if (free) {
            *free = Watch{address, {}, true};
            return;
        }
    }
    FNLogError(QStringLiteral("Timing listener: too many receivers watched at once; %1 is not watched").arg(address.description()));
}

void CWRTSPTimingListener::unwatchAddress(const CWSocketAddress &address)
{
    std::lock_guard lock(_packetCountsLock);
    for (Watch &entry : _watches)
        if (entry.inUse && entry.address == address)
            entry.inUse = false;
}

CWRTSPTimingListener::Activity CWRTSPTimingListener::activityForAddress(const CWSocketAddress &address)
{
    std::lock_guard lock(_packetCountsLock);
    // Returns a copy made under the lock, so the request count and the time belong together.
    for (const Watch &entry : _watches)
        if (entry.inUse && entry.address == address)
            return entry.activity;
    return {};
}

void CWRTSPTimingListener::receivedPacket(const uint8_t *packet, int socket, const struct sockaddr *fromAddress,
                                          socklen_t fromLength, double time)
{
    const CWSocketAddress from = CWSocketAddress::fromSockaddr(fromAddress, fromLength);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Timing listener: got packet %s from %s", qUtf8Printable(hexOf(packet, 32)),
                 qUtf8Printable(from.description()));
    // The second byte is the packet type. Anything but a request is dropped here, neither counted
    // nor answered.
    if (packet[1] != 0xD2) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Timing listener: rejected packet");
        return;
    }
    {
        CWRealtimeLockGuard lock(_packetCountsLock);
        for (Count &entry : _packetCounts)
            if (entry.inUse && entry.address.sameHost(from))
                ++entry.count;
        for (Watch &entry : _watches) {
            if (entry.inUse && entry.address == from) {
                ++entry.activity.requests;
                // The arrival time handed in by the caller, not the time at which the lock was
                // won.
                entry.activity.lastRequestTime = time;
            }
        }
    }

    uint8_t reply[32];
    // The four parts fill the reply completely: bytes 0 to 7 from the request with the type
    // changed to 0xD3, 8 to 15 origin, 16 to 23 arrival, 24 to 31 sending time.
    std::memcpy(reply, packet, 8);
    reply[1] = 0xD3;
    // The requester's send time comes back as the origin time.
    std::memcpy(reply + 8, packet + 24, 8);
    // The value is copied as it stands, with no byte swap here, so `RTPFromTime` has to return it
    // in wire order.
    const uint64_t received = RTPFromTime(time);
    std::memcpy(reply + 16, &received, 8);
    // A reply the local firewall refuses (EPERM) or that finds no room is sent again at once: the
    // receiver takes no sync before its first reply, and it asks again only a while later. A few
    // tries at most, and no waiting on this thread.
    for (int attempt = 0; attempt < kReplyAttempts; ++attempt) {
        // Taken again for every attempt: a retry with the first attempt's time would tell the
        // receiver a moment that has passed.
        const uint64_t sent = RTPFromTime(au_now());
        std::memcpy(reply + 24, &sent, 8);
        if (::sendto(socket, reply, sizeof reply, MSG_DONTWAIT, fromAddress, fromLength) >= 0) {
            FN_DEBUG_LOG(FNNetworkActivityChannel, "Timing listener: sent packet %s to %s", qUtf8Printable(hexOf(reply, 32)),
                         qUtf8Printable(from.description()));
            break;
        }
        // Kept at once, since the logging below may change errno before it is examined.
        const int error = errno;
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Timing listener: reply to %s not sent (%s)", qUtf8Printable(from.description()),
                     std::strerror(error));
        if (error != EPERM && error != ENOBUFS && error != EAGAIN && error != EWOULDBLOCK && error != EINTR)
            break;
    }

    // With the port set to 0 the events of one receiver fall together whatever port it sent from.
    // The event is posted even if no reply got out.
    const CWSocketAddress host = from.withPort(0);
    CWStatisticsManager::sharedManager().postEvent(3, kCWStatisticsTimingKey,
                                                   CWStatisticsObject::address(host.socketAddress(), host.length()));
}
