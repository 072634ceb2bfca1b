#include "engine/CWRTSPControlConnection.h"

#include "zirorez/au_time.h"
#include "engine/CWRealtimeLock.h"
#include "zirorez/RTPFromTime.h"
#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsManager.h"
#include "shell/CWStatisticsStorage.h"
#include "virirez/FNDebugCenter.h"

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <thread>

namespace {

// Receivers a session usually has at once; more only grow the tables (outside the audio path).
constexpr std::size_t kExpectedReceivers = 64;
// Room for the kept packets and the batch being added, so that normal batches never allocate.
constexpr std::size_t kInitialRecoveryCapacity = 2048;

// The receiver's latency before the speaker's own adjustment, in seconds.
constexpr float kBaseLatency = 1.75f;
// An adjustment beyond this is suspicious (it is logged, and used).
constexpr float kMaximumLatencyAdjustment = 10.0f;

uint16_t readBigEndian16(const uint8_t *bytes)
{
    return uint16_t((bytes[0] << 8) | bytes[1]);
}

} // namespace

CWRTSPControlConnection &CWRTSPControlConnection::sharedListener()
{
    return static_cast<CWRTSPControlConnection &>(
        sharedListenerOfClass(typeid(CWRTSPControlConnection), [] { return new CWRTSPControlConnection(); }));
}

CWRTSPControlConnection::CWRTSPControlConnection() : CWUDPListener(QStringLiteral("CWRTSPControlConnection"))
{
    mAddresses.reserve(kExpectedReceivers);
    mSyncedAddresses.reserve(kExpectedReceivers);
    mRecoveryList.resize(kInitialRecoveryCapacity);
}

CWRTSPControlConnection::~CWRTSPControlConnection()
{
    // The listening thread serves resends from the tables below: it ends before they go.
    stopListeningForGood();
}

void CWRTSPControlConnection::addAddress(const QByteArray &address, std::weak_ptr<CWRTSPControlConnectionDelegate> delegate)
{
    const CWSocketAddress receiver = CWSocketAddress::fromBytes(address);
    if (!receiver.isValid())
        return;
    std::lock_guard lock(mAddressesLock);
    for (Receiver &entry : mAddresses) {
        if (entry.address == receiver) {
            entry.delegate = std::move(delegate);
            return;
        }
    }
    mAddresses.push_back(Receiver{receiver, std::move(delegate)});
}

void CWRTSPControlConnection::removeAddress(const QByteArray &address)
{
    const CWSocketAddress receiver = CWSocketAddress::fromBytes(address);
    std::lock_guard lock(mAddressesLock);
    std::erase_if(mAddresses, [&](const Receiver &entry) { return entry.address == receiver; });
    _forgetSyncedLocked(receiver);
}

bool CWRTSPControlConnection::_isSyncedLocked(const CWSocketAddress &address) const
{
    return std::find(mSyncedAddresses.begin(), mSyncedAddresses.end(), address) != mSyncedAddresses.end();
}

void CWRTSPControlConnection::_forgetSyncedLocked(const CWSocketAddress &address)
{
    std::erase(mSyncedAddresses, address);
}

std::size_t CWRTSPControlConnection::recoveryListCount() const
{
    std::lock_guard lock(mRecoveryListLock);
    return mRecoveryCount;
}

void CWRTSPControlConnection::addPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t finalTimestamp)
{
    addPacketList(packets, finalTimestamp, au_now());
}

void CWRTSPControlConnection::addPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t finalTimestamp,
                                            double finalTimestampTime)
{
    {
        CWRealtimeLockGuard lock(mRecoveryListLock);
        const std::size_t before = mRecoveryCount;
        std::size_t capacity = mRecoveryList.size();
        if (before + packets.size() > capacity) {
            // A batch larger than the reserve: the only time the list allocates.
            std::vector<CWRTPPacketRef> grown(std::max(capacity * 2, before + packets.size()));
            for (std::size_t i = 0; i < before; ++i)
                grown[i] = std::move(mRecoveryList[(mRecoveryHead + i) % capacity]);
            mRecoveryList.swap(grown);
            mRecoveryHead = 0;
            capacity = mRecoveryList.size();
        }
        for (const CWRTPPacketRef &packet : packets)
            mRecoveryList[(mRecoveryHead + mRecoveryCount++) % capacity] = packet;
        if (mRecoveryCount > kRecoveryListLength) {
            // Trim to the length, but never into the batch just added.
            std::size_t remove = std::min(mRecoveryCount - kRecoveryListLength, before);
            mRecoveryCount -= remove;
            while (remove-- > 0) {
                mRecoveryList[mRecoveryHead].reset();
                mRecoveryHead = (mRecoveryHead + 1) % capacity;
            }
        }
    }
    const uint32_t sequence = mTimeSequence.load(std::memory_order_relaxed);
    mTimeSequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    mTimestamp.store(finalTimestamp, std::memory_order_relaxed);
    mTimestampTime.store(finalTimestampTime, std::memory_order_relaxed);
    mTimeSequence.store(sequence + 2, std::memory_order_release);
    mHasTimestamp.store(true, std::memory_order_seq_cst);
}

