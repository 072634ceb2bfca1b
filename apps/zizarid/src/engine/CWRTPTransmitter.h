#pragma once
/// Sends one RTP connection's audio packets, in order, on a thread of its own
/// ("com.rizudoza.CWRTPTransmitter"), so that the audio queue never waits on a socket. Packets
/// reach it through a fixed ring (no allocation, no lock); a send that fails is retried with a
/// bounded back-off, and one that finally fails is reported through the packet's error block.
///
/// While nothing waits in the ring and no retry is under way, the caller sends a batch itself,
/// non-blocking, unsealed packets several to a system call: waking the thread for every batch of
/// every speaker cost more than the sends. The first packet such a send does not take, and all
/// after it, go to the thread, which then retries as it does for its own.
///
/// For an AirPlay 2 receiver the transmitter seals every packet with the stream's audio key
/// before it goes out.

#include "engine/CWRTPPacket.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <semaphore>
#include <span>
#include <thread>

/// Seals one RTP packet for an AirPlay 2 receiver (the RTP header stays in clear).
class CWRTPPacketSealer
{
public:
    virtual ~CWRTPPacketSealer() = default;
    /// Seals `length` bytes at `packet` into `into` (at most `capacity` bytes; it may be the
    /// packet's own buffer); the sealed length, or -1 on failure.
    virtual long sealPacket(const uint8_t *packet, long length, uint8_t *into, long capacity) = 0;
};

class CWRTPTransmitter
{
public:
    /// Makes the sealer for a 32-byte AirPlay 2 audio key; none when sealing is not available.
    using SealerFactory = std::function<std::unique_ptr<CWRTPPacketSealer>(const QByteArray &key)>;
    /// Told the errno of a send that finally failed. Called on the transmitter's thread.
    using ErrorBlock = std::shared_ptr<const std::function<void(int error)>>;

    /// Packets that can wait at once; a packet that finds the ring full is dropped (and logged).
    static constexpr std::size_t kQueueCapacity = 1024;
    /// The bytes a sealed packet may take.
    static constexpr std::size_t kScratchSize = 4096;
    /// Rounds of a full interface queue (ENOBUFS) a packet may wait through before the send gives
    /// up: each waits up to half a second for the socket.
    static constexpr int kMaximumNoBufferRounds = 20;

    explicit CWRTPTransmitter(SealerFactory sealerFactory = {});
    ~CWRTPTransmitter();
    CWRTPTransmitter(const CWRTPTransmitter &) = delete;
    CWRTPTransmitter &operator=(const CWRTPTransmitter &) = delete;

    /// Only the first key counts, and only a 32-byte one: it makes the sealer.
    void setAP2SharedKey(const QByteArray &key);
    bool hasSealer() const { return mSealer.load(std::memory_order_acquire) != nullptr; }

    /// Queues the sending of one packet in one audio format on one socket. Real-time safe. False
    /// when the ring was full and the packet was dropped.
    bool send(const CWRTPPacketRef &packet, int32_t format, int socket, const ErrorBlock &onError);
    /// Queues several packets with one wake-up of the thread; the number queued (the rest found
    /// the ring full and were dropped).
    std::size_t sendPackets(std::span<const CWRTPPacketRef> packets, int32_t format, int socket, const ErrorBlock &onError);
    /// Waits until every send queued so far has run (or was dropped because the transmitter is
    /// closing).
    void finishAllSendsOnSocket(int socket);

    /// From now on queued packets are dropped unsent and retries and their waits end at once:
    /// the connection is closing or has halted.
    void stopSending();
    bool isStopped() const { return mStopped.load(std::memory_order_acquire); }

private:
    struct Entry
    {
        CWRTPPacketRef packet;
        ErrorBlock onError;
        std::binary_semaphore *fence = nullptr;
        int32_t format = 0;
        int socket = -1;
    };
    struct Cell
    {
        std::atomic<std::size_t> sequence;
        Entry entry;
    };

    bool _enqueue(Entry &&entry);
    /// Sends what it can of `packets` at once on the caller's thread, while the ring is empty and
    /// no retry is pending; how many went out (the rest are the thread's).
    std::size_t _sendNow(std::span<const CWRTPPacketRef> packets, int32_t format, int socket);
    /// `_sendNow` without a sealer: the packets' buffers in batches of one system call each.
    std::size_t _sendUnsealedNow(std::span<const CWRTPPacketRef> packets, int32_t format, int socket);
    /// The form of `packet` that goes out: sealed into the scratch for an AirPlay 2 receiver.
    /// Empty when it cannot be made. Only the holder of mSending may call it.
    std::span<const uint8_t> _wireForm(const CWRTPPacket &packet, int32_t format);
    bool _dequeue(Entry &entry);
    void _run();
    void _transmit(const Entry &entry);
    /// Sleeps up to `microseconds`, ending early when sending stops; false when it stopped.
    bool _pause(long microseconds);
    bool _waitWritable(int socket, int milliseconds);

    SealerFactory mSealerFactory;
    std::unique_ptr<CWRTPPacketSealer> _ap2Sealer;
    std::unique_ptr<uint8_t[]> _ap2Scratch;
    // The sealer as the thread sees it: published once, after the scratch is made.
    std::atomic<CWRTPPacketSealer *> mSealer{nullptr};
    bool _ap2LoggedFirstPacket = false;
    std::atomic<bool> mKeyGiven{false};

    // A bounded queue for many producers and one consumer (the audio queue and the control
    // listener's resends put; the thread takes).
    std::unique_ptr<Cell[]> mCells;
    alignas(64) std::atomic<std::size_t> mEnqueuePosition{0};
    alignas(64) std::size_t mDequeuePosition = 0;
    std::counting_semaphore<> mQueued{0};
    // Entries put in the ring and not yet handled by the thread (fences included).
    alignas(64) std::atomic<std::size_t> mPending{0};
    // Held by whoever sends at the moment, the thread or a caller sending at once: the sealer's
    // scratch and the retry state below are theirs alone while it is held.
    std::atomic<bool> mSending{false};

    std::atomic<bool> mStopped{false};
    std::atomic<bool> mExit{false};
    // Ends the thread's waits between retries when sending stops.
    int mWakeFd = -1;

    // A receiver that is gone answers every other send with ECONNREFUSED (the refusal of the
    // packet before), so the retries of one packet always succeed. The back-off therefore carries
    // over from packet to packet until a send goes through without a refusal.
    int mRefusedRetryCount = 0;
    long mRefusedDelay = 0;

    std::thread mThread;
};
