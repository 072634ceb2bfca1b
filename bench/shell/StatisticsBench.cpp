// postEvent:forKey:ofObject: runs for every audio packet sent, every timing request answered and
// every recovery: its cost alone and with three producers at once, and the heap allocations it
// makes per call (reported as allocs_per_call; it must stay 0).

#include "AllocationCounter.h"

#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsManager.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>

namespace {

struct Producers
{
    int speaker = 0, rtpConnection = 0, rtspConnection = 0;
    sockaddr_in controlAddress{}, timingAddress{};

    Producers()
    {
        controlAddress.sin_family = AF_INET;
        controlAddress.sin_port = htons(6001);
        controlAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timingAddress = controlAddress;
        timingAddress.sin_port = htons(6002);
        auto &manager = CWStatisticsManager::sharedManager();
        manager.registerSpeaker(&speaker);
        manager.registerObject(&rtpConnection, &speaker);
        manager.registerObject(&rtspConnection, &speaker);
        manager.registerObject(control(), &speaker);
        manager.registerObject(timing(), &speaker);
        // Other speakers, so that the look-ups search real tables.
        static int others[16];
        for (int &other : others) {
            manager.registerSpeaker(&other);
            manager.registerObject(&other + 1, &other);
        }
    }
    CWStatisticsObject control() const { return CWStatisticsObject::address(&controlAddress, sizeof(controlAddress)); }
    CWStatisticsObject timing() const { return CWStatisticsObject::address(&timingAddress, sizeof(timingAddress)); }
};

Producers &producers()
{
    static Producers shared;
    return shared;
}

void reportAllocations(benchmark::State &state, std::uint64_t before)
{
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(allocationsOnThisThread() - before), benchmark::Counter::kAvgIterations);
}

// One producer posting one event for one object, over and over.
void postRepeatedly(benchmark::State &state, std::uint32_t event, const QString &key, const CWStatisticsObject &object)
{
    auto &manager = CWStatisticsManager::sharedManager();
    const std::uint64_t before = allocationsOnThisThread();
    for (auto _ : state)
        manager.postEvent(event, key, object);
    reportAllocations(state, before);
}

// The RTP connection's event: packet sent, under "Audio".
void BM_PostEvent_PacketSent(benchmark::State &state)
{
    postRepeatedly(state, 2, kCWStatisticsAudioKey, &producers().rtpConnection);
}
BENCHMARK(BM_PostEvent_PacketSent);

// The timing listener's event: a round trip, looked up by the receiver's address.
void BM_PostEvent_TimingByAddress(benchmark::State &state)
{
    postRepeatedly(state, 3, kCWStatisticsTimingKey, producers().timing());
}
BENCHMARK(BM_PostEvent_TimingByAddress);

// The three producers at once: RTP sending queue (2, "Audio"), control listener (3, "Audio" and
// "Audio recovery timing"), timing listener (3, "Timing"). One call per iteration each.
void BM_PostEvent_ThreeProducers(benchmark::State &state)
{
    Producers &p = producers();
    auto &manager = CWStatisticsManager::sharedManager();
    const CWStatisticsObject control = p.control();
    const CWStatisticsObject timing = p.timing();
    const int role = state.thread_index();
    const std::uint64_t before = allocationsOnThisThread();
    for (auto _ : state) {
        if (role == 0)
            manager.postEvent(2, kCWStatisticsAudioKey, &p.rtpConnection);
        else if (role == 1)
            manager.postEvent(3, (state.iterations() & 1) ? kCWStatisticsAudioKey : kCWStatisticsAudioRecoveryTimingKey,
                              control);
        else
            manager.postEvent(3, kCWStatisticsTimingKey, timing);
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_PostEvent_ThreeProducers)->Threads(3)->UseRealTime();

// An event for an object nobody registered (dropped; the debug channel is off).
void BM_PostEvent_Unregistered(benchmark::State &state)
{
    producers();
    int stranger = 0;
    postRepeatedly(state, 2, kCWStatisticsAudioKey, &stranger);
}
BENCHMARK(BM_PostEvent_Unregistered);

} // namespace

namespace {
// The counter's own check: building a text that does not fit in place allocates once a call.
void BM_AllocationCounterSeesAQString(benchmark::State &state)
{
    long n = 1000000;
    const std::uint64_t before = allocationsOnThisThread();
    for (auto _ : state) {
        QString text = QString::number(++n);
        benchmark::DoNotOptimize(text);
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_AllocationCounterSeesAQString);
} // namespace
