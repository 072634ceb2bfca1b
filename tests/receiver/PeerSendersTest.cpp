// Independent AirPlay 1 senders into the receiver engine inside the test environment, each
// checked on the receiver's output (its WAV backend): PulseAudio's RAOP sink playing a test
// signal with paplay, and PipeWire's RAOP sink playing it with pw-cat, without and with a
// password.

#include "ReceiverRunner.h"
#include "ReceiverTestSupport.h"
#include "TestEnv.h"
#include "support/PulseTestSupport.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

using namespace std::chrono_literals;
using namespace receivere2e;
using receiverrunner::ReceiverOptions;
using receiverrunner::ReceiverRunner;

namespace {

constexpr double kLeadIn = 1.5;
constexpr double kSignalSeconds = 6.0;
constexpr double kTail = 3.0;

class PeerSenders : public pulsetest::PulseTest
{
protected:
    // PulseAudio's RAOP sink can end the server it runs in: it gets one of its own.
    PeerSenders() { useOwnSoundServer(); }
    void SetUp() override
    {
        pulsetest::PulseTest::SetUp();
        signal = enginetest::testSignal(size_t(kSignalSeconds * kRate));
        signalFile = signalWaveFile(signal, kLeadIn, kTail);
        ASSERT_FALSE(signalFile.isEmpty());
    }

    void TearDown() override
    {
        if (runner)
            runner->stop();
        runner.reset();
        pulsetest::PulseTest::TearDown();
    }

    void startReceiver(const QString &name, const QString &password = {})
    {
        ReceiverOptions options;
        options.name = name;
        options.password = password;
        options.output = SVSAudioOutputOptions::waveFile({}, 60);
        Error error;
        runner = ReceiverRunner::start(options, &error);
        ASSERT_TRUE(runner) << error.debugDescription().toStdString();
    }

    /// Waits until a session's player has played the whole signal and half its tail; answers what
    /// it played.
    std::vector<int16_t> waitForOutput(std::shared_ptr<SVSRTPAudioPacketPlayer> *playerOut)
    {
        const auto wanted = size_t((kLeadIn + kSignalSeconds + kTail * 0.5) * kRate);
        std::shared_ptr<SVSRTPAudioPacketPlayer> player;
        testenv::waitUntil([&] {
            player = runner->playingPlayer();
            return player && size_t(player->framesRendered()) >= wanted;
        }, 60s);
        if (playerOut)
            *playerOut = player;
        return player ? int16Samples(player->waveRecording()) : std::vector<int16_t>{};
    }

    std::vector<int16_t> signal;
    QString signalFile;
    std::unique_ptr<ReceiverRunner> runner;
};

} // namespace

/// The player renders in pieces of at most this many frames.
constexpr int64_t kRenderPiece = 1024;

