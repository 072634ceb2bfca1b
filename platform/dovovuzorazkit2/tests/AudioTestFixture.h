#pragma once
// What the offline audio tests share: the file backend with its virtual clock, installed once per
// test binary, devices with names of their own per test, and a sink that keeps what it gets.

#include "dovovuzorazkit2/LMAudioGraph.h"
#include "dovovuzorazkit2/LMCallbackSinkAudioNode.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "dovovuzorazkit2/LMVirtualClock.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

class FileBackendTest : public ::testing::Test
{
protected:
    static std::shared_ptr<LMKFileAudioBackend> backend()
    {
        static std::shared_ptr<LMKFileAudioBackend> instance = LMKFileAudioBackend::install();
        return instance;
    }

    // Before any member of a derived fixture is made: graphs take the virtual clock at birth.
    FileBackendTest() { backend(); }

    /// A name no other test uses.
    static QString uniqueName(const char *prefix)
    {
        static std::atomic<int> counter{0};
        return QStringLiteral("%1-%2").arg(QLatin1String(prefix)).arg(counter.fetch_add(1));
    }

    /// An input device playing the given tones (one list per channel, the last repeating).
    QString addToneInput(std::vector<std::vector<tones::Tone>> perChannel, double rate = 44100)
    {
        LMKFileAudioBackend::DeviceDescription desc;
        desc.uid = uniqueName("in");
        desc.name = desc.uid;
        desc.isInput = true;
        desc.sampleRate = rate;
        backend()->addDevice(desc, tones::toneGenerator(std::move(perChannel)));
        return desc.uid;
    }

    /// An input device playing what `generator` makes.
    QString addGeneratorInput(const char *prefix, LMKFileAudioBackend::Generator generator, double rate = 44100)
    {
        LMKFileAudioBackend::DeviceDescription desc;
        desc.uid = uniqueName(prefix);
        desc.isInput = true;
        desc.sampleRate = rate;
        backend()->addDevice(desc, std::move(generator));
        return desc.uid;
    }

    QString addOutput(double rate = 44100, double recordSeconds = 30)
    {
        LMKFileAudioBackend::DeviceDescription desc;
        desc.uid = uniqueName("out");
        desc.name = desc.uid;
        desc.sampleRate = rate;
        desc.recordSeconds = recordSeconds;
        backend()->addDevice(desc);
        return desc.uid;
    }

    /// Waits until the centre knows the device.
    std::shared_ptr<LMKAudioDevice> device(const QString &uid, bool isInput) { return pulsetest::waitForDevice(uid, isInput); }

    static bool advance(uint64_t cycles) { return backend()->clock()->advance(cycles); }

    /// Adds the nodes to the graph, each feeding the next.
    static void chain(LMAudioGraph &graph, const std::vector<std::shared_ptr<LMInOutAudioNode>> &nodes)
    {
        for (const auto &node : nodes)
            graph.addNode(node);
        for (size_t i = 0; i + 1 < nodes.size(); ++i)
            nodes[i]->output()->connectToInput(nodes[i + 1]->input());
    }
};

/// Keeps every buffer's samples (interleaved stereo) and sample time. Reserve enough beforehand:
/// the render thread should not have to grow it.
class RecordingSink
{
public:
    explicit RecordingSink(size_t reserveFrames = 44100 * 20)
    {
        m_samples.reserve(reserveFrames * 2);
        m_times.reserve(reserveFrames / 64);
        node = std::make_shared<LMCallbackSinkAudioNode>(
            [this](LMCallbackSinkAudioNode *, const std::shared_ptr<LMAudioBuffer> &buffer) { take(*buffer); });
    }

    std::shared_ptr<LMCallbackSinkAudioNode> node;

    std::vector<float> samples() const
    {
        std::lock_guard lock(m_mutex);
        return m_samples;
    }
    std::vector<int64_t> times() const
    {
        std::lock_guard lock(m_mutex);
        return m_times;
    }
    size_t buffers() const
    {
        std::lock_guard lock(m_mutex);
        return m_times.size();
    }
    double lastRate() const { return m_rate.load(); }

private:
    void take(const LMAudioBuffer &buffer)
    {
        std::lock_guard lock(m_mutex);
        for (uint32_t i = 0; i < buffer.frames(); ++i)
            for (uint32_t c = 0; c < 2; ++c)
                m_samples.push_back(buffer.channel(std::min(c, buffer.channels() - 1))[i]);
        m_times.push_back(buffer.sampleTime());
        m_rate.store(buffer.rate());
    }

    mutable std::mutex m_mutex;
    std::vector<float> m_samples;
    std::vector<int64_t> m_times;
    std::atomic<double> m_rate{0};
};
