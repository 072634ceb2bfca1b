#pragma once
/// Answers the timing requests of every AirPlay 1 receiver (32-byte datagrams of type 0xD2) with
/// this computer's NTP time, and counts them per receiver while asked to, so that a session can
/// tell a receiver that never reached us (a firewall) from one that failed otherwise.

#include "engine/CWSocketAddress.h"
#include "engine/CWUDPListener.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <mutex>

class CWRTSPTimingListener : public CWUDPListener
{
public:
    static CWRTSPTimingListener &sharedListener();

    /// A private listener (tests and benchmarks); sessions use the shared one.
    CWRTSPTimingListener();
    ~CWRTSPTimingListener() override;

    /// Starts counting the timing requests from the receiver at `address` (socket address bytes;
    /// the host counts, not the port, since requests come from the receiver's timing port).
    void beginCountingForAddress(const QByteArray &address);
    /// The number counted since `beginCountingForAddress` (0 when none), and stops counting.
    uint32_t endCountingForAddress(const QByteArray &address);

protected:
    int defaultPort() const override { return 6002; }
    std::size_t packetSize() const override { return 32; }
    void receivedPacket(const uint8_t *packet, int socket, const struct sockaddr *fromAddress, socklen_t fromLength,
                        double time) override;

private:
    struct Count
    {
        CWSocketAddress address;
        uint32_t count = 0;
        bool inUse = false;
    };
    // Receivers being counted at once: one per RECORD in progress.
    static constexpr std::size_t kMaximumCountedAddresses = 64;

    std::mutex _packetCountsLock;
    std::array<Count, kMaximumCountedAddresses> _packetCounts;
};
