// The speaker audio processor on its own: what reaches local and remote speakers (one packet list
// for all, stereo at 44.1 kHz, continuous across buffers of any size) and what is dropped and
// counted.

#include "SpeakerAudioTestSupport.h"
#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "engine/CWRTSPControlConnection.h"
#include "shell/CWStatisticsManager.h"
#include "speakers/CWSpeakerAudioProcessor.h"
#include "virirez/FNTFA.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using namespace speakeraudiotest;

namespace {

class SpeakerAudioProcessorTest : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on an invalid
    // processor.
    void SetUp() override { ASSERT_TRUE(processor.isValid()); }

    /// A private control connection: these tests never reach the shared one.
    CWRTSPControlConnection control;
    // Declared after control, so it is destroyed first and the connection whose address it was
    // given outlives it.
    CWSpeakerAudioProcessor processor{&control};
};

} // namespace

TEST_F(SpeakerAudioProcessorTest, WithoutSpeakersOrFramesNothingIsHandedOutOrPacketized)
{
    processor.processAudioBuffer(makeBuffer(2, 512, 48000, [](uint32_t, uint32_t) { return 0.5f; }));
    // Buffers are handled on the processor's thread, so the counters are read after this wait.
    processor.waitUntilProcessed();
    auto statistics = processor.statistics();
    EXPECT_EQ(statistics.buffersWithoutSpeakers, 1u);
    EXPECT_EQ(statistics.framesPacketized, 0u);
    EXPECT_EQ(control.recoveryListCount(), 0u);

    auto remote = std::make_shared<RecordingAudioSpeaker>(true);
    processor.addSpeaker(remote);
    // makeBuffer allocates room for one frame and then resets the length to zero, so this is a
    // real buffer with nothing in it. A speaker is present by now, which leaves the missing frames
    // as the reason it is set aside.
    processor.processAudioBuffer(makeBuffer(2, 0, 44100, [](uint32_t, uint32_t) { return 0.5f; }));
    processor.waitUntilProcessed();
    statistics = processor.statistics();
    EXPECT_EQ(statistics.buffersWithoutFrames, 1u);
    // Neither of the two buffers sent so far counts as processed.
    EXPECT_EQ(statistics.buffersProcessed, 0u);
    EXPECT_TRUE(remote->batches.empty());
    processor.removeSpeaker(remote);
    processor.waitUntilProcessed();
    EXPECT_EQ(processor.remoteSpeakerCount(), 0);
}

TEST_F(SpeakerAudioProcessorTest, RemoteSpeakersShareOnePacketListTimestampAndSequenceNumber)
{
    auto first = std::make_shared<RecordingAudioSpeaker>(true);
    auto second = std::make_shared<RecordingAudioSpeaker>(true);
    auto local = std::make_shared<RecordingAudioSpeaker>(false);
    processor.addSpeaker(first);
    processor.addSpeaker(second);
    processor.addSpeaker(local);
    processor.addSpeaker(first); // twice: still one entry
    for (int i = 0; i < 20; ++i)
        processor.processAudioBuffer(makeBuffer(2, 1024, 44100, [i](uint32_t c, uint32_t f) {
            // The phase runs on from buffer to buffer: buffer 1 starts at frame 1024, where buffer
            // 0 stopped.
            return float(c ? -0.25 : 0.25) * std::sin(double(i * 1024 + f) * 0.01);
        }));
    processor.waitUntilProcessed();

    EXPECT_EQ(processor.remoteSpeakerCount(), 2);
    EXPECT_EQ(processor.localSpeakerCount(), 1);
    ASSERT_EQ(first->batches.size(), 20u) << "one batch per buffer, however often a speaker was added";
    ASSERT_EQ(second->batches.size(), 20u);
    for (size_t i = 0; i < 20; ++i) {
        // These are the addresses of the lists handed over, so equality means one shared list and
        // not two equal copies. They are compared and not followed.
        EXPECT_EQ(first->batches[i].list, second->batches[i].list) << "buffer " << i;
        EXPECT_EQ(first->batches[i].packets, second->batches[i].packets);
        EXPECT_EQ(first->batches[i].timestamp, second->batches[i].timestamp);
        EXPECT_EQ(first->batches[i].sequenceNumber, second->batches[i].sequenceNumber);
    }
    EXPECT_EQ(first->pcm, second->pcm);
    EXPECT_EQ(local->samples.size(), size_t(20 * 1024 * 2)) << "a 44.1 kHz buffer is passed on as it is";
    // 20 x 1024 = 20480 frames, counted once and not once per remote speaker.
    EXPECT_EQ(processor.statistics().framesPacketized, uint64_t(20 * 1024));
    EXPECT_GT(control.recoveryListCount(), 0u) << "the control connection keeps the packets for resends";

    // Removed, a speaker gets nothing from the next buffer on.
    processor.removeSpeaker(second);
    processor.processAudioBuffer(makeBuffer(2, 1024, 44100, [](uint32_t, uint32_t) { return 0.0f; }));
    processor.waitUntilProcessed();
    EXPECT_EQ(first->batches.size(), 21u);
    EXPECT_EQ(second->batches.size(), 20u);
}

