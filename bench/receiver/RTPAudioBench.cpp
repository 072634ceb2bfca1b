// The receiver's audio thread per packet: decrypting and decoding one ALAC packet as the system's
// own sender makes it (uncompressed: music, or full-scale noise), decoding compressed packets (the
// codec library's compressing encoder at its default level, as other senders send them) with the
// receiver's decoder and with the codec library's, and the whole path from datagram to player. "period_%" is the share of the 7.98 ms a 352-frame packet lasts;
// "allocs_per_packet" the heap allocations the audio thread makes per packet after warm-up.
// The packet player's render callback per output cycle of 512 frames, in rounds of 1000 cycles
// ("period_%" of the 11.6 s a round lasts, "allocs_per_cycle" on the render thread), on one clock
// with the sender's and on one that drifts (the resampling path); and a whole session's receiving
// side, datagrams to output, as CPU time per second of audio.
#include "../shell/AllocationCounter.h"
#include "ALACTestDecoder.h"

#include "dezovurodarazar/SVSALACWrapper.h"
#include "dezovurodarazar/SVSAudioDecoder.h"
#include "dezovurodarazar/SVSRTPAudioConnection.h"
#include "dezovurodarazar/SVSRTPAudioKey.h"
#include "dezovurodarazar/SVSRTPAudioPacket.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dovovuzorazkit2/LMVirtualClock.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "engine/CWAudioRTPPacketizer.h"

#include <benchmark/benchmark.h>


#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr double kPacketSeconds = RTPFramesPerPacket / 44100.0;

struct Packets
{
    QByteArray key, iv;
    std::vector<std::vector<uint8_t>> encrypted;
};

/// Two seconds of the sender's encrypted ALAC packets (uncompressed, as it sends them all): a
/// chord with hiss, or full-scale noise.
const Packets &packets(int kind)
{
    static std::array<Packets, 2> made;
    Packets &p = made[size_t(kind)];
    if (!p.encrypted.empty())
        return p;
    std::vector<float> signal(44100 * 2 * 2);
    std::mt19937 random(uint32_t(kind + 1));
    std::normal_distribution<float> hiss(0.0f, 0.002f);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (size_t i = 0; i < signal.size(); ++i) {
        const double t = double(i / 2) / 44100.0;
        signal[i] = kind == 0 ? float(0.3 * std::sin(2 * std::numbers::pi * (i % 2 ? 329.63 : 220.0) * t)) + hiss(random)
                              : uniform(random);
    }
    auto packetizer = CWAudioRTPPacketizer::packetizer();
    CWAudioRTPPacketizer::PacketList list;
    packetizer->packetizeAudio(signal.data(), int64_t(signal.size() / 2), list);
    p.key = packetizer->audioAESKey();
    p.iv = packetizer->audioAESIV();
    for (const auto &packet : list) {
        const auto bytes = packet->dataForPersonalityFormat(1);
        p.encrypted.emplace_back(bytes.begin(), bytes.end());
    }
    return p;
}

