// Cost of turning captured audio into RTP packets (all three payload forms at once), and its
// parts. "core_%" is the share of one core the work takes at 44.1 kHz in real time;
// "allocs_per_packet" the heap allocations the packetizing thread makes per packet after warm-up.
#include "../shell/AllocationCounter.h"

#include "crypto/CommonCryptor.h"
#include "engine/CWALACEncoder.h"
#include "engine/CWAudioRTPPacketizer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

// Four seconds, 176400 frames. The signals are interleaved stereo and hold twice as many samples.
constexpr size_t kSignalFrames = 44100 * 4;

// Makes a compressible signal: a new note every 11025 frames (a quarter second) that decays to
// about 0.37 of its level, slight vibrato, five harmonics and faint hiss. The harmonics add up to
// at most about 1.46, so after the factor 0.45 the tone stays below 0.66 and does not clip. The
// fixed seed makes runs comparable.
std::vector<float> musicLike()
{
    std::vector<float> out(kSignalFrames * 2);
    std::mt19937 random(1);
    std::normal_distribution<float> hiss(0.0f, 0.002f);
    for (size_t i = 0; i < kSignalFrames; ++i) {
        const double t = double(i) / 44100.0;
        const double envelope = std::exp(-double(i % 11025) / 44100.0 * 4.0);
        for (int ch = 0; ch < 2; ++ch) {
            const double f = (ch ? 329.63 : 220.0) * (1.0 + 0.003 * std::sin(2 * std::numbers::pi * 5.5 * t));
            double v = 0;
            for (int h = 1; h <= 5; ++h)
                v += std::sin(2 * std::numbers::pi * f * h * t) / (h * h);
            out[i * 2 + size_t(ch)] = float(0.45 * envelope * v) + hiss(random);
        }
    }
    return out;
}

// Uniform noise is the opposite case: it leaves a lossless encoder next to nothing to compress.
std::vector<float> noise()
{
    std::vector<float> out(kSignalFrames * 2);
    std::mt19937 random(2);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (float &v : out)
        v = uniform(random);
    return out;
}

// The first call builds both signals whichever kind is asked for; later calls reuse them. Callers
// fetch the signal before their timed loop, so this cost is not measured.
const std::vector<float> &signal(int kind)
{
    static const std::vector<float> music = musicLike();
    static const std::vector<float> full = noise();
    return kind == 0 ? music : full;
}

