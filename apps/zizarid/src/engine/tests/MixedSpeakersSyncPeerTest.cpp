// An AirPlay 2 speaker (the test receiver) and an AirPlay 1 speaker (shairport-sync), both found
// through DNS-SD, play one click train together: each click at the same moment on both. And
// shairport-sync plays each click of a train captured at 44.1, 48 or 96 kHz when the local
// outputs do: its capture time plus their latency (expectClicksInTime says how near). The times
// come from the receivers themselves: the test receiver reports when each packet it decoded is to
// play on its clock; shairport-sync plays on a null sink of the sound server, whose own timing
// snapshots say when each recorded frame of its monitor played.

#include "AP2TestReceiver.h"
#include "EngineTestSupport.h"
#include "RemoteSpeakerFixture.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"
#include "engine/CWRemoteSpeaker.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWPreferences.h"
#include "support/ClickTrain.h"
#include "support/PulseTestSupport.h"
#include "support/TimedMonitorRecorder.h"

#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>

using namespace std::chrono_literals;
using namespace enginetest;
using audiotest::clickFrames;
using audiotest::clickTrain;
using pulsetest::TimedMonitorRecorder;

namespace {

constexpr double kRate = 44100.0;
constexpr double kLeadIn = 8.0;
constexpr int kClicks = audiotest::ClickTrainShape{}.clicks;

/// How far each click played from when it was due (seconds), judged as shairport-sync keeps time:
/// it plays its first seconds as its timeline says, then puts frames in or takes them out
/// whenever it thinks it strays, which its own latency estimate moves by up to a millisecond. So
/// the clicks together must be within a millisecond of due, and each within the two that
/// shairport-sync's own default tolerance allows.
void expectClicksInTime(const std::vector<double> &offsets, const char *what)
{
    ASSERT_FALSE(offsets.empty());
    double worst = 0;
    double sum = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        std::cout << what << ": click " << i << " " << std::showpos << offsets[i] * 1000.0 << std::noshowpos << " ms\n";
        worst = std::max(worst, std::fabs(offsets[i]));
        sum += offsets[i];
    }
    const double mean = sum / double(offsets.size());
    std::cout << what << ": on average " << std::showpos << mean * 1000.0 << std::noshowpos << " ms, at most "
              << worst * 1000.0 << " ms off\n";
    EXPECT_LE(std::fabs(mean), 0.001) << what;
    EXPECT_LE(worst, 0.002) << what;
}

/// What the test receiver reported: for each decoded packet its first frame in the audio file
/// and when that frame plays; the play time of any frame of the file from them.
class PlayTimes
{
public:
    explicit PlayTimes(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
            if (fields.size() == 3)
                m_packets.push_back({fields[0].toULongLong(), fields[2].toDouble()});
        }
    }
    size_t size() const { return m_packets.size(); }
    std::optional<double> timeOf(size_t frame) const
    {
        const auto after = std::upper_bound(m_packets.begin(), m_packets.end(), frame,
                                            [](size_t f, const Packet &p) { return f < p.frame; });
        if (after == m_packets.begin())
            return std::nullopt;
        const Packet &packet = *std::prev(after);
        return packet.time + double(frame - packet.frame) / kRate;
    }

private:
    struct Packet
    {
        size_t frame;
        double time;
    };
    std::vector<Packet> m_packets;
};

class MixedSpeakersSyncTest : public RemoteSpeakerFixture
{
protected:
    MixedSpeakersSyncTest() : RemoteSpeakerFixture(kLeadIn, clickTrain()) {}

    void TearDown() override
    {
        RemoteSpeakerFixture::TearDown();
        if (m_sinkModule >= 0)
            pulsetest::unloadModule(m_sinkModule);
    }

    /// A null sink for shairport-sync, whose monitor a TimedMonitorRecorder records.
    QString nullSink(const QString &name)
    {
        m_sinkModule = pulsetest::loadModule(QStringLiteral("module-null-sink"),
                                             {QStringLiteral("sink_name=%1").arg(name), QStringLiteral("rate=44100")});
        return m_sinkModule >= 0 ? name : QString();
    }

    int m_sinkModule = -1;
};

} // namespace