void reportPeriod(benchmark::State &state)
{
    state.counters["period_%"] =
        benchmark::Counter(kPacketSeconds / 100.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DecryptAndDecodePacket(benchmark::State &state)
{
    const Packets &p = packets(int(state.range(0)));
    auto decoder = SVSAudioDecoder::decoderWithPacketFrameCount(int(RTPFramesPerPacket));
    const auto key = SVSRTPAudioKey::keyWithKey(p.key, p.iv);
    std::array<float, 704> samples{};
    size_t index = 0;
    // Warm-up: the library's buffers are made on the first packets.
    for (int i = 0; i < 16; ++i)
        SVSRTPAudioPacket::packetWithData(p.encrypted[size_t(i)], decoder.get())->decodeWithKey(key.get(), samples);
    const std::uint64_t before = allocationsOnThisThread();
    for (auto _ : state) {
        const auto packet = SVSRTPAudioPacket::packetWithData(p.encrypted[index], decoder.get());
        benchmark::DoNotOptimize(packet->decodeWithKey(key.get(), samples));
        index = (index + 1) % p.encrypted.size();
    }
    state.counters["allocs_per_packet"] =
        benchmark::Counter(double(allocationsOnThisThread() - before), benchmark::Counter::kAvgIterations);
    reportPeriod(state);
    state.SetLabel(state.range(0) == 0 ? "music" : "full-scale noise");
}
BENCHMARK(BM_DecryptAndDecodePacket)->Arg(0)->Arg(1);

/// Two seconds of a chord with hiss, compressed by the codec library's ALAC encoder.
const std::vector<std::vector<uint8_t>> &compressedPackets()
{
    static std::vector<std::vector<uint8_t>> packets;
    if (!packets.empty())
        return packets;
    std::mt19937 random(3);
    std::normal_distribution<double> hiss(0.0, 60.0);
    std::vector<int16_t> interleaved(RTPFramesPerPacket * 250 * 2);
    for (size_t i = 0; i < interleaved.size(); ++i) {
        const double t = double(i / 2) / 44100.0;
        interleaved[i] = int16_t(std::lround(9000 * std::sin(2 * std::numbers::pi * (i % 2 ? 329.63 : 220.0) * t) + hiss(random)));
    }
    packets = codecLibraryALACPackets(interleaved);
    return packets;
}

/// One compressed packet decoded to 16-bit samples: the receiver's decoder (0) or the codec
/// library's (1).
void BM_ALACDecodeCompressed(benchmark::State &state)
{
    const auto &packets = compressedPackets();
    size_t index = 0;
    if (state.range(0) == 0) {
        auto decoder = SVSALACWrapper::wrapper();
        std::array<int16_t, RTPFramesPerPacket * 2> samples{};
        int frames = 0;
        for (auto _ : state) {
            const auto &p = packets[index];
            std::memcpy(decoder->inputBuffer().data(), p.data(), p.size());
            benchmark::DoNotOptimize(decoder->decodePacket(p.size(), samples, &frames));
            index = (index + 1) % packets.size();
        }
        state.SetLabel("ours");
    } else {
        auto decoder = ALACTestDecoder::fromFmtpLine(kSenderALACFmtpLine);
        std::vector<int16_t> samples;
        samples.reserve(RTPFramesPerPacket * 2);
        for (auto _ : state) {
            samples.clear();
            benchmark::DoNotOptimize(decoder->decode(packets[index], samples));
            index = (index + 1) % packets.size();
        }
        state.SetLabel("codec library");
    }
    reportPeriod(state);
}
BENCHMARK(BM_ALACDecodeCompressed)->Arg(0)->Arg(1);

/// The session as the audio path sees it: sequence numbers go nowhere, the player takes the
/// samples and keeps nothing.
class NullSession : public SVSRTPConnectionOwner, public SVSRTPAudioPacketConsumer
{
public:
    std::shared_ptr<SVSSocketCloseSignaler> signaler = SVSSocketCloseSignaler::signaler();
    float sum = 0;

    QByteArray senderAddressForConnectionComponent(SVSConnectionComponent &) override
    {
        sockaddr_in sender{};
        sender.sin_family = AF_INET;
        sender.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return QByteArray(reinterpret_cast<const char *>(&sender), sizeof sender);
    }
    std::shared_ptr<SVSSocketCloseSignaler> closeSignalerForConnectionComponent(SVSConnectionComponent &) override { return signaler; }
    void connectionComponentReceivedPacket(SVSConnectionComponent &) override {}
    void connectionComponentLogMessage(SVSConnectionComponent &, const QString &) override {}
    // As a receiver whose log nobody reads.
    bool connectionComponentIsLogging(SVSConnectionComponent &) override { return false; }
    void connectionComponentEncounteredError(SVSConnectionComponent &, const Error &) override {}
    void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &) override {}
    bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &) override { return true; }
    QString dodovevazuRemoteAuthToken() override { return {}; }
    void controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &, int64_t, double) override {}
    void controlConnectionReceivedResentPacket(SVSRTPControlConnection &, std::span<const uint8_t>, bool) override {}
    void timingConnectionDidGetNewClockDelta(SVSRTPTimingConnection &, double) override {}
    void audioConnectionReceivedNewSequenceNumber(SVSRTPAudioConnection &, uint16_t, SVSRTPSequenceRange) override {}
    void audioConnectionReceviedOldSequenceNumber(SVSRTPAudioConnection &, uint16_t) override {}

    void addPacket(const SVSRTPAudioPacket &, std::span<const float> samples) override { sum += samples[100]; }
    void setPlaybackTimeDelta(double) override {}
    void setCanStartPlaying() override {}
    void stop() override {}
    void flush() override {}
    float monitorVolume() const override { return 1; }
    void setMonitorVolume(float) override {}
    float playbackVolume() const override { return 1; }
    void setPlaybackVolume(float) override {}
    void setPlaybackDevice(uint32_t) override {}
    void audioSessionInterrupted() override {}
    bool audioSessionResumed() override { return false; }
};

void BM_AudioConnectionPacket(benchmark::State &state)
{
    const Packets &p = packets(0);
    auto session = std::make_shared<NullSession>();
    auto connection = SVSRTPAudioConnection::connectionWithOwner(session.get(), session, 0);
    connection->setAESKey(p.key);
    connection->setAESIV(p.iv);
    SVSRTPConnection &base = *connection;
    size_t index = 0;
    for (int i = 0; i < 16; ++i, ++index)
        base.handlePacket(p.encrypted[index]);
    const std::uint64_t before = allocationsOnThisThread();
    for (auto _ : state) {
        base.handlePacket(p.encrypted[index]);
        index = (index + 1) % p.encrypted.size();
    }
    state.counters["allocs_per_packet"] =
        benchmark::Counter(double(allocationsOnThisThread() - before), benchmark::Counter::kAvgIterations);
    reportPeriod(state);
    session->signaler->signalClose();
    benchmark::DoNotOptimize(session->sum);
}
BENCHMARK(BM_AudioConnectionPacket);

