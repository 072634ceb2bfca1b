// One 512-frame stereo block at 48 kHz through the mono amplifier (two sub-units) hosted by the
// host program, as a client's proxy sends it: through the unit's sample port to the program,
// rendered there and sent back. Then the whole of the proxy's render through its handle (input
// pulled, interleaved, sent, waited for, split back). Beside them the same block rendered by the
// same slot in this process. The spread of block times (p50, p99, max) is what a render deadline of four block
// durations (42.7 ms here) must hold.

#include "Client/KSAUXPCServiceProcess.h"
#include "Hosting/KSAURegistration.h"
#include "Hosting/KSAUXPCProtocols.h"
#include "Instance/KSAUInstance.h"
#include "Proxy/ZedarezeWrapperUnit.h"
#include "Shared/KSAUInitialState.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUServiceConstants.h"
#include "Shared/KSAUValueCoding.h"
#include "zedareze/ZedarezeBenchSupport.h"

#include <benchmark/benchmark.h>

#include <QUuid>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

const char *const kAmp = "http://plugin.org.uk/swh-plugins/amp";
constexpr std::uint32_t kFrames = 512;
constexpr std::uint32_t kChannels = 2;
constexpr double kRate = 48000;
// In decibels, a doubling is 20 * log10(2), about 6.0206. Set on control 0 of the amplifier, it
// turns the 0.25 input into 0.5, which is what the "doubled" counters look for.
constexpr float kDoubling = 6.0206f;

using Clock = std::chrono::steady_clock;

