// The speaker audio processor's thread allocates nothing for a change of the input rate, to one
// it has a resampler ready for or to one whose resampler another thread makes. (Only a local
// speaker listens: the packetizer's encoder is another matter.)
// This binary counts every malloc of its threads (the benchmarks' counter), so it has one of its
// own and stays out of sanitizer builds, whose runtimes own malloc.

#include "../../../../../bench/shell/AllocationCounter.h"
#include "SpeakerAudioTestSupport.h"
#include "speakers/CWSpeakerAudioProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using namespace speakeraudiotest;

namespace {

/// A local speaker that notes, on the processor's thread, how many allocations that thread has
/// made so far; it allocates nothing itself.
class AllocationProbe : public CWSpeakerAudioProcessorProtocol
{
public:
    bool isRemoteSpeaker() const override { return false; }
    void processAudio(const float *samples, uint32_t frames) override
    {
        allocations.store(allocationsOnThisThread(), std::memory_order_release);
        for (uint32_t i = 0; i < frames * 2; ++i)
            loudest = std::max(loudest, std::fabs(samples[i]));
    }
    void processPacketList(const CWAudioRTPPacketizer::PacketList &, uint32_t, uint16_t) override {}

    std::atomic<uint64_t> allocations{0};
    float loudest = 0; // the processor's thread only, read after waitUntilProcessed
};

} // namespace

TEST(SpeakerAudioAllocation, ChangingTheInputRateAllocatesNothingOnTheProcessorsThread)
{
    CWRTSPControlConnection control;
    CWSpeakerAudioProcessor processor{&control};
    ASSERT_TRUE(processor.isValid());
    auto probe = std::make_shared<AllocationProbe>();
    processor.addSpeaker(probe);
    const auto tone = [](uint32_t, uint32_t f) { return float(0.5 * std::sin(double(f) * 0.05)); };

    for (int i = 0; i < 20; ++i)
        processor.processAudioBuffer(makeBuffer(2, 1024, 44100, tone));
    processor.waitUntilProcessed();
    const uint64_t warm = probe->allocations.load(std::memory_order_acquire);

    // Each rate until its audio comes through the resampler (no longer as silence), and on.
    for (double rate : {96000.0, 44100.0, 48000.0, 32000.0, 96000.0, 8000.0, 48000.0}) {
        const auto buffer = makeBuffer(2, 3000, rate, tone);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const uint64_t silenced = processor.statistics().framesSilencedForNewRate;
            processor.processAudioBuffer(buffer);
            processor.waitUntilProcessed();
            if (processor.statistics().framesSilencedForNewRate == silenced)
                break;
            std::this_thread::sleep_for(1ms); // the resampler is being made on its own thread
        }
        probe->loudest = 0;
        for (int i = 0; i < 20; ++i)
            processor.processAudioBuffer(buffer);
        processor.waitUntilProcessed();
        EXPECT_GT(probe->loudest, 0.4f) << rate << " Hz: the audio came through";
    }
    EXPECT_EQ(probe->allocations.load(std::memory_order_acquire) - warm, 0u)
        << "allocations on the processor's thread after warm-up";
}

TEST(SpeakerAudioAllocation, PacketizingWhileTheResendListFillsAllocatesNothing)
{
    // The resend list keeps the last 1000 packets: while it fills, every packet made must come
    // from storage the packetizer had before the stream started.
    CWRTSPControlConnection control;
    auto packetizer = CWAudioRTPPacketizer::packetizer();
    ASSERT_TRUE(packetizer);
    std::vector<float> signal(4096 * 2);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] = float(0.5 * std::sin(double(i / 2) * 0.05));
    CWAudioRTPPacketizer::PacketList packets;
    packets.reserve(64);
    packetizer->packetizeAudio(signal.data(), 4096, packets);
    control.addPacketList(packets, 0);

    const uint64_t before = allocationsOnThisThread();
    size_t made = 0;
    while (made < 3000) {
        packetizer->packetizeAudio(signal.data(), 4096, packets);
        control.addPacketList(packets, uint32_t(made));
        made += packets.size();
    }
    EXPECT_EQ(allocationsOnThisThread() - before, 0u) << "allocations for " << made << " packets";
}
