// The packet player on outputs paced by a virtual clock: what plays where, to the frame, for
// packets buffered before the first sync, gaps, flushes, volumes, a change of device, and an output
// clock that drifts from the sender's.

#include "dezovurodarazar/SVSRTPAudioPacket.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "dovovuzorazkit2/LMKFileAudioBackend.h"
#include "dovovuzorazkit2/LMKWaveFile.h"
#include "dovovuzorazkit2/LMVirtualClock.h"
#include "foundation/HandOff.h"
#include "RTPTestPackets.h"
#include "TestEnv.h"
#include "zirorez/au_time.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {
constexpr uint32_t kPacketFrames = RTPFramesPerPacket;
constexpr uint32_t kCycleFrames = 512; // the graph's
constexpr double kRate = 44100;
/// Graph time 0 of the test outputs, on our clock.
constexpr double kOrigin = 1000.0;

/// A sample no two nearby frames share and that is never 0, as 16-bit PCM gives it; the same for
/// a timestamp and its 64-bit extension.
int16_t pcm(uint64_t timestamp, int channel)
{
    const int value = int((uint64_t(uint32_t(timestamp)) * 7919 + uint64_t(channel) * 104729) % 60000) - 30000;
    return int16_t(value == 0 ? 1 : value);
}
float sample(uint64_t timestamp, int channel)
{
    return float(pcm(timestamp, channel)) / 32768.0f;
}

/// The sender's sync with a clock delta of 0: `timestamp` plays now, at `now` on our clock.
double deltaFor(uint64_t timestamp, double now)
{
    return double(timestamp) / kRate - now;
}

class PacketPlayerTest : public ::testing::Test
{
protected:
    void makePlayer(double clockRate = kRate, SVSMetersBlock meters = {})
    {
        player = SVSRTPAudioPacketPlayer::playerWithOutput(
            SVSAudioOutputOptions::waveFile({}, 60).withVirtualClock(clock, kOrigin, clockRate), std::move(meters));
    }

    /// One 16-bit PCM packet through the RTP packet class, as the audio connection hands it over;
    /// a silent one holds only zeros.
    void feed(uint16_t number, uint32_t timestamp, bool silent = false)
    {
        std::vector<uint8_t> payload;
        for (uint32_t i = 0; i < kPacketFrames; ++i)
            for (int c = 0; c < 2; ++c) {
                const uint16_t v = silent ? 0 : uint16_t(pcm(uint64_t(timestamp) + i, c));
                payload.push_back(uint8_t(v >> 8));
                payload.push_back(uint8_t(v));
            }
        const auto data = receivertest::rtpPacket(SVSRTPAudioPacket::kL16PayloadType, number, timestamp, payload);
        const auto packet = SVSRTPAudioPacket::packetWithData(data, nullptr);
        ASSERT_TRUE(packet);
        std::vector<float> samples(kPacketFrames * 2);
        ASSERT_EQ(packet->decodeWithKey(nullptr, samples), int(kPacketFrames));
        player->addPacket(*packet, samples);
    }
    void feedRun(uint16_t firstNumber, uint32_t firstTimestamp, int count, int skipEvery = 0, bool silent = false)
    {
        for (int i = 0; i < count; ++i)
            if (!skipEvery || i % skipEvery != skipEvery - 1)
                feed(uint16_t(firstNumber + i), firstTimestamp + uint32_t(i) * kPacketFrames, silent);
    }

    /// Keeps three seconds of packets (`feed`, timestamps from `first` on; `*fed` frames so far)
    /// ahead of the output, then lets the output render `cycles` cycles.
    bool feedAheadAndAdvance(uint32_t first, uint32_t *fed, uint64_t cycles)
    {
        for (; *fed < uint32_t(player->framesRendered() + 3 * kRate); *fed += kPacketFrames)
            feed(uint16_t(*fed / kPacketFrames), first + *fed);
        return clock->advance(cycles);
    }

    /// Renders until the output has made at least `frames` frames.
    void playUntil(int64_t frames)
    {
        const int64_t missing = frames - player->framesRendered();
        if (missing > 0) {
            ASSERT_TRUE(clock->advance(uint64_t((missing + kCycleFrames - 1) / kCycleFrames)));
        }
    }

    /// Checks that recording frames [from, from + count) hold the packet frames from `timestamp`
    /// on, scaled by `gain` (exactly), or silence when `timestamp` is negative.
    static void expectFrames(const std::vector<float> &recording, int64_t from, int64_t count, int64_t timestamp,
                             float gain = 1.0f)
    {
        ASSERT_LE(size_t(from + count) * 2, recording.size());
        for (int64_t i = 0; i < count; ++i)
            for (int c = 0; c < 2; ++c) {
                const float want = timestamp < 0 ? 0.0f : sample(uint64_t(timestamp + i), c) * gain;
                ASSERT_EQ(recording[size_t(from + i) * 2 + c], want) << "frame " << from + i << " channel " << c;
            }
    }

