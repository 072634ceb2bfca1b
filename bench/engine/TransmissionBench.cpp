// The real-time work of sending: the resend walk of the control listener over a full recovery
// list, and the audio queue's hand-off of each packet batch (to the RTP connection's transmitter,
// the recovery list and the sync check). "allocs_per_packet" counts the heap allocations the
// audio side makes per packet after warm-up; it must stay 0.
//
// BM_ResendRequestFlood is what a receiver (or whoever sends from its address) costs the sender
// by asking for everything over and over: 10,000 requests a second of 0xFFFF packets each, on
// loopback, while the audio goes on at its pace. It binds the control port, so run it inside
// scripts/testenv.

#include "../shell/AllocationCounter.h"

#include "engine/CWAudioRTPPacketizer.h"
#include "engine/CWRTPConnection.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "shell/CWStatisticsManager.h"

#include <benchmark/benchmark.h>

#include <QtEndian>

#include <QDir>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <pthread.h>
#include <time.h>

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

/// The batches of a stream: 12 packets of RTPFramesPerPacket frames each, as 4096-frame buffers give.
CWAudioRTPPacketizer::PacketList batch(uint16_t &sequence, uint32_t &timestamp)
{
    CWAudioRTPPacketizer::PacketList list;
    for (int i = 0; i < 12; ++i, ++sequence, timestamp += RTPFramesPerPacket)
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
    void controlConnection(CWRTSPControlConnection &, const CWRTPPacketRef &packet) override
    {
        resent.fetch_add(1, std::memory_order_relaxed);
        if (rtp)
            rtp->sendPacket(packet); // as the speaker does: again on its audio connection
    }
    float controlConnectionLatencyAdjustment(CWRTSPControlConnection &) override { return 0.0f; }
    std::atomic<uint64_t> resent{0};
    std::shared_ptr<CWRTPConnection> rtp;
};

/// The listener's entry point, called here directly instead of from its thread.
class BenchControlConnection : public CWRTSPControlConnection
{
public:
    using CWRTSPControlConnection::receivedPacket;
};

// A resend request from a registered receiver against a full list of 1000 packets: the whole
// list is walked whatever is asked. Arg: how many packets the request asks for (served for two
// seconds of packets at most). Each request comes a second after the one before, so that the
// receiver's resend budget never runs out here.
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
    double time = 0.0;
    for (auto _ : state)
        control.receivedPacket(request, -1, reinterpret_cast<const sockaddr *>(&receiver), sizeof receiver, time += 1.0);
    state.counters["allocs_per_request"] =
        benchmark::Counter(double(allocationsOnThisThread() - before), benchmark::Counter::kAvgIterations);
    state.counters["resent_per_request"] = benchmark::Counter(double(delegate->resent.load()), benchmark::Counter::kAvgIterations);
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
                    while (::recv(m_socket, datagram, sizeof datagram, MSG_DONTWAIT) > 0)
                        m_received.fetch_add(1, std::memory_order_relaxed);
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
    /// Sends from the receiver's own address (its audio port is its control port too).
    void sendTo(uint16_t port, const void *datagram, size_t length) const
    {
        const sockaddr_in to = loopback(port);
        ::sendto(m_socket, datagram, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }
    uint64_t received() const { return m_received.load(std::memory_order_relaxed); }
    /// The CPU time its reading thread used so far.
    double cpuSeconds() { return threadCPUSeconds(m_thread); }

    static double threadCPUSeconds(std::thread &thread)
    {
        clockid_t clock;
        timespec used{};
        if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
            return 0.0;
        return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
    }

private:
    int m_socket = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_received{0};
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

/// The CPU time (seconds) of this process's threads of that name, from the scheduler's account.
double namedThreadsCPUSeconds(const QByteArray &name)
{
    double seconds = 0.0;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile schedstat(QStringLiteral("/proc/self/task/%1/schedstat").arg(task));
        if (schedstat.open(QIODevice::ReadOnly))
            seconds += schedstat.readAll().split(' ').value(0).toDouble() / 1e9; // ns on a processor
    }
    return seconds;
}

double processCPUSeconds()
{
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return double(used.tv_sec) + double(used.tv_nsec) / 1e9;
}

