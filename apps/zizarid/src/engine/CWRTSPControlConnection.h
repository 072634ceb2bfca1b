#pragma once
/// The control port every AirPlay 1 session shares. It keeps the last packets sent (the recovery
/// list) and answers a receiver's resend requests (8 bytes, type 0xD5) from it through that
/// receiver's speaker, and it sends every registered receiver a sync packet (type 0xD4) each time
/// the stream has advanced by more than a second. A sync that could not go out (a local firewall
/// refused it, the socket buffer was full) is sent again with the next packets: a receiver waits
/// for its first sync before it plays anything, and the next regular one is a second away.
///
/// A resend request is a few bytes that can ask for a megabyte: each is served only for packets a
/// receiver could have lost (two seconds of audio at most), and each receiver for a few times
/// the stream's packet rate per second; what is asked beyond that is dropped and counted in the
/// receiver's statistics, so that a flood of requests never takes the sending threads from the
/// audio.
///
/// Lock order: the address table's lock, then the recovery list's. The audio queue appends to the
/// recovery list and sends the syncs; the listening thread answers resends; both are real-time
/// and never wait inside a lock (CWRealtimeLockGuard).

#include "engine/CWALACEncoder.h"
#include "engine/CWAudioRTPPacketizer.h"
#include "engine/CWRTPPacket.h"
#include "engine/CWSocketAddress.h"
#include "engine/CWUDPListener.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CWRTSPControlConnection;

/// The speaker of a registered receiver.
class CWRTSPControlConnectionDelegate
{
public:
    virtual ~CWRTSPControlConnectionDelegate() = default;
    /// Sends `resendPacket` again on the speaker's audio connection. Listening thread: must not
    /// block.
    virtual void controlConnection(CWRTSPControlConnection &connection, const CWRTPPacketRef &resendPacket) = 0;
    /// The speaker's sync offset in seconds, added to the receiver's latency.
    virtual float controlConnectionLatencyAdjustment(CWRTSPControlConnection &connection) = 0;
};

class CWRTSPControlConnection : public CWUDPListener
{
public:
    /// Packets kept for resends, at least (a batch is never cut).
    static constexpr std::size_t kRecoveryListLength = 1000;
    /// Frames per second of the stream.
    static constexpr uint32_t kSampleRate = 44100;
    /// The most packets one resend request is served for: two seconds of audio, more than a
    /// receiver's buffer can be missing.
    static constexpr uint16_t kMaximumResendCount = 2 * kSampleRate / RTPFramesPerPacket;
    /// The packets one receiver may have resent per second: four times the stream's rate.
    static constexpr uint32_t kResendBudgetPerSecond = 4 * kSampleRate / RTPFramesPerPacket;

    static CWRTSPControlConnection &sharedListener();

    /// A private control connection (tests and benchmarks); sessions use the shared one.
    CWRTSPControlConnection();
    ~CWRTSPControlConnection() override;

    /// Registers a receiver's control address (socket address bytes) with its speaker, which is
    /// not kept alive. An address registered again keeps its entry and gets the new delegate.
    void addAddress(const QByteArray &address, std::weak_ptr<CWRTSPControlConnectionDelegate> delegate);
    /// Forgets the address, and that it had its first sync.
    void removeAddress(const QByteArray &address);

    /// Appends sent packets to the recovery list (oldest first) and publishes the RTP timestamp
    /// that follows them, paired with the time (seconds on the clock of `au_now`) at which the
    /// audio of that timestamp was captured. Syncs carry this pair, so they describe the audio's
    /// own timeline however late the packets were made.
    void addPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t finalTimestamp,
                       double finalTimestampTime);
    /// The same, for audio captured just now.
    void addPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t finalTimestamp);
    /// Sends syncs when the stream has advanced by more than a second since the last ones, and
    /// to a receiver whose last sync could not be sent.
    void sendSyncIfNecessary();
    /// Sends a sync to every registered receiver.
    void sendSync();

    /// Packets in the recovery list.
    std::size_t recoveryListCount() const;

protected:
    int defaultPort() const override { return 6002; }
    std::size_t packetSize() const override { return 8; }
    void receivedPacket(const uint8_t *packet, int socket, const struct sockaddr *fromAddress, socklen_t fromLength,
                        double time) override;

private:
    struct Receiver
    {
        CWSocketAddress address;
        std::weak_ptr<CWRTSPControlConnectionDelegate> delegate;
        // The resend budget: packets granted in the second that began at resendWindowStart
        // (engine clock). Only the listening thread touches them, under the table's lock.
        double resendWindowStart = 0.0;
        uint32_t resendsInWindow = 0;
        // Its last sync could not be sent: it gets one with the next packets.
        bool syncOwed = false;
    };

    /// What is left of the receiver's budget for the second that `time` falls in.
    static uint32_t _resendBudgetLeftLocked(Receiver &receiver, double time);
    /// How many of `wanted` packets the receiver may have resent now, taken from its budget.
    static uint32_t _grantResendsLocked(Receiver &receiver, uint32_t wanted, double time);
    /// Sends a sync to every receiver, or only to those owed one.
    void _sendSyncLocked(bool onlyOwed);
    bool _isSyncedLocked(const CWSocketAddress &address) const;
    void _forgetSyncedLocked(const CWSocketAddress &address);

    // The address table and the sync state ("the object's monitor").
    mutable std::mutex mAddressesLock;
    std::vector<Receiver> mAddresses;
    std::vector<CWSocketAddress> mSyncedAddresses;

    // The recovery list: a ring, oldest packet at mRecoveryHead. Its storage is made up front and
    // grows only for a batch larger than all it can hold.
    mutable std::mutex mRecoveryListLock;
    std::vector<CWRTPPacketRef> mRecoveryList;
    std::size_t mRecoveryHead = 0;
    std::size_t mRecoveryCount = 0;

    // The published timestamp and its capture time, written together by the audio queue alone
    // and read without a lock: mTimeSequence is odd while they change.
    std::atomic<uint32_t> mTimeSequence{0};
    std::atomic<uint32_t> mTimestamp{0};
    std::atomic<double> mTimestampTime{0.0};
    std::atomic<bool> mHasTimestamp{false};
    std::atomic<uint32_t> mLastSyncTimestamp{0};
    // Some receiver's last sync could not be sent.
    std::atomic<bool> mSyncOwed{false};
};