    /// Plays `packets` packets on a real-time WAV output whose render thread is held up `holds`
    /// times for `hold`, half a second of output apart, and checks that the recording holds every
    /// frame of them in its place.
    void playHeldUp(int holds, std::chrono::milliseconds hold, int packets)
    {
        std::atomic<int64_t> metered{0};
        std::atomic<int> held{0};
        player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::waveFile({}, 10), [&](const float *, uint32_t count) {
            if (metered.fetch_add(count) > int64_t((0.5 + 0.5 * held.load()) * kRate) && held.load() < holds) {
                held.fetch_add(1);
                std::this_thread::sleep_for(hold);
            }
        });
        constexpr uint32_t kFirst = 8000;
        feedRun(1, kFirst, packets);
        player->setPlaybackTimeDelta(deltaFor(kFirst, au_now()));
        player->setCanStartPlaying();
        const auto frames = int64_t(packets) * kPacketFrames;
        ASSERT_TRUE(testenv::waitUntil([&] { return player->framesRendered() > frames + int64_t(0.8 * kRate); },
                                       std::chrono::seconds(30)));
        player->stop();
        ASSERT_EQ(held.load(), holds);
        const int64_t at = player->firstFrameOutputFrame();
        ASSERT_GE(at, 0);
        expectFrames(player->waveRecording(), at, frames, kFirst);
    }

    std::shared_ptr<LMVirtualClock> clock = std::make_shared<LMVirtualClock>();
    std::shared_ptr<SVSRTPAudioPacketPlayer> player;
};
} // namespace

TEST_F(PacketPlayerTest, PacketsWaitForTheFirstSyncThenPlayAQuarterSecondAfterTheTimeItAsksFor)
{
    makePlayer();
    constexpr uint64_t kFirst = 0x100000000 - 50000; // the 32-bit timestamps roll over on the way
    feedRun(65500, uint32_t(kFirst), 300);
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin + 0.5));
    // The output runs from the first time delta on, but nothing plays before the sync says so,
    // also when the packets' time has come.
    ASSERT_TRUE(clock->advance(100));
    EXPECT_EQ(player->framesRendered(), 100 * kCycleFrames);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(std::isnan(player->firstFrameTime()));
    for (const float v : player->waveRecording())
        ASSERT_EQ(v, 0.0f);

    // The sync: kFirst plays now, at 2.0 s on our clock; here it sounds a quarter second later.
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin + 2.0));
    player->setCanStartPlaying();
    EXPECT_TRUE(player->isPlaying());
    const int64_t at = std::llround((2.0 + SVSRTPAudioPacketPlayer::latency()) * kRate);
    const int64_t length = 300 * kPacketFrames;
    playUntil(at + length + 4000);
    const auto recording = player->waveRecording();
    expectFrames(recording, 0, at, -1);
    expectFrames(recording, at, length, kFirst);
    expectFrames(recording, at + length, 4000, -1);

    EXPECT_NEAR(player->firstFrameTime(), kOrigin + 2.25, 1e-9);
    EXPECT_NEAR(player->firstFrameRequestedTime(), kOrigin + 2.25, 1e-9);
    EXPECT_EQ(player->firstFrameTimestamp(), int64_t(kFirst));
    EXPECT_EQ(player->firstFrameOutputFrame(), at);
    EXPECT_NEAR(player->timelineError(), 0, 0.5 / kRate);
}

TEST_F(PacketPlayerTest, ATimelineThatMovesBeforeTheFirstFrameIsFollowedByPlacingItNotByResampling)
{
    makePlayer();
    constexpr uint32_t kFirst = 1000;
    feedRun(1, kFirst, 100);
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin + 1.0));
    player->setCanStartPlaying();
    // Half a second on, still in the silence before the first frame, a better clock delta moves
    // the timeline by 0.7 ms: beyond the dead band, and less than a jump of a playing timeline.
    playUntil(int64_t(0.5 * kRate));
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin + 1.0007));
    const int64_t at = std::llround((1.0007 + SVSRTPAudioPacketPlayer::latency()) * kRate);
    const int64_t length = 100 * kPacketFrames;
    playUntil(at + length + 1000);
    // Every frame as it came, where the moved timeline asks for it.
    expectFrames(player->waveRecording(), at, length, kFirst);
    EXPECT_NEAR(player->firstFrameTime(), player->firstFrameRequestedTime(), 0.5 / kRate);
}

TEST_F(PacketPlayerTest, ATimelineThatMovesDuringASilentLeadInIsFollowedByPlacingItNotByResampling)
{
    // A sender that sends silent packets first (a sound server's sink does), and whose timeline
    // moves while they play: within the dead band and up to many times it, each way. Only zeros
    // have been heard, so the player moves its place at once, and the signal after the silence
    // plays bit for bit where the moved timeline asks for it.
    for (const double move : {0.0005, -0.0007, 0.002, -0.0035, 0.005}) {
        SCOPED_TRACE(move);
        clock = std::make_shared<LMVirtualClock>();
        makePlayer();
        constexpr uint32_t kFirst = 1000;
        constexpr int kSilentPackets = 150; // 1.2 s
        constexpr int kSignalPackets = 100;
        constexpr uint32_t kSignal = kFirst + kSilentPackets * kPacketFrames;
        feedRun(1, kFirst, kSilentPackets, 0, true);
        feedRun(1 + kSilentPackets, kSignal, kSignalPackets);
        player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin + 0.1));
        player->setCanStartPlaying();
        // The silent packets have played for half a second when the timeline moves.
        playUntil(int64_t((0.1 + SVSRTPAudioPacketPlayer::latency() + 0.5) * kRate));
        ASSERT_GE(player->firstFrameTimestamp(), int64_t(kFirst));
        player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin + 0.1 + move));
        const int64_t at = std::llround((0.1 + move + SVSRTPAudioPacketPlayer::latency()) * kRate) +
                           int64_t(kSilentPackets) * kPacketFrames;
        const int64_t length = int64_t(kSignalPackets) * kPacketFrames;
        playUntil(at + length + 1000);
        expectFrames(player->waveRecording(), at, length, kSignal);
        EXPECT_EQ(player->framesResampled(), 0);
    }
}

