// The packet player on the test environment's sound server: a sink chosen by name, or the default
// output, plays the packets bit for bit, and the first frame sounds when the sync asked for it,
// whatever buffer its stream keeps on the server.

#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "support/PulseTestSupport.h"
#include "zirorez/au_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace {
constexpr uint32_t kPacketFrames = RTPFramesPerPacket;

// The signal: each timestamp's sample is a step of kStep through kPeriod values (and never
// exactly zero, which silence is), so a frame's left sample names its timestamp modulo kPeriod.
constexpr uint64_t kPeriod = 60000, kStep = 7919;
constexpr int64_t kStepInverse = 37679; // kStep * kStepInverse is 1 modulo kPeriod
static_assert(kStep * kStepInverse % kPeriod == 1);

float sample(uint64_t timestamp, int channel)
{
    const int value = int((timestamp * kStep + uint64_t(channel) * 104729) % kPeriod) - int(kPeriod / 2);
    return float(value == 0 ? 1 : value) / 32768.0f;
}
} // namespace

class PacketPlayerPulseTest : public pulsetest::PulseTest
{
protected:
    /// A null sink of the test's own, once the device list has it: a player on a device the list
    /// does not know yet stops with the missing device's error. (The process's first list is read
    /// whole when it is made; a later one learns of a new sink from the server's event.)
    QString listedSink(const QString &base)
    {
        const QString sink = privateSink(base);
        EXPECT_TRUE(pulsetest::waitForDevice(sink, false)) << sink.toStdString();
        return sink;
    }

    void playAndCheck(const SVSAudioOutputOptions &output, const QString &sink)
    {
        // The recording first: a recorder that joined the sink later would lower its latency, and
        // the output would then put that much silence in to stay in line, which lands in the
        // middle of the audio when the output has rendered it ahead by then.
        pulsetest::Recording recorder(sink + QStringLiteral(".monitor"));
        std::atomic<int64_t> metered{0};
        auto player = SVSRTPAudioPacketPlayer::playerWithOutput(output, [&](const float *, uint32_t frames) { metered += frames; });
        constexpr uint64_t kFirst = 70000;
        constexpr int kPackets = 400; // 3.2 s
        std::vector<float> packet(kPacketFrames * 2);
        for (int p = 0; p < kPackets; ++p) {
            for (uint32_t i = 0; i < kPacketFrames; ++i)
                for (int c = 0; c < 2; ++c)
                    packet[2 * i + c] = sample(kFirst + uint64_t(p) * kPacketFrames + i, c);
            player->addFrames(kFirst + uint64_t(p) * kPacketFrames, packet);
        }
        // The first timing reply opens the output; the first stream on the environment's idle null
        // sink learns when it plays only after the sink's first long period.
        player->setPlaybackTimeDelta(0);
        ASSERT_TRUE(testenv::waitUntil([&] { return player->isOutputTimed(); }, std::chrono::seconds(15)));
        // The sync: kFirst plays now (clock delta 0); it sounds a quarter of a second later.
        const double now = au_now();
        player->setPlaybackTimeDelta(double(kFirst) / 44100 - (now + 0.5));
        player->setCanStartPlaying();
        const std::vector<float> recording = recorder.finish(5.0);
        ASSERT_TRUE(player->isPlaying());
        player->stop();

        // Where the signal starts in the recording, then every packet of it, bit for bit. A machine
        // loaded enough to let the sound server's stream run dry moves what follows: each packet is
        // looked for near where the one before it was.
        const float first[2] = {sample(kFirst, 0), sample(kFirst, 1)};
        size_t at = 0;
        while (at + 1 < recording.size() / 2 && !(recording[2 * at] == first[0] && recording[2 * at + 1] == first[1]))
            ++at;
        ASSERT_LT(at + kPackets * kPacketFrames, recording.size() / 2) << "the signal is not in the recording";
        auto exactAt = [&](int64_t where, int p) {
            if (where < 0 || size_t(where + kPacketFrames) * 2 > recording.size())
                return false;
            for (uint32_t i = 0; i < kPacketFrames; ++i)
                for (int c = 0; c < 2; ++c)
                    if (recording[size_t(where + i) * 2 + c] != sample(kFirst + uint64_t(p) * kPacketFrames + i, c))
                        return false;
            return true;
        };
        int exact = 0;
        int64_t shift = 0;
        for (int p = 0; p < kPackets; ++p) {
            const int64_t expected = int64_t(at) + int64_t(p) * kPacketFrames + shift;
            for (int64_t d = 0; d <= 2205; d = d > 0 ? -d : 1 - d)
                if (exactAt(expected + d, p)) {
                    shift += d;
                    ++exact;
                    break;
                }
        }
        if (exact < kPackets) {
            // What the recording holds, read back from the samples themselves: a list of
            // stretches of silence, of the signal from a timestamp on (modulo its period), and of
            // anything else (a resampled stretch). A stretch of the signal goes on while each frame
            // is the signal's next one.
            constexpr int64_t kSilence = -1, kOther = -2;
            const auto timestampOf = [&](size_t frame) -> int64_t {
                const float left = recording[2 * frame];
                if (left == 0.0f)
                    return kSilence;
                const int64_t value = std::lround(left * 32768.0f) + int64_t(kPeriod / 2);
                if (value < 0 || value >= int64_t(kPeriod) || float(value - int64_t(kPeriod / 2)) / 32768.0f != left)
                    return kOther;
                return value * kStepInverse % int64_t(kPeriod);
            };
            const auto kindOf = [&](size_t frame) { return std::min<int64_t>(timestampOf(frame), 0); };
            const size_t frames = recording.size() / 2;
            int stretches = 0;
            for (size_t begin = 0; begin < frames && stretches < 24; ++stretches) {
                const int64_t first = timestampOf(begin);
                size_t end = begin + 1;
                while (end < frames && (first < 0 ? kindOf(end) == first
                                                  : recording[2 * end] == sample(uint64_t(first) + (end - begin), 0)))
                    ++end;
                if (first == kSilence)
                    std::printf("[   INFO   ] recording frames %zu-%zu: silence\n", begin, end - 1);
                else if (first == kOther)
                    std::printf("[   INFO   ] recording frames %zu-%zu: neither silence nor the signal\n", begin, end - 1);
                else
                    std::printf("[   INFO   ] recording frames %zu-%zu: the signal from timestamp %lld (mod %llu; "
                                "the first packet's is %llu)\n",
                                begin, end - 1, (long long)first, (unsigned long long)kPeriod,
                                (unsigned long long)(kFirst % kPeriod));
                begin = end;
            }
        }
        // Every packet the player did not have to resample (a machine loaded enough makes the
        // server's timing move, and the player follows the sender's timeline) plays as it came.
        const int64_t resampled = player->framesResampled();
        std::printf("[   INFO   ] %d of %d packets bit for bit, moved %lld frames in all, %lld frames resampled\n",
                    exact, kPackets, (long long)shift, (long long)resampled);
        EXPECT_GE(int64_t(exact) + (resampled + kPacketFrames - 1) / kPacketFrames + 2, int64_t(kPackets));
        EXPECT_GT(metered.load(), int64_t(kPackets * kPacketFrames));

        ASSERT_EQ(player->firstFrameTimestamp(), int64_t(kFirst));
        const double late = player->firstFrameTime() - player->firstFrameRequestedTime();
        std::printf("[   INFO   ] first frame asked for at +%.4f s, sounds %.3f ms from then (the sink's own report)\n",
                    player->firstFrameRequestedTime() - now, late * 1000);
        EXPECT_NEAR(player->firstFrameRequestedTime() - now, 0.75, 1e-6);
        EXPECT_LT(std::fabs(late), 0.002);
    }
};