void CWRTSPControlConnection::sendSyncIfNecessary()
{
    const uint32_t advance = mTimestamp.load() - mLastSyncTimestamp.load();
    if (advance > kSampleRate) {
        sendSync();
    } else if (mSyncOwed.load(std::memory_order_acquire)) {
        CWRealtimeLockGuard lock(mAddressesLock);
        _sendSyncLocked(true);
    }
}

void CWRTSPControlConnection::sendSync()
{
    CWRealtimeLockGuard lock(mAddressesLock);
    _sendSyncLocked(false);
}

void CWRTSPControlConnection::_sendSyncLocked(bool onlyOwed)
{
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Sending sync packets to %lu devices", static_cast<unsigned long>(mAddresses.size()));
    uint32_t timestamp = 0;
    double timestampTime = 0.0;
    for (;;) {
        const uint32_t before = mTimeSequence.load(std::memory_order_acquire);
        timestamp = mTimestamp.load(std::memory_order_relaxed);
        timestampTime = mTimestampTime.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && mTimeSequence.load(std::memory_order_relaxed) == before)
            break;
        std::this_thread::yield();
    }
    if (mHasTimestamp.load()) {
        withSockets([&](int socket4, int socket6) {
            for (Receiver &receiver : mAddresses) {
                if (onlyOwed && !receiver.syncOwed)
                    continue;
                float adjustment = 0.0f;
                if (const auto delegate = receiver.delegate.lock())
                    adjustment = delegate->controlConnectionLatencyAdjustment(*this);
                if (!std::isfinite(adjustment))
                    adjustment = 0.0f; // never a NaN into the stream's timing
                if (std::fabs(adjustment) > kMaximumLatencyAdjustment)
                    FN_DEBUG_LOG(FNNetworkActivityChannel, "Bad latency adjustment value %f for %s %p", double(adjustment),
                                 qUtf8Printable(receiver.address.description()),
                                 static_cast<const void *>(receiver.delegate.lock().get()));
                const float latency = kBaseLatency + adjustment;

                const bool first = !_isSyncedLocked(receiver.address);
                if (first)
                    FN_DEBUG_LOG(FNNetworkActivityChannel, "Sending first sync to %s", qUtf8Printable(receiver.address.description()));
                // The timestamp the receiver should be playing now, in modular 32-bit arithmetic
                // so that it stays exact when the stream's timestamp wraps.
                const auto latencyFrames = int64_t(double(kSampleRate) * double(latency));
                const uint32_t playing = timestamp - uint32_t(latencyFrames);

                uint8_t sync[20];
                sync[0] = first ? 0x90 : 0x80;
                sync[1] = 0xD4;
                sync[2] = 0x00;
                sync[3] = 0x07;
                qToBigEndian(playing, sync + 4);
                // When that timestamp's audio was captured, not when this packet leaves: a late
                // sending thread must not move the receiver's timeline.
                const uint64_t time = RTPFromTime(timestampTime);
                std::memcpy(sync + 8, &time, 8);
                qToBigEndian(timestamp, sync + 16);
                FN_DEBUG_LOG(FNNetworkActivityChannel, "Built sync packet with timestamp %u latency %f", timestamp, double(latency));

                const int socket = receiver.address.family() == AF_INET ? socket4 : socket6;
                if (socket < 0)
                    continue;
                FN_DEBUG_LOG(FNNetworkActivityChannel, "Sending sync packet %s to %s",
                             QByteArray(reinterpret_cast<const char *>(sync), sizeof sync).toHex(' ').constData(),
                             qUtf8Printable(receiver.address.description()));
                if (::sendto(socket, sync, sizeof sync, MSG_DONTWAIT, receiver.address.socketAddress(),
                             receiver.address.length()) < 0) {
                    // Refused by a local firewall rule (EPERM) or no room: the receiver would wait
                    // a second for the next one, and before its first sync it plays nothing.
                    FN_DEBUG_LOG(FNNetworkActivityChannel, "Sync packet to %s not sent (%s), sending it again with the next packets",
                                 qUtf8Printable(receiver.address.description()), std::strerror(errno));
                    receiver.syncOwed = true;
                    continue;
                }
                receiver.syncOwed = false;
                // Only a sync that went out counts as the first: one that was refused is sent
                // again as the first.
                if (first)
                    mSyncedAddresses.push_back(receiver.address);
            }
        });
    }
    mSyncOwed.store(std::any_of(mAddresses.begin(), mAddresses.end(), [](const Receiver &receiver) { return receiver.syncOwed; }),
                    std::memory_order_release);
    if (!onlyOwed)
        mLastSyncTimestamp.store(timestamp);
}