TEST_F(PacketPlayerTest, MissingPacketsAreSilenceAndWhatFollowsKeepsItsPlace)
{
    makePlayer();
    constexpr uint32_t kFirst = 1000;
    feedRun(1, kFirst, 60, 4); // every fourth packet lost
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin));
    player->setCanStartPlaying();
    const int64_t at = std::llround(SVSRTPAudioPacketPlayer::latency() * kRate);
    playUntil(at + 60 * kPacketFrames);
    const auto recording = player->waveRecording();
    for (int i = 0; i < 60; ++i) {
        const bool lost = i % 4 == 3;
        SCOPED_TRACE(i);
        expectFrames(recording, at + i * kPacketFrames, kPacketFrames, lost ? int64_t(-1) : int64_t(kFirst + i * kPacketFrames));
    }
}

TEST_F(PacketPlayerTest, SamplesPlayAsTheSixteenBitValuesTheyCameAsWithFullScaleHeldAndNaNSilent)
{
    // Packets keep 16-bit samples: what the decoder made comes out exactly, down to both ends of
    // the range; anything else is rounded to the nearer step, held at full scale, or silent.
    constexpr float kStep = 1.0f / 32768;
    const struct {
        float in, out;
    } cases[] = {
        {-1.0f, -1.0f},
        {32767 * kStep, 32767 * kStep},
        {kStep, kStep},
        {-kStep, -kStep},
        {0.0f, 0.0f},
        {1.0f, 32767 * kStep},
        {2.0f, 32767 * kStep},
        {-3.0f, -1.0f},
        {INFINITY, 32767 * kStep},
        {-INFINITY, -1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {1000.4f * kStep, 1000 * kStep},
        {1000.6f * kStep, 1001 * kStep},
        {-1000.4f * kStep, -1000 * kStep},
        {-1000.6f * kStep, -1001 * kStep},
    };
    makePlayer();
    constexpr uint32_t kFirst = 1000;
    std::vector<float> packet(kPacketFrames * 2, 0.0f);
    for (size_t i = 0; i < std::size(cases); ++i) {
        packet[2 * i] = cases[i].in;
        packet[2 * (std::size(cases) + i) + 1] = cases[i].in; // and on the right channel, later
    }
    player->addFrames(kFirst, packet);
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin));
    player->setCanStartPlaying();
    const int64_t at = std::llround(SVSRTPAudioPacketPlayer::latency() * kRate);
    playUntil(at + kPacketFrames);
    const auto recording = player->waveRecording();
    ASSERT_GE(recording.size(), size_t(at + kPacketFrames) * 2);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].in);
        EXPECT_EQ(recording[(size_t(at) + i) * 2], cases[i].out);
        EXPECT_EQ(recording[(size_t(at) + i) * 2 + 1], 0.0f);
        EXPECT_EQ(recording[(size_t(at) + std::size(cases) + i) * 2], 0.0f);
        EXPECT_EQ(recording[(size_t(at) + std::size(cases) + i) * 2 + 1], cases[i].out);
    }
}

TEST_F(PacketPlayerTest, AFlushEmptiesTheBufferAndKeepsPlaying)
{
    makePlayer();
    constexpr uint32_t kFirst = 50000;
    feedRun(1, kFirst, 250); // two seconds
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin));
    player->setCanStartPlaying();
    const int64_t at = std::llround(SVSRTPAudioPacketPlayer::latency() * kRate);
    playUntil(at + 20000);
    const int64_t flushedAt = player->framesRendered();
    player->flush();
    playUntil(flushedAt + 10000);
    EXPECT_TRUE(player->isPlaying());

    // The sender goes on from elsewhere, with a new sync; the same player plays it.
    constexpr uint32_t kResumed = 900000;
    const double resumeAt = kOrigin + double(player->framesRendered() + 5000) / kRate;
    feedRun(251, kResumed, 20);
    player->setPlaybackTimeDelta(deltaFor(kResumed, resumeAt));
    player->setCanStartPlaying();
    const int64_t resumedAt = std::llround((resumeAt - kOrigin + SVSRTPAudioPacketPlayer::latency()) * kRate);
    playUntil(resumedAt + 20 * kPacketFrames + 1000);

    const auto recording = player->waveRecording();
    expectFrames(recording, at, flushedAt - at, kFirst);
    expectFrames(recording, flushedAt, resumedAt - flushedAt, -1);
    expectFrames(recording, resumedAt, 20 * kPacketFrames, kResumed);
}

