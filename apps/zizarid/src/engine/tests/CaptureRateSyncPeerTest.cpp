// shairport-sync plays each click of a train captured at 44.1, 48 or 96 kHz when the local
// outputs do: its capture time plus their latency (expectClicksInTime says how near), timed by
// the sound server's snapshots of the null sink it plays on.

#include "ClickSyncFixture.h"

#include <cmath>

using namespace clicksync;

namespace {

class CaptureRateSyncTest : public ClickSyncFixture, public ::testing::WithParamInterface<double>
{
};

} // namespace

// The capture timeline the syncs describe counts the resampler's delay: audio captured at 48 or
// 96 kHz plays no later than audio at 44.1 kHz (16.7 ms later before), in time with the local
// outputs.
TEST_P(CaptureRateSyncTest, ShairportPlaysEachClickWhenTheLocalOutputsDoAtEveryInputRate)
{
    const double rate = GetParam();
    const QString sink = nullSink(QStringLiteral("zz_rate_sync"));
    ASSERT_FALSE(sink.isEmpty());
    TimedMonitorRecorder recorder(sink);
    ASSERT_TRUE(recorder.started());
    peers::ShairportReceiver shairport(peers::ShairportOptions::inTimeOn(sink, QStringLiteral("ZZ Rate Sync"), 7780));
    QString error;
    ASSERT_TRUE(shairport.start(&error)) << error.toStdString();
    const CWServiceRecordRef record = resolveRecord(shairport.serviceName(), QStringLiteral("_raop._tcp."));
    ASSERT_TRUE(record);
    const auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, nullptr);
    speakers << speaker;

    // Buffers at the capture rate, stamped in real time as a capture device does, each as long as
    // 1024 frames at 44.1 kHz (23.2 ms) at every rate, so that shairport-sync gets its packets in
    // the same rhythm whatever the input rate and only the conversion differs. Its player, when no
    // packet wakes it, checks again two thirds of a packet later (5.33 ms); with packets every
    // 10.7 ms (1024 frames at 96 kHz, as 512 at 48 kHz or 470 at 44.1 kHz) it started 5 to 12 ms
    // early in about half the sessions, where the stream's timeline and packets were the same as
    // in the sessions it started on time.
    constexpr double kShortLeadIn = 3.0;
    std::vector<size_t> starts;
    CWTestAudioFeeder::Options feed;
    feed.signal = clickTrain({}, rate, &starts);
    feed.leadInSeconds = kShortLeadIn;
    feed.rate = rate;
    feed.framesPerBuffer = int(std::lround(1024.0 * rate / 44100.0));
    const size_t signalFrames = feed.signal.size() / 2;
    ASSERT_NO_FATAL_FAILURE(startFeeder(std::move(feed)));
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected, 30s)) << shairport.log().toStdString();
    ASSERT_LT(double(feeder->framesFed()), (kShortLeadIn - 1.0) * rate) << "the speaker must join before the clicks";
    const auto frames = uint64_t((kShortLeadIn + double(signalFrames) / rate + 3.0) * rate);
    ASSERT_TRUE(testenv::waitUntil([&] { return feeder->framesFed() >= frames; }, 60s));
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle, 20s));
    recorder.stop();

    const std::vector<int16_t> recorded = recorder.samples();
    const std::vector<size_t> clicks = clickFrames(recorded);
    ASSERT_EQ(clicks.size(), size_t(kClicks)) << "shairport-sync's clicks\n" << shairport.log().toStdString();
    const double latency = CWPreferences::sharedPrefs().localPlaybackLatency();
    const auto leadIn = uint64_t(kShortLeadIn * rate);
    std::vector<double> offsets;
    for (int i = 0; i < kClicks; ++i) {
        const double played = recorder.timeOf(clicks[size_t(i)]);
        ASSERT_TRUE(std::isfinite(played)) << "click " << i << " has no snapshot near it";
        offsets.push_back(played - (feeder->captureTime(leadIn + starts[size_t(i)]) + latency));
    }
    const auto statistics = feeder->processor().statistics();
    std::cout << rate << " Hz, played against capture time plus " << latency << " s; buffers processed "
              << statistics.buffersProcessed << ", dropped (queue full) " << statistics.buffersDroppedQueueFull
              << ", dropped (no memory) " << statistics.buffersDroppedNoMemory << "; frames packetized "
              << statistics.framesPacketized << ", silenced for the new rate " << statistics.framesSilencedForNewRate
              << "\n";
    expectClicksInTime(offsets, "shairport-sync");
    if (HasFailure())
        std::cout << "shairport-sync's log\n" << shairport.log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(InputRates, CaptureRateSyncTest, ::testing::Values(44100.0, 48000.0, 96000.0),
                         [](const ::testing::TestParamInfo<double> &info) {
                             return std::to_string(int(info.param)) + "Hz";
                         });

