#pragma once
/// Answers the timing requests of every AirPlay 1 receiver (32-byte datagrams of type 0xD2) with
/// this computer's NTP time, and counts them per receiver while asked to, so that a session can
/// tell a receiver that never reached us (a firewall) from one that failed otherwise. While a
/// session plays it also follows when the receiver last asked, so that a receiver that stopped
/// taking audio (frozen, gone, or its session dropped) is noticed within seconds.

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

    /// What a watched receiver's timing port has sent.
    struct Activity
    {
        uint32_t requests = 0;
        double lastRequestTime = 0; // au_now() seconds of the last request; 0 before the first
    };
    /// Starts following the requests sent from `address` (host and timing port); a second watch
    /// of the same address starts it over.
    void watchAddress(const CWSocketAddress &address);
    void unwatchAddress(const CWSocketAddress &address);
    /// What came from a watched address since its watch began (nothing for one not watched).
    Activity activityForAddress(const CWSocketAddress &address);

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

    struct Watch
    {
        CWSocketAddress address;
        Activity activity;
        bool inUse = false;
    };
    // Sessions playing at once.
    static constexpr std::size_t kMaximumWatchedAddresses = 64;

    std::mutex _packetCountsLock; // guards both tables
    std::array<Count, kMaximumCountedAddresses> _packetCounts;
    std::array<Watch, kMaximumWatchedAddresses> _watches;
};
