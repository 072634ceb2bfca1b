// The stream server's cost per audio packet: converting the float frames to 16-bit big-endian
// and building the packet (JSON, header, padding) in a buffer of the real-time allocator, for the
// graph's usual 480-frame cycle and a large 4096-frame one. No client is served, so the packet is
// built and then freed rather than written.

#include "Cast/CXCastvaleServer.h"
#include "dovovuzorazkit2/LMAudioBuffer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void fill(LMAudioBuffer &buffer, uint32_t frames)
{
    buffer.reset(2, frames, 48000);
    for (uint32_t i = 0; i < frames; ++i)
        buffer.channel(0)[i] = buffer.channel(1)[i] = float(0.5 * std::sin(i * 0.13));
}

void BM_ConvertSamples(benchmark::State &state)
{
    const auto frames = uint32_t(state.range(0));
    LMAudioBuffer buffer(2, frames, 48000);
    fill(buffer, frames);
    const float *interleaved = buffer.interleavedFrames();
    std::vector<uint8_t> out(size_t(frames) * 4);
    for (auto _ : state) {
        CXCastvaleServer::convertSamples(interleaved, size_t(frames) * 2, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

void BM_AudioPacket(benchmark::State &state)
{
    const auto frames = uint32_t(state.range(0));
    auto queue = std::make_shared<DispatchQueue>(QStringLiteral("bench.castvale"));
    auto server = CXCastvaleServer::initWithQueue(queue, {});
    LMAudioBuffer buffer(2, frames, 48000);
    fill(buffer, frames);
    uint64_t timestamp = 0;
    for (auto _ : state) {
        server->sendAudio(buffer, timestamp);
        timestamp += frames;
    }
    state.SetItemsProcessed(state.iterations() * frames);
    queue->sync([&] { server.reset(); });
}

} // namespace

BENCHMARK(BM_ConvertSamples)->Arg(480)->Arg(4096);
BENCHMARK(BM_AudioPacket)->Arg(480)->Arg(4096);