TEST_F(PacketPlayerTest, TheGainIsTheMonitorVolumeTimesThePlaybackVolume)
{
    makePlayer();
    struct Case {
        float monitor, playback, gain;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {1.0f, 1.0f, 1.0f},
        {0.5f, 1.0f, 0.5f},
        {0.5f, 0.5f, 0.25f},
        {nan, 0.5f, 0.25f},        // never a NaN in the gain: the monitor volume stays 0.5
        {0.5f, INFINITY, 0.25f},   // nor an infinity
        {2.0f, 0.5f, 0.5f},        // volumes are 0..1
        {-1.0f, 0.5f, 0.0f},
        {0.5f, 0.5f, 0.25f},
    };
    for (const Case &c : cases) {
        player->setMonitorVolume(c.monitor);
        player->setPlaybackVolume(c.playback);
        EXPECT_EQ(player->gain(), c.gain) << c.monitor << " x " << c.playback;
    }
    EXPECT_EQ(player->monitorVolume(), 0.5f);
    EXPECT_EQ(player->playbackVolume(), 0.5f);

    // What plays is scaled by it, exactly.
    constexpr uint32_t kFirst = 7777;
    feedRun(1, kFirst, 40);
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin));
    player->setCanStartPlaying();
    const int64_t at = std::llround(SVSRTPAudioPacketPlayer::latency() * kRate);
    playUntil(at + 40 * kPacketFrames);
    expectFrames(player->waveRecording(), at, 40 * kPacketFrames, kFirst, 0.25f);
}

TEST_F(PacketPlayerTest, AnInterruptionStopsPlaybackUntilItEnds)
{
    makePlayer();
    constexpr uint32_t kFirst = 3000;
    feedRun(1, kFirst, 200);
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin));
    player->setCanStartPlaying();
    const int64_t at = std::llround(SVSRTPAudioPacketPlayer::latency() * kRate);
    playUntil(at + 5000);

    player->audioSessionInterrupted();
    EXPECT_FALSE(player->isPlaying());
    const int64_t interruptedAt = player->framesRendered();
    ASSERT_TRUE(clock->advance(50));
    EXPECT_EQ(player->framesRendered(), interruptedAt) << "the output went on during the interruption";
    player->setCanStartPlaying(); // the syncs go on meanwhile
    EXPECT_FALSE(player->isPlaying());
    EXPECT_TRUE(player->audioSessionResumed());
    EXPECT_TRUE(player->isPlaying());

    // The output's clock stood still meanwhile: playback goes on where the timeline is.
    playUntil(at + 20000);
    expectFrames(player->waveRecording(), at, 20000, kFirst);
}

TEST_F(PacketPlayerTest, AWaveFileOutputWritesWhatItPlayedWhenItStops)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("played.wav"));
    player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::waveFile(path, 5).withVirtualClock(clock, kOrigin));
    constexpr uint32_t kFirst = 1234;
    feedRun(1, kFirst, 100);
    player->setPlaybackTimeDelta(deltaFor(kFirst, kOrigin));
    player->setCanStartPlaying();
    playUntil(int64_t(6 * kRate)); // beyond what it keeps
    const auto recording = player->waveRecording();
    EXPECT_EQ(recording.size(), size_t(5 * kRate) * 2);
    player->stop();

    LMKWaveData written;
    ASSERT_FALSE(LMKReadWaveFile(path, &written));
    EXPECT_EQ(written.channels, 2u);
    EXPECT_EQ(written.rate, kRate);
    EXPECT_EQ(written.samples, recording); // 16-bit PCM holds these samples exactly
    expectFrames(written.samples, std::llround(SVSRTPAudioPacketPlayer::latency() * kRate), 100 * kPacketFrames, kFirst);
}

TEST_F(PacketPlayerTest, NewAndMissingSequenceNumbers)
{
    makePlayer();
    EXPECT_TRUE(player->isNewPacket(500));
    EXPECT_EQ(player->missingRangeForNewPacket(500), SVSRTPSequenceRange{});
    struct Step {
        uint16_t number;
        bool isNew;
        SVSRTPSequenceRange missing; // for a new one
    };
    const Step steps[] = {
        {10, true, {}},
        {11, true, {11, 0}},
        {14, true, {12, 2}},
        {14, false, {}},       // the same again: not new, the newest stays
        {12, false, {}},       // a late one
        {65535, false, {}},    // from before: more than half the numbers back
        {15, true, {15, 0}},
        {50000, false, {}},    // more than half the numbers ahead counts as before
        {30000, true, {16, 29984}},
        {60000, true, {30001, 29999}},
        {5, true, {60001, 5540}}, // after 65535 comes 0
    };
    uint32_t timestamp = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.number);
        EXPECT_EQ(player->isNewPacket(s.number), s.isNew);
        if (s.isNew) {
            EXPECT_EQ(player->missingRangeForNewPacket(s.number), s.missing);
        }
        feed(s.number, timestamp += kPacketFrames);
    }
    EXPECT_TRUE(player->description().endsWith(QStringLiteral("hasLastSeqNum:1 lastSeqNum:5>"))) << qPrintable(player->description());
}

