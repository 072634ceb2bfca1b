// An AirPlay 2 speaker (the test receiver) and an AirPlay 1 speaker (shairport-sync), both found
// through DNS-SD, play one click train together: each click plays at the same moment on both,
// within a millisecond. And shairport-sync plays each click of a train captured at 44.1, 48 or
// 96 kHz when the local outputs do: its capture time plus their latency. The times come from the
// receivers themselves: the test receiver reports when each packet it decoded is to play on its
// clock; shairport-sync plays on a null sink of the sound server, whose own timing snapshots say
// when each recorded frame of its monitor played.

#include "AP2TestReceiver.h"
#include "EngineTestSupport.h"
#include "RemoteSpeakerFixture.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"
#include "engine/CWRemoteSpeaker.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWPreferences.h"
#include "support/PulseTestSupport.h"

#include <QFile>

#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>

using namespace std::chrono_literals;
using namespace enginetest;

namespace {

constexpr double kRate = 44100.0;
constexpr double kLeadIn = 8.0;
constexpr int kClicks = 10;
constexpr int16_t kClick = 16384;

/// Clicks at gaps that never repeat, so that no two can be mistaken: 300 ms, then 10 ms longer
/// each time. At 44.1 kHz of one frame; at other rates 1 ms long, so that resampled they keep
/// their height and a sharp leading edge. `starts` receives the frames where they begin.
std::vector<int16_t> clickTrain(double rate = kRate, std::vector<size_t> *starts = nullptr)
{
    std::vector<int16_t> train(size_t(4.0 * rate) * 2, 0);
    const size_t length = rate == kRate ? 1 : size_t(rate / 1000.0);
    size_t at = 2205;
    for (int i = 0; i < kClicks; ++i) {
        const auto first = size_t(std::llround(double(at) * rate / kRate));
        for (size_t f = first; f < first + length; ++f)
            train[f * 2] = train[f * 2 + 1] = kClick;
        if (starts)
            starts->push_back(first);
        at += 13230 + size_t(i) * 441;
    }
    return train;
}

/// The frames at which clicks start in interleaved stereo samples (left channel).
std::vector<size_t> clickFrames(std::span<const int16_t> samples)
{
    std::vector<size_t> found;
    for (size_t f = 0; f * 2 < samples.size(); ++f) {
        if (std::abs(int(samples[f * 2])) > kClick / 2) {
            found.push_back(f);
            f += 4410;
        }
    }
    return found;
}

/// Records a sink's monitor with the sound server's client library, and asks the server for its
/// timing snapshots meanwhile. A null sink plays on its own clock and renders a block ahead of
/// it; the monitor passes each block on as it is rendered. A snapshot holds how much the stream
/// took in (its write index and what is still on the way to it) and how far the sink has rendered
/// ahead of playing (the monitor latency), taken together in the server's audio thread; the
/// frame playing then is what was taken in less that lead. The snapshot's time is read after it,
/// never before, so each snapshot dates a frame no earlier than it played; the least of many is
/// when it played, up to the shortest wake-up of the server's main thread.
class TimedMonitorRecorder
{
public:
    explicit TimedMonitorRecorder(const QString &sink)
    {
        m_loop = pa_threaded_mainloop_new();
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "zz sync recorder");
        pa_context_set_state_callback(m_context, [](pa_context *, void *loop) {
            pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
        }, m_loop);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0 || pa_threaded_mainloop_start(m_loop) < 0)
            return;
        pa_threaded_mainloop_lock(m_loop);
        while (pa_context_get_state(m_context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
            pa_threaded_mainloop_wait(m_loop);
        if (pa_context_get_state(m_context) == PA_CONTEXT_READY) {
            const pa_sample_spec format{PA_SAMPLE_S16LE, 44100, 2};
            m_stream = pa_stream_new(m_context, "zz sync monitor", &format, nullptr);
            pa_stream_set_read_callback(m_stream, [](pa_stream *, size_t, void *self) {
                static_cast<TimedMonitorRecorder *>(self)->read();
            }, this);
            // Blocks of 10 ms: 441 frames, a whole number of microseconds, which keeps the sink's
            // clock close to real time (it counts each block's length in whole microseconds).
            pa_buffer_attr attr{uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(-1), uint32_t(pa_usec_to_bytes(10000, &format))};
            const QByteArray source = (sink + QStringLiteral(".monitor")).toUtf8();
            m_started = pa_stream_connect_record(m_stream, source.constData(), &attr,
                                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) == 0;
            if (m_started) {
                m_snapshots.reserve(10000); // no allocation on the main loop's thread
                pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
                m_timer = api->time_new(api, nullptr, [](pa_mainloop_api *, pa_time_event *, const timeval *, void *self) {
                    static_cast<TimedMonitorRecorder *>(self)->askForSnapshot();
                }, this);
                askForSnapshot();
            }
        }
        pa_threaded_mainloop_unlock(m_loop);
    }

    ~TimedMonitorRecorder()
    {
        stop();
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
    }

    bool started() const { return m_started; }

    void stop()
    {
        if (!m_loop)
            return;
        pa_threaded_mainloop_lock(m_loop);
        if (m_timer) {
            pa_threaded_mainloop_get_api(m_loop)->time_free(m_timer);
            m_timer = nullptr;
        }
        if (m_stream) {
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
            m_stream = nullptr;
        }
        if (m_context) {
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
        pa_threaded_mainloop_unlock(m_loop);
        pa_threaded_mainloop_stop(m_loop);
    }

    std::vector<int16_t> samples() const
    {
        std::lock_guard lock(m_mutex);
        return m_samples;
    }
    /// When the recording's frame `frame` played (CLOCK_REALTIME seconds), by the snapshots taken
    /// within half a second of it: a null sink's clock runs off by as much as its blocks' lengths
    /// round to whole microseconds, and the sink takes back what it rendered ahead when a stream
    /// changes (a rewind) after the monitor passed it on, which leaves those frames twice in the
    /// recording. Infinity without a snapshot near it.
    double timeOf(size_t frame) const
    {
        std::lock_guard lock(m_mutex);
        double played = std::numeric_limits<double>::infinity();
        for (const Snapshot &snapshot : m_snapshots)
            if (std::fabs(snapshot.playing - double(frame)) <= 0.5 * kRate)
                played = std::min(played, snapshot.when + (double(frame) - snapshot.playing) / kRate);
        return played;
    }
    /// How many snapshots were taken.
    size_t snapshots() const
    {
        std::lock_guard lock(m_mutex);
        return m_snapshots.size();
    }

private:
    /// Every 20 ms (on the main loop's thread, or under its lock).
    void askForSnapshot()
    {
        if (!m_stream)
            return;
        if (pa_stream_get_state(m_stream) == PA_STREAM_READY) {
            if (pa_operation *operation = pa_stream_update_timing_info(m_stream, [](pa_stream *, int success, void *self) {
                    if (success)
                        static_cast<TimedMonitorRecorder *>(self)->takeSnapshot();
                }, this))
                pa_operation_unref(operation);
        }
        timeval next;
        pa_gettimeofday(&next);
        pa_timeval_add(&next, 20000);
        pa_threaded_mainloop_get_api(m_loop)->time_restart(m_timer, &next);
    }

    void takeSnapshot()
    {
        const pa_timing_info *info = pa_stream_get_timing_info(m_stream);
        if (!info || info->write_index_corrupt || !info->synchronized_clocks || m_snapshots.size() == m_snapshots.capacity())
            return;
        const double taken = double(info->write_index) / 4.0 + double(info->source_usec) * 1e-6 * kRate;
        const double playing = taken - double(info->sink_usec) * 1e-6 * kRate;
        const double when = double(info->timestamp.tv_sec) + double(info->timestamp.tv_usec) * 1e-6;
        std::lock_guard lock(m_mutex);
        m_snapshots.push_back({playing, when});
    }

    void read()
    {
        const void *data = nullptr;
        size_t length = 0;
        while (pa_stream_readable_size(m_stream) > 0 && pa_stream_peek(m_stream, &data, &length) == 0 && length > 0) {
            std::lock_guard lock(m_mutex);
            const auto *samples = static_cast<const int16_t *>(data);
            if (samples)
                m_samples.insert(m_samples.end(), samples, samples + length / 2);
            else
                m_samples.resize(m_samples.size() + length / 2, 0); // a hole the server reported
            pa_stream_drop(m_stream);
        }
    }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    pa_stream *m_stream = nullptr;
    pa_time_event *m_timer = nullptr;
    bool m_started = false;
    mutable std::mutex m_mutex;
    std::vector<int16_t> m_samples;
    struct Snapshot
    {
        double playing; // the frame of the recording playing
        double when;    // when the snapshot was taken, or a little after (never before)
    };
    std::vector<Snapshot> m_snapshots;
};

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

    /// shairport-sync playing in time on `sink`, on `port` (and UDP ports from `port` + 100).
    static peers::ShairportOptions inTimeOn(const QString &sink, const QString &name, int port)
    {
        peers::ShairportOptions options;
        options.name = name;
        options.port = port;
        options.udpPortBase = port + 100;
        options.outputBackend = QStringLiteral("pa");
        options.paSink = sink;
        // A null sink's clock runs off real time by tens of parts per million (its blocks' lengths
        // round to whole microseconds): the receiver follows real time, as it would a sound card.
        options.driftTolerance = 0.0002;
        return options;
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

TEST_F(MixedSpeakersSyncTest, AnAirPlay2AndAnAirPlay1SpeakerPlayEachClickWithinAMillisecond)
{
    const QString sink = nullSink(QStringLiteral("zz_mixed_sync"));
    ASSERT_FALSE(sink.isEmpty());
    TimedMonitorRecorder recorder(sink);
    ASSERT_TRUE(recorder.started());
    peers::ShairportReceiver shairport(inTimeOn(sink, QStringLiteral("ZZ Mixed AirPlay 1"), 7750));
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
    double worst = 0;
    for (int i = 0; i < kClicks; ++i) {
        const std::optional<double> ap2Time = ap2Times.timeOf(ap2Clicks[size_t(i)]);
        ASSERT_TRUE(ap2Time) << "click " << i << " has no play time";
        const double ap1Time = recorder.timeOf(ap1Clicks[size_t(i)]);
        ASSERT_TRUE(std::isfinite(ap1Time)) << "click " << i << " has no snapshot near it";
        const double apart = ap1Time - *ap2Time;
        std::cout << "click " << i << ": AirPlay 2 at " << std::fixed << *ap2Time << ", AirPlay 1 "
                  << std::showpos << apart * 1000.0 << std::noshowpos << " ms from it\n";
        worst = std::max(worst, std::fabs(apart));
    }
    std::cout << "the two speakers' clicks apart by at most " << worst * 1000.0 << " ms\n";
    EXPECT_LE(worst, 0.001);
}

namespace {

class CaptureRateSyncTest : public MixedSpeakersSyncTest, public ::testing::WithParamInterface<double>
{
};

} // namespace

// The capture timeline the syncs describe counts the resampler's delay: audio captured at 48 or
// 96 kHz plays no later than audio at 44.1 kHz (16.7 ms later before), each click within a
// millisecond of when the local outputs play it.
TEST_P(CaptureRateSyncTest, ShairportPlaysEachClickWhenTheLocalOutputsDoAtEveryInputRate)
{
    const double rate = GetParam();
    const QString sink = nullSink(QStringLiteral("zz_rate_sync"));
    ASSERT_FALSE(sink.isEmpty());
    TimedMonitorRecorder recorder(sink);
    ASSERT_TRUE(recorder.started());
    peers::ShairportReceiver shairport(inTimeOn(sink, QStringLiteral("ZZ Rate Sync"), 7780));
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
    feed.signal = clickTrain(rate, &starts);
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
    double worst = 0;
    for (int i = 0; i < kClicks; ++i) {
        const double played = recorder.timeOf(clicks[size_t(i)]);
        ASSERT_TRUE(std::isfinite(played)) << "click " << i << " has no snapshot near it";
        const double due = feeder->captureTime(leadIn + starts[size_t(i)]) + latency;
        if (i == 0)
            std::cout << rate << " Hz: first click played " << std::showpos << (played - due) * 1000.0 << std::noshowpos
                      << " ms from its capture time plus " << latency << " s\n";
        worst = std::max(worst, std::fabs(played - due));
    }
    const auto statistics = feeder->processor().statistics();
    std::cout << rate << " Hz: every click within " << worst * 1000.0 << " ms; buffers dropped "
              << statistics.buffersDroppedQueueFull + statistics.buffersDroppedNoMemory << "\n";
    EXPECT_LE(worst, 0.001);
}

INSTANTIATE_TEST_SUITE_P(InputRates, CaptureRateSyncTest, ::testing::Values(44100.0, 48000.0, 96000.0),
                         [](const ::testing::TestParamInfo<double> &info) {
                             return std::to_string(int(info.param)) + "Hz";
                         });
