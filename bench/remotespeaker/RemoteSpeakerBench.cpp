// The packet path of connected AirPlay speakers: the cost of one second of audio (packetized
// once, handed to every speaker, sent by each speaker's RTP connection, kept for resends, synced)
// for 1, 4 and 16 speakers, the heap allocations the feeding thread makes per buffer once warm
// (all of them libavcodec's, five a packet), and the heap a connected speaker holds. The receivers are small
// receivers of our own on loopback that leave the audio unread, so that only the sending side
// is measured. Run it inside scripts/testenv.

#include "../shell/AllocationCounter.h"
#include "../shell/BenchLoop.h"
#include "CWTestAudioFeeder.h"
#include "FakeAirPlayReceiver.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRemoteSpeaker.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <memory>
#include <vector>

namespace {

constexpr int kFramesPerBuffer = 1024;

bool allInState(const std::vector<std::shared_ptr<CWRemoteSpeaker>> &speakers, uint32_t state)
{
    return std::all_of(speakers.begin(), speakers.end(), [state](const auto &speaker) { return speaker->state() == state; });
}

size_t heapInUse()
{
    return mallinfo2().uordblks;
}

struct Rig
{
    std::vector<std::unique_ptr<enginetest::FakeAirPlayReceiver>> receivers;
    std::vector<std::shared_ptr<CWRemoteSpeaker>> speakers;
    std::shared_ptr<CWTestAudioFeeder> feeder;
    size_t heapPerSpeaker = 0;

    explicit Rig(int count)
    {
        CWTestAudioFeeder::Options options;
        options.realTime = false;
        options.leadInSeconds = 0.0;
        options.framesPerBuffer = kFramesPerBuffer;
        for (size_t frame = 0; frame < 44100; ++frame) {
            options.signal.push_back(int16_t((frame * 37) % 20000 - 10000));
            options.signal.push_back(int16_t((frame * 53) % 20000 - 10000));
        }
        feeder = std::make_shared<CWTestAudioFeeder>(options);
        CWSpeakerAudioFanOut::setSharedFanOut(feeder);

        const size_t before = heapInUse();
        for (int i = 0; i < count; ++i) {
            receivers.push_back(std::make_unique<enginetest::FakeAirPlayReceiver>(false));
            auto record = std::make_shared<CWServiceRecord>();
            record->name = QStringLiteral("0300000000%1@Bench %1").arg(i, 2, 10, QLatin1Char('0'));
            record->type = CWRAOPServiceType;
            record->addresses = {receivers.back()->address()};
            record->txtRecord = {{"tp", "UDP"}, {"et", "0,1"}, {"md", "0,1,2"}, {"sf", "0x4"}, {"da", "true"}};
            speakers.push_back(CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, nullptr));
            speakers.back()->connect();
        }
        const bool connected = spinUntil([&] { return allInState(speakers, CWSpeakerStateConnected); }, 30000);
        if (!connected)
            return;
        // Settle the first batches (queues warmed up).
        for (int i = 0; i < 8; ++i)
            feeder->feedOneBuffer();
        heapPerSpeaker = (heapInUse() - before) / size_t(count);
    }

    ~Rig()
    {
        for (const auto &speaker : speakers)
            speaker->disconnect();
        spinUntil([&] { return allInState(speakers, CWSpeakerStateIdle); }, 30000);
        CWSpeakerAudioFanOut::setSharedFanOut(nullptr);
        speakers.clear();
        spinUntil([] { return false; }, 100);
    }

    bool ready() const { return heapPerSpeaker > 0; }
};

void BM_PacketPathPerSecondOfAudio(benchmark::State &state)
{
    const int count = int(state.range(0));
    Rig rig(count);
    if (!rig.ready()) {
        state.SkipWithError("the speakers did not connect");
        return;
    }
    // Paced like a capture device: each buffer when its time comes, so that the sending threads
    // work as they do in use rather than against full queues.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(double(kFramesPerBuffer) / 44100.0));
    auto next = std::chrono::steady_clock::now();
    // Warm up until the resend list is full: until then the packetizer is still making the
    // packets it goes on to reuse (352 frames a packet).
    const size_t warmUpBuffers = CWRTSPControlConnection::kRecoveryListLength * RTPFramesPerPacket / kFramesPerBuffer + 64;
    for (size_t i = 0; i < warmUpBuffers; ++i) {
        rig.feeder->feedOneBuffer();
        next += period;
        std::this_thread::sleep_until(next);
    }
    const double cpuBefore = processCPUSeconds();
    uint64_t feedAllocations = 0;
    for (auto _ : state) {
        const uint64_t before = allocationsOnThisThread();
        rig.feeder->feedOneBuffer();
        feedAllocations += allocationsOnThisThread() - before;
        next += period;
        std::this_thread::sleep_until(next);
    }
    // The process's CPU time, over the audio it carried: the sending threads of every speaker are
    // in it, not only the caller's.
    const double audioSeconds = double(state.iterations()) * kFramesPerBuffer / 44100.0;
    state.counters["cpu_ms_per_audio_s"] = (processCPUSeconds() - cpuBefore) * 1000.0 / audioSeconds;
    state.counters["heap_bytes_per_speaker"] = double(rig.heapPerSpeaker);
    state.counters["allocs_per_buffer"] = double(feedAllocations) / double(state.iterations());
    state.SetLabel(QStringLiteral("%1 speakers").arg(count).toStdString());
}

} // namespace

// 200 buffers: about 4.6 s of audio for each count.
BENCHMARK(BM_PacketPathPerSecondOfAudio)->Arg(1)->Arg(4)->Arg(16)->Iterations(200)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