TEST_F(PacketPlayerTest, AnOutputClockThatDriftsIsFollowedWithinAMillisecondWithoutDroppingOrRepeatingFrames)
{
    // Ten minutes of a sender's audio on an output whose clock runs 200 ppm fast, and one 200 ppm
    // slow. The signal says which packet frame sounds at each output frame: a sine and a cosine of
    // 20 Hz, whose phase is the frame's place within 2205 frames (longer than any jump).
    for (const double ppm : {200.0, -200.0}) {
        SCOPED_TRACE(ppm);
        const double outputRate = kRate * (1 + ppm * 1e-6);
        constexpr double kPeriod = 2205;
        constexpr uint64_t kFirst = 123456;
        constexpr uint64_t kTotal = uint64_t(600 * kRate);
        const double delta = deltaFor(kFirst, kOrigin + 0.1);
        const double adjustment = delta - SVSRTPAudioPacketPlayer::latency();

        // On the render thread, after each cycle; read between advances.
        int64_t outputFrame = 0;
        bool started = false;
        double position = 0; // the packet frame now sounding, unwrapped
        // The samples' 16-bit steps move each frame's reading by up to about 0.015 frames, so the
        // pace is read across 64 frames (a frame left out or repeated moves it by 1/64); from one
        // frame to the next, the step must stay within a tenth of a frame of 1 (a frame left out
        // steps 2, one repeated 0).
        constexpr int kPaceFrames = 64;
        std::array<double, kPaceFrames> recent{}; // the last frames' positions, by run % kPaceFrames
        int64_t run = 0;                          // frames since the sound started
        double worstDistance = 0, worstStep = 0, worstFrameStep = 0;
        int64_t checked = 0;
        makePlayer(outputRate, [&](const float *frames, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i, ++outputFrame) {
                const double left = frames[2 * i], right = frames[2 * i + 1];
                const double wanted = (kOrigin + double(outputFrame) / outputRate + adjustment) * kRate;
                if (left * left + right * right < 0.2) {
                    started = false; // silence before the first packet
                    continue;
                }
                const double phase = std::atan2(left, right) / (2 * M_PI) * kPeriod;
                auto wrap = [&](double v) { return v - kPeriod * std::round(v / kPeriod); };
                double step;
                if (!started) {
                    started = true;
                    position = wanted + wrap(phase - wanted);
                    run = 0;
                    step = 1;
                } else {
                    step = wrap(phase - position);
                    position += step;
                }
                double &slot = recent[size_t(run % kPaceFrames)];
                const double paceFrom = slot; // the position kPaceFrames frames ago, once there is one
                slot = position;
                if (++run <= kPaceFrames)
                    continue;
                // The signal's edges, through the interpolator.
                if (position < double(kFirst) + 64 || position > double(kFirst + kTotal) - 64)
                    continue;
                ++checked;
                worstStep = std::max(worstStep, std::fabs((position - paceFrom) / kPaceFrames - 1));
                worstFrameStep = std::max(worstFrameStep, std::fabs(step - 1));
                worstDistance = std::max(worstDistance, std::fabs(position - wanted));
            }
        });
        player->setPlaybackTimeDelta(delta);

        uint64_t fed = 0;
        std::vector<float> packet(kPacketFrames * 2);
        auto feedUntil = [&](uint64_t until) {
            for (; fed < std::min(until, kTotal); fed += kPacketFrames) {
                for (uint32_t i = 0; i < kPacketFrames; ++i) {
                    const double theta = 2 * M_PI * double(kFirst + fed + i) / kPeriod;
                    packet[2 * i] = float(0.5 * std::sin(theta));
                    packet[2 * i + 1] = float(0.5 * std::cos(theta));
                }
                player->addFrames(kFirst + fed, packet);
            }
        };
        feedUntil(uint64_t(5 * kRate));
        player->setCanStartPlaying();
        while (player->framesRendered() < int64_t(kTotal + 0.4 * kRate)) {
            feedUntil(uint64_t(player->framesRendered()) + uint64_t(5 * kRate));
            ASSERT_TRUE(clock->advance(200));
        }
        player->stop();
        EXPECT_GT(checked, int64_t(double(kTotal) * (1 + ppm * 1e-6)) - 1000);
        EXPECT_LT(worstDistance, 0.001 * kRate) << "frames";
        // A frame left out or repeated would move the pace by 1/64 (15,600 ppm); it may differ from 1
        // only by the drift and its correction.
        EXPECT_LT(worstStep, 0.005);
        EXPECT_LT(worstFrameStep, 0.1);
        std::printf("[   INFO   ] %+.0f ppm: farthest from the sender's timeline %.3f ms, largest pace change %.0f ppm "
                    "(from one frame to the next %.3f frames)\n",
                    ppm, worstDistance / kRate * 1000, worstStep * 1e6, worstFrameStep);
    }
}