// A session's control listener and RTP connection to one receiver, a full recovery list, and the
// audio going on: one iteration is one batch of 12 packets at its time (95.8 ms). Meanwhile a
// thread sends 100 resend requests of 0xFFFF packets from the oldest kept every 10 ms from the
// receiver's address. The CPU figures are percentages of one core over the run; "sender_cpu_pct"
// is the whole process less the stand-in receiver's two threads.
void BM_ResendRequestFlood(benchmark::State &state)
{
    DrainingReceiver receiver;
    CWRemoteSpeakerPersonality personality;
    personality.setAudioFormat(CWAudioFormatEncryptedALAC);
    const sockaddr_in address = loopback(receiver.port());
    const QByteArray addressBytes(reinterpret_cast<const char *>(&address), sizeof address);
    auto delegate = std::make_shared<CountingDelegate>();
    delegate->rtp = std::make_shared<CWRTPConnection>(addressBytes, &personality, std::weak_ptr<CWRTPConnectionDelegate>());
    CWRTPStartState start;
    start.networkPort = receiver.port();
    if (delegate->rtp->openWithState(start)) {
        state.SkipWithError("cannot open the RTP connection");
        return;
    }
    auto control = std::make_unique<CWRTSPControlConnection>();
    int session = 0;
    control->addUDPConnection(&session);
    const uint16_t controlPort = control->listenPort();
    if (controlPort == 0) {
        state.SkipWithError("cannot bind the control port");
        return;
    }
    control->addAddress(addressBytes, delegate);

    uint16_t sequence = 0;
    uint32_t timestamp = 0x10000000;
    std::vector<std::pair<CWAudioRTPPacketizer::PacketList, uint32_t>> batches;
    for (int i = 0; i < 256; ++i) { // enough for the run: sequence numbers never go back
        auto list = batch(sequence, timestamp);
        batches.emplace_back(std::move(list), timestamp);
    }
    size_t next = 0;
    std::atomic<uint16_t> newest{0};
    const auto feed = [&] {
        const auto &[list, end] = batches[next++ % batches.size()];
        delegate->rtp->sendPacketList(list);
        control->addPacketList(list, end);
        control->sendSyncIfNecessary();
        newest.store(list.back()->sequenceNumber());
    };
    while (control->recoveryListCount() < CWRTSPControlConnection::kRecoveryListLength)
        feed();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> requests{0};
    std::thread flooder([&] {
        auto tick = std::chrono::steady_clock::now();
        while (flooding.load()) {
            // From about the oldest packet kept, so that a request matches the whole list.
            uint8_t request[8] = {0x80, 0xD5, 0x00, 0x01};
            qToBigEndian(uint16_t(newest.load() - 990), request + 4);
            qToBigEndian(uint16_t(0xFFFF), request + 6);
            for (int i = 0; i < 100; ++i)
                receiver.sendTo(controlPort, request, sizeof request);
            requests.fetch_add(100, std::memory_order_relaxed);
            tick += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(tick);
        }
    });

    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(12 * RTPFramesPerPacket / 44100.0));
    const auto started = std::chrono::steady_clock::now();
    auto due = started;
    const double listenerBefore = namedThreadsCPUSeconds("CWRTSPControlCo");
    const double transmitterBefore = namedThreadsCPUSeconds("CWRTPTransmitte");
    const double processBefore = processCPUSeconds();
    const double receiverBefore = receiver.cpuSeconds() + DrainingReceiver::threadCPUSeconds(flooder);
    const uint64_t resentBefore = delegate->resent.load(), receivedBefore = receiver.received(),
                   requestsBefore = requests.load();
    for (auto _ : state) {
        feed();
        due += period;
        std::this_thread::sleep_until(due);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double listener = namedThreadsCPUSeconds("CWRTSPControlCo") - listenerBefore;
    const double transmitter = namedThreadsCPUSeconds("CWRTPTransmitte") - transmitterBefore;
    const double receiverThreads = receiver.cpuSeconds() + DrainingReceiver::threadCPUSeconds(flooder) - receiverBefore;
    const double process = processCPUSeconds() - processBefore;
    const uint64_t resent = delegate->resent.load() - resentBefore, received = receiver.received() - receivedBefore,
                   asked = requests.load() - requestsBefore;
    flooding = false;
    flooder.join();

    state.counters["requests_per_s"] = double(asked) / seconds;
    state.counters["resent_per_s"] = double(resent) / seconds;
    state.counters["datagrams_received_per_s"] = double(received) / seconds;
    state.counters["listener_cpu_pct"] = listener * 100.0 / seconds;
    state.counters["transmitter_cpu_pct"] = transmitter * 100.0 / seconds;
    state.counters["sender_cpu_pct"] = (process - receiverThreads) * 100.0 / seconds;
    state.counters["process_cpu_pct"] = process * 100.0 / seconds;

    control->removeUDPConnection(&session);
    control.reset();
    delegate->rtp->close();
}

} // namespace

BENCHMARK(BM_ResendRequestFlood)->Iterations(32)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResendWalkFullRecoveryList)->Arg(1)->Arg(16)->Arg(0xFFFF)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AudioSideHandOffPerPacket)->Unit(benchmark::kMicrosecond)->UseRealTime();
