// Capture-to-callback latency on the sound server: from the moment the server plays a sample on
// a sink to the graph callback that carries it, captured from the sink's monitor by
// LMKAudioDeviceInputNode (the capture pacing the graph, as it does without an output device).
// The time a sample plays is what the server says when it is written (the playback stream's
// latency); the callback time includes waiting for the rest of its 512-frame buffer.
//
// Needs the test environment's sound server: scripts/testenv build/bin/bench_audio_pulse

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMCallbackSinkAudioNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKAudioDeviceInputNode.h"
#include "dovovuzorazkit2/LMKPulseContext.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

/// Plays silence on a sink with one impulse whenever asked, noting when the server will play it.
class ImpulsePlayer
{
public:
    explicit ImpulsePlayer(const QString &sink)
    {
        LMKPulseContext &pulse = LMKPulseContext::shared();
        pulse.waitUntilReady(3000);
        LMKPulseContext::Lock lock;
        pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, 44100, 2};
        m_stream = pa_stream_new(pulse.context(), "Impulses", &sampleFormat, nullptr);
        pa_stream_set_write_callback(m_stream, &ImpulsePlayer::write, this);
        pa_buffer_attr attr{uint32_t(-1), uint32_t(44100 * 8 * 0.01), uint32_t(-1), uint32_t(-1), uint32_t(-1)};
        const QByteArray device = sink.toUtf8();
        pa_stream_connect_playback(m_stream, device.constData(), &attr,
                                   pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                     PA_STREAM_INTERPOLATE_TIMING),
                                   nullptr, nullptr);
    }
    ~ImpulsePlayer()
    {
        LMKPulseContext::Lock lock;
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
    }

    void fire() { m_armed = true; }
    double playTime() const { return m_playTime.load(); }

private:
    static void write(pa_stream *stream, size_t bytes, void *userdata)
    {
        auto *self = static_cast<ImpulsePlayer *>(userdata);
        std::vector<float> samples(bytes / sizeof(float), 0.0f);
        if (self->m_armed.exchange(false) && samples.size() >= 2) {
            pa_usec_t latency = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream, &latency, &negative) == 0 && !negative) {
                samples[0] = samples[1] = 0.9f;
                self->m_playTime = now() + double(latency) / 1e6;
            } else {
                self->m_armed = true; // no timing yet: next time
            }
        }
        pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_stream *m_stream = nullptr;
    std::atomic<bool> m_armed{false};
    std::atomic<double> m_playTime{0};
};

void BM_CaptureToCallback(benchmark::State &state)
{
    const char *sinkName = std::getenv("ZZ_TESTENV_SINK2");
    if (!std::getenv("PULSE_SERVER") || !sinkName) {
        state.SkipWithError("needs the test environment's sound server: scripts/testenv build/bin/bench_audio_pulse");
        return;
    }
    const QString sink = QString::fromUtf8(sinkName);
    auto device = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(sink + QStringLiteral(".monitor"), true);
    if (!device) {
        state.SkipWithError("the test sink's monitor is not there");
        return;
    }
    std::mutex mutex;
    std::condition_variable heard;
    double callbackTime = 0;
    double rate = 44100;
    LMAudioGraph graph;
    auto input = std::make_shared<LMKAudioDeviceInputNode>();
    input->setDevice(device);
    auto sinkNode = std::make_shared<LMCallbackSinkAudioNode>([&](LMCallbackSinkAudioNode *, const std::shared_ptr<LMAudioBuffer> &b) {
        for (uint32_t i = 0; i < b->frames(); ++i)
            if (std::fabs(b->channel(0)[i]) > 0.5f) {
                std::lock_guard lock(mutex);
                callbackTime = now();
                heard.notify_one();
                return;
            }
    });
    graph.addNode(input);
    graph.addNode(sinkNode);
    input->output()->connectToInput(sinkNode->input());
    graph.start();
    rate = graph.sampleRate();
    ImpulsePlayer player(sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // both streams running

    std::vector<double> seen;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            callbackTime = 0;
        }
        player.fire();
        std::unique_lock lock(mutex);
        if (!heard.wait_for(lock, std::chrono::seconds(2), [&] { return callbackTime > 0; })) {
            state.SkipWithError("the impulse never came back");
            break;
        }
        const double latency = callbackTime - player.playTime();
        seen.push_back(latency);
        state.SetIterationTime(std::max(latency, 1e-6));
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    graph.stop();
    if (!seen.empty()) {
        std::sort(seen.begin(), seen.end());
        state.counters["median_ms"] = seen[seen.size() / 2] * 1000;
        state.counters["max_ms"] = seen.back() * 1000;
        state.counters["cycle_ms"] = 1000.0 * graph.framesPerCycle() / rate;
    }
}
BENCHMARK(BM_CaptureToCallback)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
} // namespace