// Every buffer is packetized once, into one list, however long it is and whatever its rate (it
// is converted in pieces); the numbers each list ends on are where the next one starts.
TEST_F(SpeakerAudioProcessorTest, EveryBufferMakesOnePacketListHoweverLong)
{
    auto first = std::make_shared<RecordingAudioSpeaker>(true);
    auto second = std::make_shared<RecordingAudioSpeaker>(true);
    processor.addSpeaker(first);
    processor.addSpeaker(second);
    const std::vector<std::pair<uint32_t, double>> buffers = {
        {4096, 44100}, {16384, 44100}, {1025, 44100}, {5000, 48000}, {16384, 48000}, {3000, 44100}, {8192, 48000}};
    for (const auto &[frames, rate] : buffers)
        processor.processAudioBuffer(makeBuffer(2, frames, rate, [](uint32_t c, uint32_t f) {
            return float(c ? -0.25 : 0.25) * std::sin(double(f) * 0.01);
        }));
    processor.waitUntilProcessed();

    ASSERT_EQ(first->batches.size(), buffers.size()) << "one packet list per buffer";
    ASSERT_EQ(second->batches.size(), buffers.size());
    // Two samples make a frame, so the right side is the number of packets one speaker got; the
    // second speaker adds none to the resend list. The buffers together must stay within what that
    // list keeps, or the two counts part.
    ASSERT_EQ(control.recoveryListCount(), first->pcm.size() / 2 / RTPFramesPerPacket);
    uint32_t timestamp = CWAudioRTPPacketizerInitialTimestamp;
    uint16_t sequenceNumber = 0;
    for (size_t i = 0; i < buffers.size(); ++i) {
        const Batch &batch = first->batches[i];
        EXPECT_EQ(batch.list, second->batches[i].list);
        // The bound is the buffer's length at 44.1 kHz in whole packets, less one for frames still
        // waiting in a partial packet. 5000 frames at 48 kHz, for example, count as 5000 x 44100 /
        // 48000 = 4593. The product is 32 bits wide, so an entry of more than 97391 frames would
        // overflow it.
        EXPECT_GE(batch.packets, buffers[i].first * 44100 / uint32_t(buffers[i].second) / RTPFramesPerPacket - 1)
            << "buffer " << i;
        // A batch carries the numbers that follow its last packet, so the running sums move on
        // before they are compared.
        timestamp += uint32_t(batch.packets) * RTPFramesPerPacket;
        // The cast wraps the sum at 65536, as the 16-bit sequence number does.
        sequenceNumber = uint16_t(sequenceNumber + batch.packets);
        EXPECT_EQ(batch.timestamp, timestamp) << "buffer " << i << ": the list ends where the next begins";
        EXPECT_EQ(batch.sequenceNumber, sequenceNumber) << "buffer " << i;
    }
}