TEST_F(PacketPlayerTest, AfterCatchingUpWithAMovedTimelineThePacketsPlayAsTheyCameAgain)
{
    // The timeline moves by 0.8 ms once (as when an output ran dry for that long): beyond what is
    // left alone, within what is a jump. The player catches up by resampling, and once there it
    // plays the packets' own frames again, bit for bit, on the moved timeline.
    player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::waveFile({}, 70).withVirtualClock(clock, kOrigin));
    constexpr uint32_t kFirst = 10000;
    const double delta = deltaFor(kFirst, kOrigin);
    player->setPlaybackTimeDelta(delta);
    uint32_t fed = 0;
    auto playTo = [&](double seconds) {
        while (player->framesRendered() < int64_t(seconds * kRate))
            ASSERT_TRUE(feedAheadAndAdvance(kFirst, &fed, 100));
    };
    player->setCanStartPlaying();
    playTo(5);
    EXPECT_EQ(player->framesResampled(), 0);
    EXPECT_EQ(player->firstResampledOutputFrame(), -1);
    constexpr int64_t kMoved = 35; // frames
    player->setPlaybackTimeDelta(delta + double(kMoved) / kRate);
    playTo(10);
    EXPECT_GT(player->framesResampled(), 0);
    // Where it began to resample: after the move, and up to there every frame as it came.
    const int64_t resampledFrom = player->firstResampledOutputFrame();
    EXPECT_GE(resampledFrom, int64_t(5 * kRate) - 1024);
    EXPECT_LE(resampledFrom, int64_t(7 * kRate)); // once the smoothed distance leaves the dead band
    playTo(60);
    const int64_t resampled = player->framesResampled();
    playTo(65);
    EXPECT_EQ(player->framesResampled(), resampled) << "still resampling a minute later";
    // The last seconds: the packets as they came, about 35 frames further on (within what is
    // left alone).
    const int64_t from = int64_t(60 * kRate);
    const int64_t at = std::llround(SVSRTPAudioPacketPlayer::latency() * kRate);
    const auto recording = player->waveRecording();
    expectFrames(recording, at, resampledFrom - at, kFirst);
    int64_t moved = kMoved - 20;
    while (moved <= kMoved + 20 && recording[size_t(from) * 2] != sample(uint64_t(kFirst + (from - at) + moved), 0))
        ++moved;
    ASSERT_LE(moved, kMoved + 20) << "the packets are not where the moved timeline has them";
    expectFrames(recording, from, int64_t(4 * kRate), kFirst + (from - at) + moved);
    EXPECT_NEAR(player->timelineError(), 0, 0.0005);
}

TEST_F(PacketPlayerTest, AnOutputThatComesOutLateByAMillisecondOrTwoIsCaughtUpWithoutOvershooting)
{
    // On a loaded machine a sound server's output now and then comes out a millisecond or two later
    // from one moment on (its thread was held up): a step, not a clock that drifts. The player
    // catches up within a couple of seconds, and what it learnt on the way does not carry it past
    // the timeline (it used to learn the step as a drift of the clocks and overshoot beyond the
    // dead band, taking eight seconds to come within half a millisecond).
    struct Case
    {
        int64_t step; // frames the output comes out later
    };
    for (const Case c : {Case{44}, Case{66}, Case{-66}, Case{88}}) {
        SCOPED_TRACE(c.step);
        clock = std::make_shared<LMVirtualClock>();
        player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::waveFile({}, 40).withVirtualClock(clock, kOrigin));
        constexpr uint32_t kFirst = 10000;
        const double delta = deltaFor(kFirst, kOrigin);
        player->setPlaybackTimeDelta(delta);
        uint32_t fed = 0;
        double beyond = 0, lastOutside = 0;
        auto playTo = [&](double seconds, bool watch) {
            while (player->framesRendered() < int64_t(seconds * kRate)) {
                ASSERT_TRUE(feedAheadAndAdvance(kFirst, &fed, 4));
                const double error = player->timelineError() * kRate; // frames, positive: ahead
                const double now = double(player->framesRendered()) / kRate;
                if (!watch || !std::isfinite(error))
                    continue;
                // The step puts the output behind (or ahead): past the timeline is the other side.
                if ((c.step > 0 && error > 0) || (c.step < 0 && error < 0))
                    beyond = std::max(beyond, std::fabs(error));
                if (std::fabs(error) > 0.0005 * kRate)
                    lastOutside = now;
            }
        };
        player->setCanStartPlaying();
        playTo(5, false);
        // The output comes out later: the sender's timeline asks for what is that much further on.
        player->setPlaybackTimeDelta(delta + double(c.step) / kRate);
        playTo(25, true);
        std::printf("[   INFO   ] a step of %+.2f ms: caught up within 0.5 ms after %.2f s, past the timeline by %.3f ms at "
                    "most\n",
                    double(c.step) / kRate * 1000, lastOutside - 5, beyond / kRate * 1000);
        EXPECT_LT(lastOutside - 5, 3.0) << "seconds to come within half a millisecond";
        // Past it by less than the dead band, where the player leaves the distance alone.
        EXPECT_LT(beyond, 0.0004 * kRate) << "frames past the timeline";
        // Taken back near the timeline, not left at the dead band's edge, where the next wobble of
        // the output's reports would start the catching up again.
        EXPECT_LT(std::fabs(player->timelineError()), 0.00015) << "seconds off the timeline once caught up";
        player->stop();
    }
}