TEST_F(PacketPlayerPulseTest, ASinkByNameOrTheDefaultOutputPlaysThePacketsBitForBitFromTheTimeTheSyncAsksFor)
{
    const QString sink = listedSink(QStringLiteral("packet_player"));
    for (const bool byName : {true, false}) {
        SCOPED_TRACE(byName ? "by name" : "the default output");
        if (!byName) {
            ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-default-sink"), sink}));
            ASSERT_TRUE(testenv::waitUntil([&] {
                const auto device = LMKAudioDeviceCenter::sharedCenter().defaultOutputDevice();
                return device && device->deviceUID() == sink;
            }, std::chrono::seconds(10)));
        }
        playAndCheck(byName ? SVSAudioOutputOptions::device(sink) : SVSAudioOutputOptions::device(), sink);
    }
}

TEST_F(PacketPlayerPulseTest, ASmallAndALargeServerBufferSoundTheFirstFrameAtTheSameTime)
{
    // Two players on one sink, one on each channel, given the same packets and the same sync: one
    // asks the server for 20 ms of buffer, the other for 150 ms. A buffer whose frames were not
    // counted would leave the second player's audio the difference later.
    const QString sink = listedSink(QStringLiteral("packet_player_buffers"));
    pulsetest::Recording recorder(sink + QStringLiteral(".monitor")); // first, as above
    std::shared_ptr<SVSRTPAudioPacketPlayer> players[2];
    for (int side = 0; side < 2; ++side) {
        SVSAudioOutputOptions output = SVSAudioOutputOptions::device(sink);
        output.deviceBufferMs = side == 0 ? 20 : 150;
        players[side] = SVSRTPAudioPacketPlayer::playerWithOutput(output, [](const float *, uint32_t) {});
    }
    constexpr uint64_t kFirst = 70000;
    constexpr int kPackets = 200;
    std::vector<float> packet(kPacketFrames * 2);
    for (int side = 0; side < 2; ++side)
        for (int p = 0; p < kPackets; ++p) {
            for (uint32_t i = 0; i < kPacketFrames; ++i)
                for (int c = 0; c < 2; ++c)
                    packet[2 * i + c] = c == side ? sample(kFirst + uint64_t(p) * kPacketFrames + i, c) : 0.0f;
            players[side]->addFrames(kFirst + uint64_t(p) * kPacketFrames, packet);
        }
    for (const auto &player : players)
        player->setPlaybackTimeDelta(0);
    ASSERT_TRUE(testenv::waitUntil([&] { return players[0]->isOutputTimed() && players[1]->isOutputTimed(); },
                                   std::chrono::seconds(15)));
    const double now = au_now();
    for (const auto &player : players) {
        player->setPlaybackTimeDelta(double(kFirst) / 44100 - (now + 0.5));
        player->setCanStartPlaying();
    }
    const std::vector<float> recording = recorder.finish(3.0);
    for (const auto &player : players)
        player->stop();

    size_t first[2];
    for (int side = 0; side < 2; ++side) {
        first[side] = 0;
        while (first[side] < recording.size() / 2 && recording[first[side] * 2 + side] == 0.0f)
            ++first[side];
        ASSERT_LT(first[side], recording.size() / 2) << "channel " << side << " stayed silent";
    }
    const double apart = (double(first[1]) - double(first[0])) / 44100;
    std::printf("[   INFO   ] the 150 ms buffer's first frame sounds %.3f ms after the 20 ms buffer's\n", apart * 1000);
    EXPECT_LT(std::fabs(apart), 0.002);
}