TEST_F(SpeakerAudioProcessorTest, ResamplesA48kHzSineInRandomBufferSizesContinuouslyTo44100)
{
    auto remote = std::make_shared<RecordingAudioSpeaker>(true);
    auto local = std::make_shared<RecordingAudioSpeaker>(false);
    processor.addSpeaker(remote);
    processor.addSpeaker(local);

    constexpr double kFrequency = 1000.0;
    constexpr double kAmplitude = 0.5;
    // The fixed seed repeats the same buffer sizes from run to run, so a failure can be
    // reproduced.
    std::mt19937 random(12);
    std::uniform_int_distribution<uint32_t> sizes(1, 3000);
    uint64_t position = 0;
    // The last buffer may overshoot, so position ends between 96000 and 98999, and the expected
    // count is worked out from position itself.
    while (position < 96000) {
        const uint32_t frames = sizes(random);
        // makeBuffer fills the buffer before it returns, so position, captured by reference, is
        // still the number of this buffer's first frame.
        processor.processAudioBuffer(makeBuffer(2, frames, 48000, [&](uint32_t, uint32_t f) {
            return float(kAmplitude * std::sin(2 * std::numbers::pi * kFrequency * double(position + f) / 48000.0));
        }));
        position += frames;
    }
    processor.waitUntilProcessed();

    // floor(N x 44100 / 48000) frames in all, whatever the buffer sizes.
    const size_t expected = size_t(position * 44100 / 48000);
    // 96000 input frames, for example, would have to give exactly 88200.
    EXPECT_EQ(local->samples.size() / 2, expected);
    ASSERT_GT(remote->pcm.size() / 2, expected - 400) << "all but the last partial packet is packetized";

    // The packets carry one continuous 1 kHz sine at 44.1 kHz: after the resampler's start, each
    // sample follows from the two before it (s[n] = 2 cos(w) s[n-1] - s[n-2]), which a break,
    // a repeated or a lost frame would violate.
    const double w = 2 * std::numbers::pi * kFrequency / 44100.0;
    const size_t frames = remote->pcm.size() / 2;
    double worst = 0;
    for (size_t n = 2000; n < frames; ++n) {
        for (size_t c = 0; c < 2; ++c) {
            // Dividing by 32768 brings the 16-bit samples into the range -1 to 1, the scale of
            // kAmplitude.
            const double s0 = remote->pcm[n * 2 + c] / 32768.0;
            const double s1 = remote->pcm[(n - 1) * 2 + c] / 32768.0;
            const double s2 = remote->pcm[(n - 2) * 2 + c] / 32768.0;
            // Here w is about 0.1425 and 2 cos(w) about 1.98. An unbroken sine leaves little more
            // than rounding noise, while a frame repeated near a zero crossing leaves about 0.5 x
            // 0.142 = 0.07, well above the limit of 0.01.
            worst = std::max(worst, std::fabs(s0 - (2 * std::cos(w) * s1 - s2)));
        }
    }
    EXPECT_LT(worst, 0.01) << "the stream has a discontinuity";
    double peak = 0;
    // Silence would satisfy the recurrence as well, so the level is measured too.
    for (size_t n = 2000; n < frames; ++n)
        peak = std::max(peak, std::fabs(remote->pcm[n * 2] / 32768.0));
    EXPECT_NEAR(peak, kAmplitude, 0.02);
}

TEST_F(SpeakerAudioProcessorTest, AMonoBufferBecomesTwoEqualChannels)
{
    auto remote = std::make_shared<RecordingAudioSpeaker>(true);
    auto local = std::make_shared<RecordingAudioSpeaker>(false);
    processor.addSpeaker(remote);
    processor.addSpeaker(local);
    for (int i = 0; i < 4; ++i)
        processor.processAudioBuffer(makeBuffer(1, 1000, 44100, [i](uint32_t, uint32_t f) {
            // The phase counts frames across all four buffers, so the joined output can be
            // compared with one formula over frames 0 to 3999.
            return float(0.4 * std::sin(double(i * 1000 + f) * 0.05));
        }));
    processor.waitUntilProcessed();

    // Fatal on a mismatch, because the loop below indexes all 8000 samples.
    ASSERT_EQ(local->samples.size(), size_t(4000 * 2));
    for (size_t f = 0; f < 4000; ++f) {
        ASSERT_EQ(local->samples[f * 2], local->samples[f * 2 + 1]) << "frame " << f;
        ASSERT_FLOAT_EQ(local->samples[f * 2], float(0.4 * std::sin(double(f) * 0.05))) << "frame " << f;
    }
    // Frames of an unfinished packet may be missing from the 4000 sent, hence the lower bound;
    // without it, an empty recording would pass the loop below.
    ASSERT_GT(remote->pcm.size(), 3000u * 2);
    for (size_t f = 0; f < remote->pcm.size() / 2; ++f)
        ASSERT_EQ(remote->pcm[f * 2], remote->pcm[f * 2 + 1]) << "frame " << f;
}