// Has to be called after the loop, when the iteration count is final. A thousand rounds of 4096
// frames are 92.9 s of audio, stored as 0.929; if they took 0.5 s, the inverted rate is 0.5 /
// 0.929, or 0.54 percent of a core.
void reportShare(benchmark::State &state, size_t framesPerIteration)
{
    // Inverted rate: elapsed time / audio time, in percent.
    const double audioSeconds = double(framesPerIteration) / 44100.0;
    state.counters["core_%"] =
        benchmark::Counter(double(state.iterations()) * audioSeconds / 100.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void packetize(benchmark::State &state, size_t frames)
{
    const std::vector<float> &input = signal(int(state.range(0)));
    state.SetLabel(state.range(0) == 0 ? "music-like" : "full-scale noise");
    auto packetizer = CWAudioRTPPacketizer::packetizer();
    if (!packetizer) {
        state.SkipWithError("no packetizer");
        return;
    }
    CWAudioRTPPacketizer::PacketList packets;
    // Reserved ahead so that the first growth of the list is not counted among the packetizer's
    // allocations.
    packets.reserve(16);
    size_t at = 0;
    std::uint64_t allocations = 0;
    std::uint64_t made = 0;
    for (auto _ : state) {
        // Only whole blocks are used. With 4096 frames 43 blocks fit, then reading starts over and
        // the last 272 frames are never reached.
        if (at + frames > kSignalFrames)
            at = 0;
        const std::uint64_t before = allocationsOnThisThread();
        packetizer->packetizeAudio(input.data() + at * 2, int64_t(frames), packets);
        allocations += allocationsOnThisThread() - before;
        made += packets.size();
        benchmark::DoNotOptimize(packets.data());
        at += frames;
    }
    reportShare(state, frames);
    // Guards against dividing by zero when no packet came out.
    state.counters["allocs_per_packet"] = made ? double(allocations) / double(made) : 0.0;
}

void BM_PacketizeOnePacket(benchmark::State &state)
{
    packetize(state, RTPFramesPerPacket);
}

void BM_Packetize4096Frames(benchmark::State &state)
{
    packetize(state, 4096);
}

void BM_ALACEncodeOnly(benchmark::State &state)
{
    const std::vector<float> &input = signal(int(state.range(0)));
    state.SetLabel(state.range(0) == 0 ? "music-like" : "full-scale noise");
    std::vector<int16_t> shorts(input.size());
    // The upper limit keeps full scale inside 16 bits: 0.99996 times 32768 is cut to 32766, while
    // 1.0 would give 32768, which does not fit. The lower end, -1.0, maps exactly to -32768.
    for (size_t i = 0; i < input.size(); ++i)
        shorts[i] = int16_t(std::clamp(input[i], -1.0f, 0.99996f) * 32768.0f);
    auto encoder = CWALACEncoder::encoderWithSampleRate(44100);
    uint8_t out[CWALACEncoderMaximumOutputBytes];
    size_t at = 0;
    // Read after the encoder and the sample buffer exist, so their set-up is left out; the
    // difference is later averaged over the iterations.
    const std::uint64_t before = allocationsOnThisThread();
    for (auto _ : state) {
        if (at + RTPFramesPerPacket > kSignalFrames)
            at = 0;
        // Holds the input size going in and is passed by address, so it is set again for each
        // packet.
        uint32_t bytes = RTPFramesPerPacket * CWALACEncoderShortFrameSize;
        encoder->encodeData(reinterpret_cast<const uint8_t *>(shorts.data() + at * 2), out, &bytes);
        benchmark::DoNotOptimize(out);
        at += RTPFramesPerPacket;
    }
    reportShare(state, RTPFramesPerPacket);
    state.counters["allocs_per_packet"] =
        benchmark::Counter(double(allocationsOnThisThread() - before), benchmark::Counter::kAvgIterations);
}

void BM_AESPayloadOnly(benchmark::State &state)
{
    const uint8_t key[16] = {1, 2, 3}, iv[16] = {4, 5, 6};
    CCCryptorRef cryptor = nullptr;
    CCCryptorCreate(kCCEncrypt, kCCAlgorithmAES128, 0, key, 16, iv, &cryptor);
    std::vector<uint8_t> payload(size_t(state.range(0)), 0x5A);
    for (auto _ : state) {
        // Goes back to the same IV, so every packet starts its own cipher chain and does not
        // depend on the one before.
        CCCryptorReset(cryptor, iv);
        size_t moved = 0;
        // Without padding the cipher takes only full 16-byte blocks. Of 1412 bytes 1408 are
        // encrypted, of 1000 bytes 992, and the rest stays as it is.
        const size_t whole = payload.size() - payload.size() % 16;
        CCCryptorUpdate(cryptor, payload.data(), whole, payload.data(), whole, &moved);
        benchmark::DoNotOptimize(payload.data());
    }
    CCCryptorRelease(cryptor);
    // Each payload stands for one packet's worth of audio, whatever its size in bytes, so the
    // share compares directly with the one-packet benchmarks.
    reportShare(state, RTPFramesPerPacket);
}

} // namespace

// Here and in the next two lines, 0 selects the music-like signal and 1 the noise; for the AES
// benchmark the argument is the payload size in bytes.
BENCHMARK(BM_PacketizeOnePacket)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetize4096Frames)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ALACEncodeOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AESPayloadOnly)->Arg(1000)->Arg(1412)->Unit(benchmark::kMicrosecond);