uint32_t CWRTSPControlConnection::_resendBudgetLeftLocked(Receiver &receiver, double time)
{
    // A fixed one-second window per receiver: plain counters, touched by this thread alone.
    if (time >= receiver.resendWindowStart + 1.0 || time < receiver.resendWindowStart) {
        receiver.resendWindowStart = time;
        receiver.resendsInWindow = 0;
    }
    return kResendBudgetPerSecond - receiver.resendsInWindow;
}

uint32_t CWRTSPControlConnection::_grantResendsLocked(Receiver &receiver, uint32_t wanted, double time)
{
    const uint32_t granted = std::min(wanted, _resendBudgetLeftLocked(receiver, time));
    receiver.resendsInWindow += granted;
    return granted;
}

void CWRTSPControlConnection::receivedPacket(const uint8_t *packet, int, const struct sockaddr *fromAddress,
                                             socklen_t fromLength, double time)
{
    if (packet[1] != 0xD5) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Got bad recovery packet, marker is %s, payload is %d",
                     (packet[1] & 0x80) ? "ON" : "OFF", packet[1] & 0x7F);
        return;
    }
    const CWSocketAddress sender = CWSocketAddress::fromSockaddr(fromAddress, fromLength);

    CWRealtimeLockGuard addressesLock(mAddressesLock);
    const auto receiver = std::find_if(mAddresses.begin(), mAddresses.end(),
                                       [&](const Receiver &entry) { return entry.address == sender; });
    if (receiver == mAddresses.end()) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Got recovery packet from unknown address %s", qUtf8Printable(sender.description()));
        return;
    }
    const auto delegate = receiver->delegate.lock();
    const uint16_t first = readBigEndian16(packet + 4);
    const uint16_t requested = readBigEndian16(packet + 6);
    FN_DEBUG_LOG(FNNetworkActivityChannel, "Got recovery packet from %s, requesting sequence number %u, count %u",
                 qUtf8Printable(sender.description()), unsigned(first), unsigned(requested));

    const CWStatisticsObject statisticsObject = CWStatisticsObject::address(sender.socketAddress(), sender.length());
    CWStatisticsManager &statistics = CWStatisticsManager::sharedManager();
    // More than two seconds is more than a receiver's buffer can miss: only the first two are
    // served. Beyond the receiver's budget the request is cut or dropped, and counted.
    const uint32_t wanted = std::min<uint32_t>(requested, kMaximumResendCount);
    if (wanted == 0)
        return;
    // A receiver whose budget is spent is refused before the list is looked at: a flood costs
    // no more than that.
    if (_resendBudgetLeftLocked(*receiver, time) == 0) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Resend budget of %s spent, refusing %u packets",
                     qUtf8Printable(sender.description()), unsigned(wanted));
        statistics.postEvent(CWStatisticsEventRecoveryRefused, kCWStatisticsAudioKey, statisticsObject);
        return;
    }

    CWRealtimeLockGuard recoveryLock(mRecoveryListLock);
    // The packets asked for that the list still holds, in the order they were sent: only those
    // are taken from the budget, so that what the budget grants is what goes out.
    std::array<uint16_t, kMaximumResendCount> matches;
    std::size_t available = 0;
    const std::size_t capacity = mRecoveryList.size();
    int minimum = 0x10000, maximum = -1;
    for (std::size_t i = 0; i < mRecoveryCount && available < wanted; ++i) {
        const std::size_t index = (mRecoveryHead + i) % capacity;
        const uint16_t sequence = mRecoveryList[index]->sequenceNumber();
        minimum = std::min<int>(minimum, sequence);
        maximum = std::max<int>(maximum, sequence);
        // Its distance from the first asked for, modulo 2^16: exact across the wrap of the
        // sequence numbers.
        if (uint16_t(sequence - first) < wanted)
            matches[available++] = uint16_t(i);
    }
    if (available < wanted)
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Couldn't find some requested packets, min seq num examined %d, max %d", minimum,
                     maximum);
    const uint32_t granted = _grantResendsLocked(*receiver, uint32_t(available), time);
    if (granted < available) {
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Resend budget of %s spent, refusing %u of %u packets",
                     qUtf8Printable(sender.description()), unsigned(available - granted), unsigned(available));
        statistics.postEvent(CWStatisticsEventRecoveryRefused, kCWStatisticsAudioKey, statisticsObject);
    }
    for (uint32_t i = 0; i < granted; ++i) {
        statistics.postEvent(3, kCWStatisticsAudioKey, statisticsObject);
        statistics.postEvent(3, kCWStatisticsAudioRecoveryTimingKey, statisticsObject);
    }
    for (uint32_t i = 0; i < granted; ++i) {
        const CWRTPPacketRef &packet = mRecoveryList[(mRecoveryHead + matches[i]) % capacity];
        FN_DEBUG_LOG(FNNetworkActivityChannel, "Found sequence number %u in cache, sending it", unsigned(packet->sequenceNumber()));
        if (delegate)
            delegate->controlConnection(*this, packet);
    }
}