TEST_F(PeerSenders, PulseAudioRAOPSinkPlaysTheSignal)
{
    ASSERT_NO_FATAL_FAILURE(startReceiver(QStringLiteral("ZZ Pulse Sender Room")));
    const QString sink = QStringLiteral("zz_raop_e2e_%1").arg(runner->port());
    ASSERT_GE(load(QStringLiteral("module-raop-sink"),
                   {QStringLiteral("server=127.0.0.1:%1").arg(runner->port()), QStringLiteral("sink_name=") + sink,
                    QStringLiteral("protocol=UDP"), QStringLiteral("encryption=none"), QStringLiteral("codec=ALAC")}),
              0);
    // The sink plays only once its probe has been answered; its volume is the sender's volume.
    ASSERT_TRUE(testenv::waitUntil([&] { return runner->sessionsAccepted() >= 1; }, 60s));
    ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-sink-volume"), sink, QStringLiteral("100%")}));

    FilePlayer paplay(sink, signalFile);
    ASSERT_EQ(paplay.waitUntilPlayed(60s), 0) << paplay.errors().toStdString();
    std::shared_ptr<SVSRTPAudioPacketPlayer> player;
    const std::vector<int16_t> played = waitForOutput(&player);
    ASSERT_TRUE(player) << "nothing played";

    // A lossless path from the file to the output. The sink sends silent packets first, and its
    // timeline may move while they play; the player follows that by moving its place, never by
    // resampling, so that the whole signal comes out bit for bit. On a loaded machine the sink's
    // timeline may also move once sound plays (about a millisecond, seen after 3.5 s): the player
    // then follows it as it must, by reading the packets a little faster or slower for a moment,
    // and from there the output is the signal resampled, still block after block without a gap.
    expectFollowsSignalFromItsStart(played, signal, "PulseAudio RAOP sink", kRealTimeWaveLagLimit);
    const int64_t resampledFrom = player->firstResampledOutputFrame();
    if (resampledFrom < 0) {
        expectWholeSignalBitForBit(played, signal, "PulseAudio RAOP sink");
    } else {
        const auto start = findSignalStart(played, signal);
        ASSERT_TRUE(start);
        std::cout << "PulseAudio RAOP sink: its timeline moved while sound played; from output frame " << resampledFrom
                  << " on, " << player->framesResampled() << " frames resampled to follow it" << std::endl;
        // Bit for bit up to the render piece in which the player began to follow the move.
        EXPECT_GE(int64_t(start->playedFrame + start->matchedFrames) + kRenderPiece, resampledFrom)
            << "the output left the signal at frame " << start->playedFrame + start->matchedFrames
            << " before the player resampled anything";
    }
    expectFirstFrameOnTime(*player, "PulseAudio RAOP sink");
}

TEST_F(PeerSenders, PipeWireRAOPSinkPlaysTheSignalWithAndWithoutAPassword)
{
    for (const QString &password : {QString(), QStringLiteral("pw-secret")}) {
        SCOPED_TRACE(password.toStdString());
        ASSERT_NO_FATAL_FAILURE(startReceiver(QStringLiteral("ZZ PipeWire Sender Room"), password));
        PipeWireRAOPSender sender({runner->port(), QStringLiteral("none"), password});
        QString why;
        ASSERT_TRUE(sender.isReady(&why)) << why.toStdString() << "\n" << sender.log().toStdString();
        ASSERT_TRUE(sender.play(signalFile));
        std::shared_ptr<SVSRTPAudioPacketPlayer> player;
        const std::vector<int16_t> played = waitForOutput(&player);
        ASSERT_TRUE(player) << "nothing played\n" << sender.log().toStdString();

        // Not a lossless path: this sender sends audio at another pace than its syncs promise
        // (about 0.2 % off here) and, when its graph runs late (it has no real-time scheduling
        // in the environment), puts silence into the stream or leaves audio out, the signal's
        // start too: on a busy machine it sent a fifth fewer packets for the same file and most
        // of the signal was missing, yet every packet it numbered had arrived. So what is ours is
        // checked: every packet reaches the receiver, and the session plays on time, with and
        // without the password; how much of the signal the sender put in is printed.
        const char *what = password.isEmpty() ? "PipeWire RAOP sink" : "PipeWire RAOP sink, with a password";
        const std::shared_ptr<SVSConnection> session = runner->streamingSession();
        ASSERT_TRUE(session) << what;
        std::cout << what << ": audio packets received " << session->audioPacketsReceived() << ", never arrived "
                  << session->audioPacketsLost() << std::endl;
        EXPECT_GT(session->audioPacketsReceived(), 0u) << what;
        EXPECT_EQ(session->audioPacketsLost(), 0u) << what << ": packets the sender numbered never reached the player";
        if (const auto start = findSignalStart(played, signal))
            std::cout << what << ": " << describe(followSignal(played, signal, *start)) << std::endl;
        else
            std::cout << what << ": the sender left the signal's start out" << std::endl;
        expectFirstFrameOnTime(*player, "PipeWire RAOP sink");
        runner->stop();
        runner.reset();
    }
}
