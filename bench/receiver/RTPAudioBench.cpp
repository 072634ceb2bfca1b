// The receiver's audio thread per packet: decrypting and decoding one ALAC packet as the system's
// own sender makes it (compressed music, or noise the encoder sends uncompressed), and the whole
// path from datagram to player. "period_%" is the share of the 7.98 ms a 352-frame packet lasts;
// "allocs_per_packet" the heap allocations the audio thread makes per packet after warm-up.
#include "../shell/AllocationCounter.h"

#include "dezovurodarazar/SVSAudioDecoder.h"
#include "dezovurodarazar/SVSRTPAudioConnection.h"
#include "dezovurodarazar/SVSRTPAudioKey.h"
#include "dezovurodarazar/SVSRTPAudioPacket.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "engine/CWAudioRTPPacketizer.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr double kPacketSeconds = 352.0 / 44100.0;

struct Packets
{
    QByteArray key, iv;
    std::vector<std::vector<uint8_t>> encrypted;
};

/// Two seconds of the sender's encrypted ALAC packets: a chord with hiss (compresses), or
/// full-scale noise (sent uncompressed).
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
    auto decoder = SVSAudioDecoder::decoderWithPacketFrameCount(352);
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
    state.SetLabel(state.range(0) == 0 ? "compressed music" : "uncompressed noise");
}
BENCHMARK(BM_DecryptAndDecodePacket)->Arg(0)->Arg(1);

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
    void connectionComponentEncounteredError(SVSConnectionComponent &, const Error &) override {}
    void sendInitialTimingPingsConnectionComponent(SVSConnectionComponent &) override {}
    bool didReceiveTimingDataConnectionComponent(SVSConnectionComponent &) override { return true; }
    QString dodovevazuRemoteAuthToken() override { return {}; }
    void controlConnectionShouldPlayTimestamp(SVSRTPControlConnection &, uint64_t, double) override {}
    void controlConnectionReceivedResentPacket(SVSRTPControlConnection &, std::span<const uint8_t>) override {}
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

} // namespace