TEST_F(PacketPlayerTest, BackOnThePacketsOwnFramesThePlayerTakesTheNearestFrame)
{
    // After catching up with a moved timeline by resampling, the player goes back to playing the
    // packets' frames as they came, from where it is: a move of at most half a frame, to the
    // nearer frame. Timelines moved by different amounts end their catch-up at different
    // fractions of a frame.
    int roundedUp = 0;
    for (int64_t moved = 30; moved < 38; ++moved) {
        SCOPED_TRACE(moved);
        clock = std::make_shared<LMVirtualClock>();
        player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::waveFile({}, 70).withVirtualClock(clock, kOrigin));
        constexpr uint32_t kFirst = 10000;
        const double delta = deltaFor(kFirst, kOrigin);
        player->setPlaybackTimeDelta(delta);
        uint32_t fed = 0;
        const auto cycle = [&] { return feedAheadAndAdvance(kFirst, &fed, 1); };
        player->setCanStartPlaying();
        while (player->framesRendered() < int64_t(2 * kRate))
            ASSERT_TRUE(cycle());
        player->setPlaybackTimeDelta(delta + double(moved) / kRate);
        // Render cycle by cycle until one plays unresampled again: that cycle made the move.
        bool resampled = false;
        double before = 0;
        for (;;) {
            ASSERT_LT(player->framesRendered(), int64_t(60 * kRate)) << "never back on the packets' frames";
            const int64_t resampledBefore = player->framesResampled();
            ASSERT_TRUE(cycle());
            const bool thisCycle = player->framesResampled() != resampledBefore;
            if (resampled && !thisCycle)
                break;
            resampled = resampled || thisCycle;
            before = player->timelineError();
        }
        // The error read at the start of the snapping cycle, and at the start of the next one.
        before = player->timelineError();
        ASSERT_TRUE(cycle());
        const double move = (player->timelineError() - before) * kRate;
        EXPECT_LE(std::fabs(move), 0.5 + 1e-6);
        roundedUp += move > 1e-9;
    }
    EXPECT_GT(roundedUp, 0) << "no case ended its catch-up past half a frame";
}

TEST_F(PacketPlayerTest, ANullOutputRendersInRealTimeSoThatTheMetersMove)
{
    std::atomic<int64_t> loudFrames{0};
    player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::null(), [&](const float *frames, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            if (frames[2 * i] != 0)
                loudFrames.fetch_add(1, std::memory_order_relaxed);
    });
    constexpr uint32_t kFirst = 5000;
    feedRun(1, kFirst, 100);
    const double started = au_now();
    player->setPlaybackTimeDelta(deltaFor(kFirst, started));
    player->setCanStartPlaying();
    EXPECT_TRUE(testenv::waitUntil([&] { return loudFrames.load() >= 10000; }, std::chrono::seconds(20)));
    const int64_t rendered = player->framesRendered();
    const double elapsed = au_now() - started;
    // Never ahead of the clock: at most the cycle that is due, and the one after.
    EXPECT_LE(rendered, int64_t(elapsed * kRate) + 2 * SVSRTPAudioPacketPlayer::kNullOutputFramesPerCycle);
    EXPECT_NEAR(player->firstFrameTime(), player->firstFrameRequestedTime(), 0.001);
    player->stop();
}

TEST_F(PacketPlayerTest, ARealTimeWaveFileOutputHeldUpForAMomentRecordsEveryFrameInItsPlace)
{
    // The render thread is held up for 60 ms once, as on a loaded machine: the graph catches up,
    // and the recording goes on as if nothing happened.
    playHeldUp(1, std::chrono::milliseconds(60), 150); // 1.2 s
}

TEST_F(PacketPlayerTest, ARealTimeWaveFileOutputHeldUpAgainAndAgainKeepsEveryFrameInItsPlace)
{
    // On a busy machine the whole machine stalls now and then, the render thread with it, real-time
    // priority or not (a tenth of a second at a time, measured with every core busy): three such
    // stalls of 0.3 s add up to more than the half second a WAV output lets its timeline slip. The
    // graph catches the held-up cycles up, and the recording goes on frame for frame.
    playHeldUp(3, std::chrono::milliseconds(300), 500); // 4 s
}

// ---- Devices of the file backend ----

namespace {
/// Output devices that play by a clock the test moves, so that the device output measures where
/// it plays: recording frame n sounds at n / 44100 on that clock.
class PacketPlayerDeviceTest : public PacketPlayerTest
{
protected:
    static std::shared_ptr<LMKFileAudioBackend> backend()
    {
        static std::shared_ptr<LMKFileAudioBackend> instance = LMKFileAudioBackend::install();
        return instance;
    }

