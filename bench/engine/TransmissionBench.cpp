// The real-time work of sending: the resend walk of the control listener over a full recovery
// list, and the audio queue's hand-off of each packet batch (to the RTP connection's transmitter,
// the recovery list and the sync check). "allocs_per_packet" counts the heap allocations the
// audio side makes per packet after warm-up; it must stay 0.

#include "../shell/AllocationCounter.h"

#include "engine/CWAudioRTPPacketizer.h"
#include "engine/CWRTPConnection.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "shell/CWStatisticsManager.h"

#include <benchmark/benchmark.h>

#include <QtEndian>

#include <atomic>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

CWRTPPacketRef packet(uint16_t sequence, uint32_t timestamp)
{
    const auto form = [&] {
        CWRTPPacket::Data data;
        data.length = CWRTPHeaderSize + 1000; // about an ALAC packet of music
        data.bytes = std::make_unique<uint8_t[]>(data.length);
        data.bytes[0] = 0x80;
        data.bytes[1] = 0x60;
        qToBigEndian(sequence, data.bytes.get() + 2);
        qToBigEndian(timestamp, data.bytes.get() + 4);
        return data;
    };
    return std::make_shared<const CWRTPPacket>(form(), form(), form());
}

/// The batches of a stream: 12 packets of 352 frames each, as 4096-frame buffers give.
CWAudioRTPPacketizer::PacketList batch(uint16_t &sequence, uint32_t &timestamp)
{
    CWAudioRTPPacketizer::PacketList list;
    for (int i = 0; i < 12; ++i, ++sequence, timestamp += 352)
        list.push_back(packet(sequence, timestamp));
    return list;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

class CountingDelegate : public CWRTSPControlConnectionDelegate
{
public:
    void controlConnection(CWRTSPControlConnection &, const CWRTPPacketRef &) override { ++resent; }
    float controlConnectionLatencyAdjustment(CWRTSPControlConnection &) override { return 0.0f; }
    uint64_t resent = 0;
};

/// The listener's entry point, called here directly instead of from its thread.
class BenchControlConnection : public CWRTSPControlConnection
{
public:
    using CWRTSPControlConnection::receivedPacket;
};

// A resend request from a registered receiver against a full list of 1000 packets: the whole
// list is walked whatever is asked. Arg: how many packets the request asks for.
void BM_ResendWalkFullRecoveryList(benchmark::State &state)
{
    BenchControlConnection control;
    const sockaddr_in receiver = loopback(6001);
    auto delegate = std::make_shared<CountingDelegate>();
    control.addAddress(QByteArray(reinterpret_cast<const char *>(&receiver), sizeof receiver), delegate);
    uint16_t sequence = 0;
    uint32_t timestamp = 0x10000000;
    while (control.recoveryListCount() < CWRTSPControlConnection::kRecoveryListLength)
        control.addPacketList(batch(sequence, timestamp), timestamp);

    uint8_t request[8] = {0x80, 0xD5, 0x00, 0x01};
    qToBigEndian(uint16_t(sequence - 500), request + 4); // the middle of the list
    qToBigEndian(uint16_t(state.range(0)), request + 6);
    const std::uint64_t before = allocationsOnThisThread();
    for (auto _ : state)
        control.receivedPacket(request, -1, reinterpret_cast<const sockaddr *>(&receiver), sizeof receiver, 0.0);
    state.counters["allocs_per_request"] =
        benchmark::Counter(double(allocationsOnThisThread() - before), benchmark::Counter::kAvgIterations);
    state.counters["resent_per_request"] = benchmark::Counter(double(delegate->resent), benchmark::Counter::kAvgIterations);
}

/// A receiver's audio port that reads and drops everything, so that the transmitter never waits.
class DrainingReceiver
{
public:
    DrainingReceiver()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin = loopback(0);
        ::bind(m_socket, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
        socklen_t length = sizeof sin;
        ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&sin), &length);
        m_port = ntohs(sin.sin_port);
        const int buffer = 4 * 1024 * 1024;
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        m_thread = std::thread([this] {
            char datagram[2048];
            while (!m_stop) {
                pollfd fd{m_socket, POLLIN, 0};
                if (::poll(&fd, 1, 50) > 0)
                    while (::recv(m_socket, datagram, sizeof datagram, MSG_DONTWAIT) > 0) {
                    }
            }
        });
    }
    ~DrainingReceiver()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_socket);
    }
    uint16_t port() const { return m_port; }

private:
    int m_socket = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One batch of 12 packets as the audio queue hands it on: to the RTP connection (statistics event
// and transmitter queue per packet), to the recovery list, and the sync check. Timed per packet.
void BM_AudioSideHandOffPerPacket(benchmark::State &state)
{
    DrainingReceiver receiver;
    CWRemoteSpeakerPersonality personality;
    personality.setAudioFormat(CWAudioFormatEncryptedALAC);
    const sockaddr_in address = loopback(receiver.port());
    auto rtp = std::make_shared<CWRTPConnection>(QByteArray(reinterpret_cast<const char *>(&address), sizeof address),
                                                 &personality, std::weak_ptr<CWRTPConnectionDelegate>());
    CWRTPStartState start;
    start.networkPort = receiver.port();
    if (rtp->openWithState(start)) {
        state.SkipWithError("cannot open the RTP connection");
        return;
    }
    static int speaker = 0;
    CWStatisticsManager::sharedManager().registerSpeaker(&speaker);
    CWStatisticsManager::sharedManager().registerObject(rtp.get(), &speaker);
    // One receiver registered for syncs. The control port itself is not bound (it would listen on
    // every address): the syncs are built, and only their final send is left out.
    CWRTSPControlConnection control;
    control.addAddress(QByteArray(reinterpret_cast<const char *>(&address), sizeof address), std::make_shared<CountingDelegate>());

    // Batches made up front: building packets is the packetizer's cost, not the hand-off's.
    uint16_t sequence = 0;
    uint32_t timestamp = 0x10000000;
    std::vector<std::pair<CWAudioRTPPacketizer::PacketList, uint32_t>> batches;
    for (int i = 0; i < 256; ++i) {
        auto list = batch(sequence, timestamp);
        batches.emplace_back(std::move(list), timestamp);
    }
    for (const auto &[list, end] : batches) // warm-up: the recovery list and the queue are full once
        control.addPacketList(list, end);

    size_t next = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        if (next % 64 == 0) {
            // Let the transmitter empty its queue (768 packets of 1024) outside the timing.
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            state.ResumeTiming();
        }
        const auto &[list, end] = batches[next++ % batches.size()];
        const std::uint64_t before = allocationsOnThisThread();
        rtp->sendPacketList(list);
        control.addPacketList(list, end);
        control.sendSyncIfNecessary();
        allocations += allocationsOnThisThread() - before;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 12);
    state.counters["ns_per_packet"] =
        benchmark::Counter(double(state.iterations()) * 12, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_packet"] = benchmark::Counter(double(allocations) / 12.0, benchmark::Counter::kAvgIterations);
    rtp->close();
    CWStatisticsManager::sharedManager().deregisterSpeaker(&speaker);
}

} // namespace

BENCHMARK(BM_ResendWalkFullRecoveryList)->Arg(1)->Arg(16)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioSideHandOffPerPacket)->Unit(benchmark::kMicrosecond)->UseRealTime();
