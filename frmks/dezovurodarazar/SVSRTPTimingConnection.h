#pragma once
/// A session's timing connection: asks the sender for the time once a second and keeps the
/// offset between the sender's clock and ours. Only replies to our own recent requests count.
///
/// A reply measures the offset with an error of at most half its round trip (the way there and
/// the way back may differ by all of it), and a reply held up on either side (a loaded machine, a
/// busy network) can be off by milliseconds. Of the latest replies the offset is taken from the
/// one that measured best: the shortest round trip, a reply's error bound growing with its age as
/// two clocks can drift apart. The offset changes only when that reply disagrees with it by more
/// than its bound.

#include "dezovurodarazar/SVSRTPConnection.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class SVSRTPTimingConnection final : public SVSRTPConnection
{
public:
    static constexpr int kPreferredPort = 6002;
    static constexpr uint8_t kTimingReplyPayloadType = 83;
    /// How many of our latest requests a reply may answer.
    static constexpr size_t kRecentRequests = 16;
    /// How many of the latest replies the offset is chosen from.
    static constexpr size_t kClockFilterLength = 8;
    /// How fast a reply's error bound grows with its age (seconds a second): the drift of two
    /// ordinary quartz clocks.
    static constexpr double kClockDriftBound = 15e-6;

    /// Binds, and sends to the sender's host at `timingPort`. Null when the socket cannot be made.
    static std::unique_ptr<SVSRTPTimingConnection> connectionWithAddress(int timingPort, SVSRTPConnectionOwner *owner,
                                                                         int preferredPort = kPreferredPort);
    ~SVSRTPTimingConnection() override;

    /// Starts the reading thread and the thread that pings once a second.
    void run() override;
    void stop() override;
    /// RECORD: six pings 3 ms apart.
    void sendInitialPings();

    /// Seconds; NaN until the first valid reply.
    double clockDelta() const { return mClockDelta.load(); }

    /// The clock the pings and replies are measured on (`au_now` unless a test replaces it). A
    /// replaced clock is read as a reply is handled: its time does not pass while a datagram
    /// waits, so the time a reply waited unread is not taken off.
    void setClock(std::function<double()> clock)
    {
        mClock = std::move(clock);
        mClockIsArrivalTime = false;
    }

protected:
    bool acceptsPayloadType(uint8_t payloadType) const override;
    void handlePacket(std::span<const uint8_t> data, uint8_t payloadType) override;
    QString className() const override { return QStringLiteral("SVSRTPTimingConnection"); }

private:
    SVSRTPTimingConnection(SVSRTPConnectionOwner *owner, int preferredPort, int timingPort);
    void _sendPing();
    void _processTimingPacket(std::span<const uint8_t> data);
    void _sendingThread();

    sockaddr_storage mTimingAddress{};
    std::function<double()> mClock;
    /// Whether the time a reply waited unread is taken off the clock's reading when it is handled.
    bool mClockIsArrivalTime = true;
    std::atomic<double> mClockDelta;
    std::atomic<uint16_t> mSeqNum{0};
    // The send times (as on the wire) of our latest requests; 0 for a free slot.
    std::array<std::atomic<uint64_t>, kRecentRequests> mRecentRequests{};
    /// The latest replies' measurements (the reading thread's alone).
    struct Measurement
    {
        double offset = 0;
        double roundTrip = 0;
        double receivedAt = 0; // on our clock
    };
    std::array<Measurement, kClockFilterLength> mMeasurements{};
    size_t mMeasurementCount = 0;
    std::thread mSendingThread;
};