    QString addDevice(const char *name)
    {
        LMKFileAudioBackend::DeviceDescription desc;
        desc.uid = QString::fromLatin1(name);
        desc.name = desc.uid;
        desc.recordSeconds = 20;
        desc.playbackClock = [this] { return deviceTime; };
        desc.bufferedFrames = 1024;
        backend()->addDevice(desc);
        return desc.uid;
    }
    std::shared_ptr<LMKAudioDevice> device(const QString &uid)
    {
        std::shared_ptr<LMKAudioDevice> found;
        testenv::waitUntil([&] {
            found = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(uid, false);
            return found != nullptr;
        });
        return found;
    }
    /// Plays `seconds` more, one cycle at a time, the device clock moving with the graph.
    void play(double seconds)
    {
        for (int i = 0; i < int(seconds * kRate / kCycleFrames); ++i) {
            ASSERT_TRUE(backend()->clock()->advance(1));
            deviceTime += kCycleFrames / kRate;
        }
    }

    double deviceTime = 10.0; // read on the render thread only while advance runs
};
} // namespace

TEST_F(PacketPlayerDeviceTest, ASwitchOfDeviceMovesPlaybackThereOnTheSameTimelineAndTheSameDeviceChangesNothing)
{
    const QString first = addDevice("player-first"), second = addDevice("player-second");
    ASSERT_TRUE(device(first) && device(second));
    player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::device(first));

    // Timestamp kFirst sounds at 11.0 on the devices' clock.
    constexpr uint32_t kFirst = 20000;
    const double steadyToNow = au_abstime_to_seconds(0);
    feedRun(1, kFirst, 1000); // eight seconds
    player->setPlaybackTimeDelta(deltaFor(kFirst, 11.0 - SVSRTPAudioPacketPlayer::latency() + steadyToNow));
    player->setCanStartPlaying();
    play(2.5);
    EXPECT_NEAR(player->firstFrameTime(), 11.0 + steadyToNow, 1e-6);

    const uint64_t startsBefore = player->outputStarts();
    player->setPlaybackDevice(device(second)->deviceID());
    EXPECT_EQ(player->outputStarts(), startsBefore + 1);
    EXPECT_EQ(player->output(), SVSAudioOutputOptions::device(second));
    EXPECT_TRUE(player->isPlaying());
    const int64_t switchedAt = std::llround(deviceTime * kRate);
    play(2.0);
    player->setPlaybackDevice(device(second)->deviceID());
    EXPECT_EQ(player->outputStarts(), startsBefore + 1) << "the same device again restarted the player";
    play(0.5);
    player->stop();

    // The first device played the signal at its time until the switch, the second from shortly
    // after it (once it measured where it plays) on the same timeline.
    const int64_t at = std::llround(11.0 * kRate);
    const auto one = backend()->recording(first);
    const auto two = backend()->recording(second);
    expectFrames(one, at - 2000, 2000, -1);
    expectFrames(one, at, switchedAt - at - 2048, kFirst);
    EXPECT_LE(backend()->recordedFrames(first), uint64_t(switchedAt + 2048));
    const int64_t settled = switchedAt + int64_t(0.5 * kRate);
    const int64_t until = std::llround(deviceTime * kRate) - 2048;
    expectFrames(two, settled, until - settled, kFirst + (settled - at));
}

TEST(PacketPlayerMemory, APlayerTakesMemoryForPacketsAsTheyComeNotWhenItIsMade)
{
#ifdef FOUNDATION_TSAN
    GTEST_SKIP() << "under ThreadSanitizer every page touched brings shadow memory of its own into the count";
#endif
    // A server makes a player for every session it admits, and a sender may try several before
    // one plays: ten seconds of packets each, held from the start, would be 1.7 MB a player.
    // Counted page by page (the process's status gives the kernel's running estimate, which lags
    // by more than the memory measured here).
    const auto residentKB = [] {
        QFile status(QStringLiteral("/proc/self/smaps_rollup"));
        if (!status.open(QIODevice::ReadOnly))
            return int64_t(-1);
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("Rss:"))
                return int64_t(line.mid(4).trimmed().split(' ').front().toLongLong());
        return int64_t(-1);
    };
    const int64_t before = residentKB();
    ASSERT_GT(before, 0);
    std::vector<std::shared_ptr<SVSRTPAudioPacketPlayer>> players;
    for (int i = 0; i < 8; ++i)
        players.push_back(SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::null(), {}));
    const int64_t grown = residentKB() - before;
    EXPECT_LT(grown, 4 * 1024) << "8 players that never played hold " << grown << " kB";

    // One that has taken a second of packets holds them, as 16-bit samples.
    std::vector<float> samples(RTPFramesPerPacket * 2, 0.25f);
    const int64_t beforePackets = residentKB();
    for (uint32_t n = 0; n < 125; ++n)
        players.front()->addFrames(uint64_t(n) * RTPFramesPerPacket, samples);
    const int64_t packetsKB = residentKB() - beforePackets;
    EXPECT_GE(packetsKB, int64_t(125 * RTPFramesPerPacket * 2 * sizeof(int16_t) / 1024) * 3 / 4);
    EXPECT_LT(packetsKB, int64_t(125 * RTPFramesPerPacket * 2 * sizeof(float) / 1024)) << "as floats, they would take that";
}