TEST_F(SpeakerAudioProcessorTest, ABufferThatFindsTheReserveExhaustedIsDroppedAndCounted)
{
    auto local = std::make_shared<RecordingAudioSpeaker>(false);
    auto remote = std::make_shared<RecordingAudioSpeaker>(true);
    processor.addSpeaker(local);
    processor.addSpeaker(remote);
    // One buffer goes through while memory is plentiful. It sets the baseline for the later
    // checks: one buffer processed and one batch at the remote speaker.
    processor.processAudioBuffer(makeBuffer(2, 1024, 48000, [](uint32_t, uint32_t) { return 0.25f; }));
    processor.waitUntilProcessed();
    ASSERT_EQ(processor.statistics().buffersProcessed, 1u);
    const size_t framesBefore = local->samples.size() / 2;

    // Take every block of the classes the processor's blocks come from.
    std::vector<void *> taken;
    // A stereo float frame takes 8 bytes, so these are blocks of 8192 and 9600 bytes. Each size is
    // taken until the reserve returns null.
    for (size_t size : {size_t(1024 * 8), size_t(1200 * 8)})
        while (void *block = TFA_mallocFromReserve(size))
            taken.push_back(block);
    // Read after the reserve is emptied, so that whatever the emptying itself did is not counted.
    const uint64_t systemBefore = FNTFAGetStatistics().systemAllocations;
    // The manager is shared by the whole process, so the test compares a difference and not an
    // absolute count.
    const uint64_t discardedBefore = CWStatisticsManager::sharedManager().captureDiscardedFrames();
    // One buffer needs its rate converted and the other does not; both must be dropped.
    processor.processAudioBuffer(makeBuffer(2, 1024, 48000, [](uint32_t, uint32_t) { return 0.25f; }));
    processor.processAudioBuffer(makeBuffer(2, 1024, 44100, [](uint32_t, uint32_t) { return 0.25f; }));
    processor.waitUntilProcessed();
    EXPECT_EQ(FNTFAGetStatistics().systemAllocations, systemBefore) << "the processor fell back to the system allocator";
    EXPECT_EQ(processor.statistics().buffersDroppedNoMemory, 2u);
    // Two buffers of 1024 frames make 2048, counted in frames at the input, before any conversion.
    EXPECT_EQ(CWStatisticsManager::sharedManager().captureDiscardedFrames() - discardedBefore, 2048u)
        << "the dropped frames reach the statistics";
    EXPECT_EQ(local->samples.size() / 2, framesBefore) << "a dropped buffer reaches no speaker";
    EXPECT_EQ(remote->batches.size(), 1u);
    // The blocks go back before the test ends, or the reserve would stay empty for what follows.
    // The checks made while they are held are EXPECTs, since a failed ASSERT would leave the
    // function without reaching this loop.
    for (void *block : taken)
        TFA_free(block);

    processor.processAudioBuffer(makeBuffer(2, 1024, 48000, [](uint32_t, uint32_t) { return 0.25f; }));
    processor.waitUntilProcessed();
    // One from before the shortage and one from now: the two dropped buffers are not in this
    // count.
    EXPECT_EQ(processor.statistics().buffersProcessed, 2u) << "with blocks back, buffers flow again";
    EXPECT_EQ(remote->batches.size(), 2u);
}

