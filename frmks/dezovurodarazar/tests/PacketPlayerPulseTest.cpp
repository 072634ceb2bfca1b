// The packet player on the test environment's sound server: a sink chosen by name plays the
// packets bit for bit, and the first frame sounds when the sync asked for it.

#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "support/PulseTestSupport.h"
#include "zirorez/au_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace {
constexpr uint32_t kPacketFrames = 352;

float sample(uint64_t timestamp, int channel)
{
    const int value = int((timestamp * 7919 + uint64_t(channel) * 104729) % 60000) - 30000;
    return float(value == 0 ? 1 : value) / 32768.0f;
}
} // namespace

class PacketPlayerPulseTest : public pulsetest::PulseTest
{
};

TEST_F(PacketPlayerPulseTest, ASinkChosenByNamePlaysThePacketsBitForBitFromTheTimeTheSyncAsksFor)
{
    const QString sink = privateSink(QStringLiteral("packet_player"));
    std::atomic<int64_t> metered{0};
    auto player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::device(sink),
                                                            [&](const float *, uint32_t frames) { metered += frames; });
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
    const std::vector<float> recording = pulsetest::record(sink + QStringLiteral(".monitor"), 5.0);
    ASSERT_TRUE(player->isPlaying());
    player->stop();

    // Where the signal starts in the recording, then every frame of it.
    const float first[2] = {sample(kFirst, 0), sample(kFirst, 1)};
    size_t at = 0;
    while (at + 1 < recording.size() / 2 && !(recording[2 * at] == first[0] && recording[2 * at + 1] == first[1]))
        ++at;
    ASSERT_LT(at + kPackets * kPacketFrames, recording.size() / 2) << "the signal is not in the recording";
    size_t different = 0;
    for (size_t i = 0; i < size_t(kPackets) * kPacketFrames; ++i)
        for (int c = 0; c < 2; ++c)
            different += recording[2 * (at + i) + c] != sample(kFirst + i, c);
    EXPECT_EQ(different, 0u);
    EXPECT_GT(metered.load(), int64_t(kPackets * kPacketFrames));

    ASSERT_EQ(player->firstFrameTimestamp(), int64_t(kFirst));
    const double late = player->firstFrameTime() - player->firstFrameRequestedTime();
    std::printf("[   INFO   ] first frame asked for at +%.4f s, sounds %.3f ms from then (the sink's own report)\n",
                player->firstFrameRequestedTime() - now, late * 1000);
    EXPECT_NEAR(player->firstFrameRequestedTime() - now, 0.75, 1e-6);
    EXPECT_LT(std::fabs(late), 0.002);
}