TEST_F(MixedSpeakersSyncTest, AnAirPlay2AndAnAirPlay1SpeakerPlayTheClicksTogether)
{
    const QString sink = nullSink(QStringLiteral("zz_mixed_sync"));
    ASSERT_FALSE(sink.isEmpty());
    TimedMonitorRecorder recorder(sink);
    ASSERT_TRUE(recorder.started());
    peers::ShairportReceiver shairport(peers::ShairportOptions::inTimeOn(sink, QStringLiteral("ZZ Mixed AirPlay 1"), 7750));
    QString error;
    ASSERT_TRUE(shairport.start(&error)) << error.toStdString();

    AP2TestReceiver ap2({QStringLiteral("--status-flags"), QStringLiteral("0")});
    const QString ap2Name = QStringLiteral("ZZ Mixed AirPlay 2");
    ASSERT_TRUE(ap2.publish(ap2Name, 0));

    const CWServiceRecordRef airplay = resolveRecord(ap2Name, QStringLiteral("_airplay._tcp."));
    const CWServiceRecordRef ap2Raop = resolveRecord(ap2.raopServiceName(), QStringLiteral("_raop._tcp."));
    const CWServiceRecordRef ap1Raop = resolveRecord(shairport.serviceName(), QStringLiteral("_raop._tcp."));
    ASSERT_TRUE(airplay && ap2Raop && ap1Raop);
    const auto ap2Speaker = CWRemoteSpeaker::speakerWithNetServices({airplay, ap2Raop}, nullptr, nullptr);
    const auto ap1Speaker = CWRemoteSpeaker::speakerWithNetServices({ap1Raop}, nullptr, nullptr);
    speakers << ap2Speaker << ap1Speaker;

    startFeeder();
    ap2Speaker->connect();
    ap1Speaker->connect();
    ASSERT_TRUE(waitForState(*ap2Speaker, kConnected, 30s));
    ASSERT_TRUE(waitForState(*ap1Speaker, kConnected, 30s)) << shairport.log().toStdString();
    ASSERT_LT(double(feeder->framesFed()), (kLeadIn - 1.0) * kRate) << "both speakers must join before the clicks";

    // The whole train, and the receivers' latency (2 s) after it.
    const auto frames = uint64_t((kLeadIn + double(signal.size() / 2) / kRate + 3.0) * kRate);
    ASSERT_TRUE(testenv::waitUntil([&] { return feeder->framesFed() >= frames; }, 60s));
    ap2Speaker->disconnect();
    ap1Speaker->disconnect();
    ASSERT_TRUE(waitForState(*ap2Speaker, kIdle, 20s));
    ASSERT_TRUE(waitForState(*ap1Speaker, kIdle, 20s));
    recorder.stop();

    const QJsonObject audio = ap2.waitForEvent("audio");
    ASSERT_FALSE(audio.isEmpty());
    std::cout << "test receiver: " << audio.value("timed").toInt() << " packets timed by " << audio.value("syncs").toInt()
              << " syncs and " << audio.value("timingReplies").toInt() << " timing replies; clock offset "
              << audio.value("clockOffset").toDouble() * 1e6 << " us (round trip " << audio.value("roundTrip").toDouble() * 1e6
              << " us)\n";
    const PlayTimes ap2Times(audio.value("timesFile").toString());
    ASSERT_GT(ap2Times.size(), 0u) << "the test receiver timed no packet";
    QFile ap2File(ap2.audioFile);
    ASSERT_TRUE(ap2File.open(QIODevice::ReadOnly));
    const QByteArray ap2Bytes = ap2File.readAll();
    const std::span<const int16_t> ap2Samples(reinterpret_cast<const int16_t *>(ap2Bytes.constData()), size_t(ap2Bytes.size()) / 2);
    const std::vector<int16_t> recorded = recorder.samples();
    const std::vector<size_t> ap2Clicks = clickFrames(ap2Samples);
    const std::vector<size_t> ap1Clicks = clickFrames(recorded);
    ASSERT_EQ(ap2Clicks.size(), size_t(kClicks)) << "the test receiver's clicks";
    ASSERT_EQ(ap1Clicks.size(), size_t(kClicks)) << "shairport-sync's clicks\n" << shairport.log().toStdString();
    std::cout << "shairport-sync's sink: " << recorder.snapshots() << " timing snapshots\n";
    std::vector<double> apart;
    for (int i = 0; i < kClicks; ++i) {
        const std::optional<double> ap2Time = ap2Times.timeOf(ap2Clicks[size_t(i)]);
        ASSERT_TRUE(ap2Time) << "click " << i << " has no play time";
        const double ap1Time = recorder.timeOf(ap1Clicks[size_t(i)]);
        ASSERT_TRUE(std::isfinite(ap1Time)) << "click " << i << " has no snapshot near it";
        apart.push_back(ap1Time - *ap2Time);
    }
    expectClicksInTime(apart, "AirPlay 1 against AirPlay 2");
}

namespace {

class CaptureRateSyncTest : public MixedSpeakersSyncTest, public ::testing::WithParamInterface<double>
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

    // Buffers at the capture rate, stamped in real time as a capture device does.
    constexpr double kShortLeadIn = 3.0;
    std::vector<size_t> starts;
    CWTestAudioFeeder::Options feed;
    feed.signal = clickTrain({}, rate, &starts);
    feed.leadInSeconds = kShortLeadIn;
    feed.rate = rate;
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
    std::cout << rate << " Hz, played against capture time plus " << latency << " s; buffers dropped "
              << statistics.buffersDroppedQueueFull + statistics.buffersDroppedNoMemory << "\n";
    expectClicksInTime(offsets, "shairport-sync");
}

INSTANTIATE_TEST_SUITE_P(InputRates, CaptureRateSyncTest, ::testing::Values(44100.0, 48000.0, 96000.0),
                         [](const ::testing::TestParamInfo<double> &info) {
                             return std::to_string(int(info.param)) + "Hz";
                         });