// Collects one time per block, in microseconds, and turns them into the percentile counters after
// the loop. Nothing is sorted or computed while blocks are being timed.
class Spread
{
public:
    // Room for 1048576 times is taken before the measuring starts, so that add never reallocates
    // in the middle of a run.
    Spread() { m_times.reserve(1 << 20); }
    void add(Clock::duration took)
    {
        // Once the reserved room is full, further times are dropped, so a very long run reports
        // the spread of its first 1048576 blocks.
        if (m_times.size() < m_times.capacity())
            m_times.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    void report(benchmark::State &state)
    {
        std::sort(m_times.begin(), m_times.end());
        // With no samples, back() and the index 0 would be undefined, so an empty run reports no
        // spread at all.
        if (m_times.empty())
            return;
        state.counters["p50_us"] = m_times[m_times.size() / 2];
        // Indexes into the sorted times: with 200 samples p50 is element 100, p99 is element 198
        // and the maximum is element 199. With a single sample all three are element 0.
        state.counters["p99_us"] = m_times[std::min(m_times.size() - 1, m_times.size() * 99 / 100)];
        state.counters["max_us"] = m_times.back();
    }

private:
    std::vector<double> m_times;
};

// Sets up the client's side by hand, without the proxy: start the host program, register the unit
// over its connection, open the processor endpoint that the answer names, then open the sample
// port that it names. Each step needs the result of the one before, and a step that fails skips
// the benchmark with its own message.
void BM_HostedRender(benchmark::State &state)
{
    zedareze::bench::ensureApplication();
    KSAUForceLinkSwiftClasses();
    KSAURegistration::registerClass();
    const KSAUDescriptorPtr descriptor = zedareze::bench::pluginDescriptor(kAmp);
    if (!descriptor) {
        state.SkipWithError("the amplifier plugin is not installed");
        return;
    }
    Error error;
    KSAUXPCServiceProcess host = KSAUXPCServiceProcess::launch(QStringLiteral(ZEDAREZE_HOST_LAUNCHER), {}, {}, &error);
    if (!host.connection) {
        state.SkipWithError("the host program did not start");
        return;
    }
    host.connection->setRemoteObjectInterface(ZedarezeHostXPCInterface());
    // Bounds the synchronous registration call below, which would otherwise be the place where a
    // stuck host holds up the bench.
    host.connection->setSynchronousTimeout(std::chrono::minutes(2));
    host.connection->resume();
    const auto registration = std::make_shared<KSAURegistration>(descriptor, QUuid::createUuid().toString(QUuid::WithoutBraces));
    std::shared_ptr<const KSAUInitialState> initial;
    // The call is synchronous, so the reply block may write to the local variable and the check
    // below may read it at once. The error handler does nothing because a failed call shows as
    // initial still being null.
    host.connection->synchronousRemoteObjectProxyWithErrorHandler([](const Error &) {})
        .invoke(QStringLiteral("registerWithRegistration:rate:channels:settings:completion:"),
                {XPCObjectValue(registration), kRate, qint64(kChannels), QVariantMap()},
                [&](const QVariantList &values) { initial = XPCObjectCast<KSAUInitialState>(values.value(0)); });
    if (!initial) {
        state.SkipWithError("the host did not register the unit");
        host.connection->invalidate();
        return;
    }
    const auto processor = XPCConnection::connectionWithListenerEndpoint(initial->endpoint());
    processor->setRemoteObjectInterface(ZedarezeHostProcessorXPCInterface());
    processor->resume();
    // Sent with no completion to wait for. The "doubled" counter at the end tells whether the host
    // applied the value.
    processor->remoteObjectProxy().invoke(QStringLiteral("setValueWithValue:for:"), {double(kDoubling), qint64(0)});
    const auto port = KSAUMessagePortSend::initWithPortName(initial->remotePortName());
    if (!port) {
        state.SkipWithError("no sample port");
        host.connection->invalidate();
        return;
    }
    // The port takes both channels in one buffer of 512 * 2 = 1024 floats, unlike the per-channel
    // arrays of the other two benchmarks here.
    std::vector<float> block(kFrames * kChannels, 0.25f);
    // Thirty-two blocks go through untimed with a generous one-second timeout, so that first-use
    // costs on either side stay out of the spread.
    for (int i = 0; i < 32; ++i)
        port->sendMessageWithTimeoutSeconds(1, block.data(), kChannels, kFrames, kRate);
    Spread spread;
    long late = 0;
    // In seconds: 512 / 48000 * 4 is about 0.0427.
    const double deadline = double(kFrames) / kRate * 4;
    for (auto _ : state) {
        // The answer is written back into the same buffer. Without the refill the gain would
        // compound from block to block (0.25, 0.5, 1, ...) and the check for 0.5 would fail. The
        // refill lies outside the spread's clock but inside the benchmark's own time.
        std::fill(block.begin(), block.end(), 0.25f);
        const auto started = Clock::now();
        // A false result counts as late whatever its cause, and its time still enters the spread.
        if (!port->sendMessageWithTimeoutSeconds(deadline, block.data(), kChannels, kFrames, kRate))
            ++late;
        spread.add(Clock::now() - started);
    }
    spread.report(state);
    state.counters["late_blocks"] = double(late);
    // Looks at the first sample of the last block only: 1 means that block came back with the gain
    // applied, so the round trip really rendered.
    state.counters["doubled"] = block[0] == 0.5f ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * kFrames);
    port->invalidate();
    processor->invalidate();
    host.connection->invalidate();
}
// The rendering happens in another process while this thread waits, so this thread's CPU time
// would leave most of the cost out.
BENCHMARK(BM_HostedRender)->UseRealTime();

/// The proxy's input: the same quarter-valued block every time.
OSStatus provideQuarter(void *, AudioUnitRenderActionFlags *, const AudioTimeStamp *, std::uint32_t, std::uint32_t frames,
                        AudioBufferList *data)
{
    // The format is non-interleaved: each buffer is one channel and takes as many floats as there
    // are frames.
    for (std::uint32_t c = 0; c < data->mNumberBuffers; ++c)
        std::fill_n(static_cast<float *>(data->mBuffers[c].mData), frames, 0.25f);
    return noErr;
}

