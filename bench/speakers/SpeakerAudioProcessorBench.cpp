// The speaker audio processor's own cost: CPU time per second of audio and allocations per
// buffer on its thread after warm-up, with 0, 1, 4 and 16 network speakers, with and without two
// local outputs, for capture at 44.1 and at 48 kHz (resampled). The speakers take what they are
// handed and do nothing with it, so the figures are the processor's: conversion, resampling,
// one packetizing per buffer and the control connection's bookkeeping.

#include "../shell/AllocationCounter.h"
#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "engine/CWRTSPControlConnection.h"
#include "speakers/CWSpeakerAudioProcessor.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace {

constexpr uint32_t kFramesPerBuffer = 512;

double processCPUSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// A speaker that takes what it is given. The first one made also counts the allocations the
/// processor's thread makes between two buffers.
class SilentSpeaker : public CWSpeakerAudioProcessorProtocol
{
public:
    SilentSpeaker(bool remote, bool probe) : m_remote(remote), m_probe(probe) {}
    bool isRemoteSpeaker() const override { return m_remote; }
    void processAudio(const float *samples, uint32_t frames) override
    {
        benchmark::DoNotOptimize(samples[frames * 2 - 1]);
        count();
    }
    void processPacketList(const CWAudioRTPPacketizer::PacketList &packets, uint32_t, uint16_t) override
    {
        benchmark::DoNotOptimize(packets.size());
        count();
    }

    std::atomic<bool> counting{false};
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> buffers{0};

private:
    void count()
    {
        if (!m_probe)
            return;
        const uint64_t now = allocationsOnThisThread();
        if (counting.load(std::memory_order_relaxed)) {
            allocations.fetch_add(now - m_last, std::memory_order_relaxed);
            buffers.fetch_add(1, std::memory_order_relaxed);
        }
        m_last = now;
    }

    const bool m_remote;
    const bool m_probe;
    uint64_t m_last = 0;
};

std::shared_ptr<LMAudioBuffer> musicBuffer(double rate, uint32_t index)
{
    auto buffer = std::make_shared<LMAudioBuffer>(2, kFramesPerBuffer, rate);
    buffer->reset(2, kFramesPerBuffer, rate);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < kFramesPerBuffer; ++i) {
            const double t = double(index * kFramesPerBuffer + i) / rate;
            buffer->channel(c)[i] = float(0.3 * std::sin(2 * M_PI * 440.0 * t) + 0.2 * std::sin(2 * M_PI * (1500.0 + 300 * c) * t));
        }
    return buffer;
}

void BM_ProcessorPerSecondOfAudio(benchmark::State &state)
{
    const int remotes = int(state.range(0));
    const int locals = int(state.range(1));
    const double rate = double(state.range(2));
    CWRTSPControlConnection control;
    CWSpeakerAudioProcessor processor(&control);
    if (!processor.isValid()) {
        state.SkipWithError("no processor");
        return;
    }
    std::vector<std::shared_ptr<SilentSpeaker>> speakers;
    for (int i = 0; i < remotes + locals; ++i) {
        speakers.push_back(std::make_shared<SilentSpeaker>(i < remotes, i == 0));
        processor.addSpeaker(speakers.back());
    }
    // A second of different buffers, handed over again and again (buffers are never written once
    // handed over).
    std::vector<std::shared_ptr<LMAudioBuffer>> buffers;
    for (uint32_t i = 0; i < uint32_t(rate) / kFramesPerBuffer; ++i)
        buffers.push_back(musicBuffer(rate, i));

    // Warm up until the control connection's resend list is full and the packetizer recycles.
    constexpr size_t kBatch = 64;
    const size_t warmUp = CWRTSPControlConnection::kRecoveryListLength * RTPFramesPerPacket / kFramesPerBuffer + 256;
    for (size_t i = 0; i < warmUp; ++i) {
        processor.processAudioBuffer(buffers[i % buffers.size()]);
        if (i % kBatch == kBatch - 1)
            processor.waitUntilProcessed();
    }
    processor.waitUntilProcessed();
    if (!speakers.empty())
        speakers.front()->counting = true;

    uint64_t handed = 0;
    const double cpuBefore = processCPUSeconds();
    for (auto _ : state) {
        for (size_t i = 0; i < kBatch; ++i)
            processor.processAudioBuffer(buffers[(handed + i) % buffers.size()]);
        processor.waitUntilProcessed();
        handed += kBatch;
    }
    const double cpu = processCPUSeconds() - cpuBefore;
    const double audioSeconds = double(handed * kFramesPerBuffer) / rate;
    state.counters["cpu_ms_per_audio_s"] = cpu * 1000.0 / audioSeconds;
    if (!speakers.empty() && speakers.front()->buffers > 0)
        state.counters["allocs_per_buffer"] =
            double(speakers.front()->allocations.load()) / double(speakers.front()->buffers.load());
    const auto statistics = processor.statistics();
    state.counters["dropped"] = double(statistics.buffersDroppedNoMemory + statistics.buffersDroppedQueueFull);
}

} // namespace

BENCHMARK(BM_ProcessorPerSecondOfAudio)
    ->ArgNames({"remote", "local", "rate"})
    ->ArgsProduct({{0, 1, 4, 16}, {0, 2}, {44100, 48000}})
    ->Unit(benchmark::kMillisecond);