constexpr uint32_t kCycleFrames = 512;
constexpr int kCyclesPerRound = 1000;

/// A player on an output paced by a virtual clock, at `ppm` from the sender's clock, whose meters
/// block notes the render thread's allocations; packets in `packetTimestamp` order play from
/// graph time 0.
struct PlayerRig
{
    std::shared_ptr<LMVirtualClock> clock = std::make_shared<LMVirtualClock>();
    std::atomic<std::uint64_t> renderAllocations{0};
    std::shared_ptr<SVSRTPAudioPacketPlayer> player;
    static constexpr uint32_t kFirstTimestamp = 1000;

    explicit PlayerRig(double ppm)
    {
        player = SVSRTPAudioPacketPlayer::playerWithOutput(
            SVSAudioOutputOptions::null().withVirtualClock(clock, 0, 44100 * (1 + ppm * 1e-6)),
            [this](const float *, uint32_t) { renderAllocations.store(allocationsOnThisThread(), std::memory_order_relaxed); });
        player->setPlaybackTimeDelta(kFirstTimestamp / 44100.0 + SVSRTPAudioPacketPlayer::latency());
        player->setCanStartPlaying();
    }
    ~PlayerRig() { player->stop(); }
};

void BM_PlayerRenderCycle(benchmark::State &state)
{
    PlayerRig rig(double(state.range(0)));
    std::vector<float> packet(RTPFramesPerPacket * 2);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = float(0.3 * std::sin(double(i) * 0.01));
    uint64_t fed = 0;
    auto feedAhead = [&] {
        // Five seconds ahead of the output, within the ten the buffer holds.
        const uint64_t until = uint64_t(rig.player->framesRendered()) + 5 * 44100;
        for (; fed < until; fed += RTPFramesPerPacket)
            rig.player->addFrames(PlayerRig::kFirstTimestamp + fed, packet);
    };
    feedAhead();
    rig.clock->advance(200); // warm-up: the first cycles make the graph's buffers
    const std::uint64_t before = rig.renderAllocations.load();
    for (auto _ : state) {
        state.PauseTiming();
        feedAhead();
        state.ResumeTiming();
        rig.clock->advance(kCyclesPerRound);
    }
    state.counters["allocs_per_cycle"] =
        benchmark::Counter(double(rig.renderAllocations.load() - before) / kCyclesPerRound, benchmark::Counter::kAvgIterations);
    state.counters["period_%"] = benchmark::Counter(kCyclesPerRound * kCycleFrames / 44100.0 / 100.0,
                                                    benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["timeline_error_ms"] = rig.player->timelineError() * 1000;
    state.SetLabel(state.range(0) == 0 ? "output on the sender's clock" : "output clock 200 ppm fast");
}
// The render thread does the work: the process's CPU time and the wall time of whole rounds.
BENCHMARK(BM_PlayerRenderCycle)->Arg(0)->Arg(200)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

/// One session's receiving side for a second of audio: 125 encrypted ALAC datagrams through the
/// audio connection into the player, and the output rendering that second (on a clock 200 ppm off,
/// so that it resamples). The CPU column is the time of every thread of the process per second of
/// audio.
void BM_ReceiverSessionSecondOfAudio(benchmark::State &state)
{
    const Packets &p = packets(0);
    auto session = std::make_shared<NullSession>();
    PlayerRig rig(200);
    auto connection = SVSRTPAudioConnection::connectionWithOwner(session.get(), rig.player, 0);
    connection->setAESKey(p.key);
    connection->setAESIV(p.iv);
    SVSRTPConnection &base = *connection;
    // The sender's packets again and again, numbered and timed on as one long stream.
    uint64_t sent = 0;
    std::vector<uint8_t> datagram;
    auto send = [&](int count) {
        for (int i = 0; i < count; ++i, ++sent) {
            datagram = p.encrypted[sent % p.encrypted.size()];
            const uint16_t number = uint16_t(sent);
            const uint32_t timestamp = uint32_t(PlayerRig::kFirstTimestamp + sent * RTPFramesPerPacket);
            datagram[2] = uint8_t(number >> 8);
            datagram[3] = uint8_t(number);
            for (int b = 0; b < 4; ++b)
                datagram[size_t(4 + b)] = uint8_t(timestamp >> (24 - 8 * b));
            base.handlePacket(datagram);
        }
    };
    send(250);
    for (auto _ : state) {
        send(125);
        rig.clock->advance(86); // 1.0 s of output: 86 cycles of 512 frames
    }
    state.counters["timeline_error_ms"] = rig.player->timelineError() * 1000;
    session->signaler->signalClose();
}
BENCHMARK(BM_ReceiverSessionSecondOfAudio)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