// The same host program, reached the way a client reaches it: AudioUnitRender on the proxy's
// handle, with the input pulled from provideQuarter.
void BM_ProxyRender(benchmark::State &state)
{
    zedareze::bench::ensureApplication();
    const KSAUDescriptorPtr descriptor = zedareze::bench::pluginDescriptor(kAmp);
    if (!descriptor) {
        state.SkipWithError("the amplifier plugin is not installed");
        return;
    }
    // The client names its host services after the application; a bench stands for one.
    KSAUBundle::setLaunchBundleIdentifier(QStringLiteral("org.zizarid.Bench"));
    AudioUnit unit = nullptr;
    // Starts as a failure, so that a completion that never ran is not taken for success. The
    // result is read straight after the call, so this relies on the completion having run by then.
    OSStatus opened = -1;
    const auto config = KSAUInstanceConfig::initWithDescriptor(descriptor, QString(), false);
    const auto proxy = ZedarezeWrapperUnit::instantiateWithConfig(config, kRate, kChannels, QVariantMap(), true,
                                                                  [&](AudioUnit handle, OSStatus status) {
                                                                      unit = handle;
                                                                      opened = status;
                                                                  });
    if (!proxy || !unit || opened != noErr) {
        state.SkipWithError("the proxy did not open through the host program");
        return;
    }
    const AudioStreamBasicDescription format = floatNonInterleavedFormat(kRate, kChannels);
    // Both scopes get the same format, and the callback is installed too, before
    // AudioUnitInitialize, which settles the unit for rendering.
    AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, &format, sizeof format);
    AudioUnitSetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &format, sizeof format);
    AURenderCallbackStruct callback{&provideQuarter, nullptr};
    AudioUnitSetProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, &callback, sizeof callback);
    AudioUnitInitialize(unit);
    proxy->setValue(kDoubling, 0);
    proxy->currentPreset(); // answered after the value was taken

    std::vector<std::vector<float>> samples(kChannels, std::vector<float>(kFrames, 0.0f));
    AudioBufferList list;
    list.mNumberBuffers = kChannels;
    AudioTimeStamp stamp;
    stamp.mFlags = kAudioTimeStampSampleTimeValid;
    // Renders one block and moves the sample time on by 512, after a failure too, so the unit sees
    // a continuous timeline. The buffer list is filled in afresh each time because a render may
    // change its sizes or data pointers.
    auto renderOnce = [&] {
        for (std::uint32_t c = 0; c < kChannels; ++c)
            list.mBuffers[c] = AudioBuffer{1, kFrames * std::uint32_t(sizeof(float)), samples[c].data()};
        AudioUnitRenderActionFlags flags = 0;
        const OSStatus status = AudioUnitRender(unit, &flags, &stamp, 0, kFrames, &list);
        stamp.mSampleTime += kFrames;
        return status;
    };
    for (int i = 0; i < 32; ++i)
        renderOnce();
    Spread spread;
    long late = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        // Any status other than noErr counts as a late block. The input needs no refill here,
        // since the callback supplies fresh quarter values at every pull.
        if (renderOnce() != noErr)
            ++late;
        spread.add(Clock::now() - started);
    }
    spread.report(state);
    state.counters["late_blocks"] = double(late);
    state.counters["doubled"] = samples[0][0] == 0.5f ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * kFrames);
    proxy->invalidate();
    AudioComponentInstanceDispose(unit);
}
BENCHMARK(BM_ProxyRender)->UseRealTime();

// The baseline: the same plugin in a slot of this process, without the host program or a sample
// port. Its difference from the two benchmarks above is the price of hosting.
void BM_InProcessRender(benchmark::State &state)
{
    zedareze::bench::ensureApplication();
    const KSAUDescriptorPtr descriptor = zedareze::bench::pluginDescriptor(kAmp);
    if (!descriptor) {
        state.SkipWithError("the amplifier plugin is not installed");
        return;
    }
    const auto instance = KSAUInstance::initWithDescriptor(descriptor);
    OSStatus status = -1;
    instance->instantiateAudioUnitWithSettings({}, kRate, kChannels, true, [&](AudioUnit, OSStatus s) { status = s; });
    if (status != noErr) {
        state.SkipWithError("the slot did not load");
        return;
    }
    instance->setValue(kDoubling, 0);
    std::vector<std::vector<float>> samples(kChannels, std::vector<float>(kFrames, 0.25f));
    // One pointer per channel, written out for exactly two; a change of kChannels has to change
    // this line as well.
    float *channels[] = {samples[0].data(), samples[1].data()};
    Spread spread;
    for (auto _ : state) {
        // processSamples works in place, so both channels are reset before the clock starts, or
        // the gain would pile up.
        std::fill(samples[0].begin(), samples[0].end(), 0.25f);
        std::fill(samples[1].begin(), samples[1].end(), 0.25f);
        const auto started = Clock::now();
        instance->processSamples(channels, kChannels, kFrames, kRate);
        spread.add(Clock::now() - started);
        benchmark::ClobberMemory();
    }
    spread.report(state);
    state.counters["doubled"] = samples[0][0] == 0.5f ? 1 : 0;
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_InProcessRender)->UseRealTime();

} // namespace
