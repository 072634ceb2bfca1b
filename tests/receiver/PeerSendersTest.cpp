// Independent AirPlay 1 senders into the receiver engine inside the test environment, each
// checked on the receiver's output (its WAV backend, and a sound-server sink recorded from its
// monitor): PulseAudio's RAOP sink playing a test signal with paplay, and PipeWire's RAOP sink
// playing it with pw-cat, without and with a password.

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

    void startReceiver(const QString &name, const QString &password = {},
                       const SVSAudioOutputOptions &output = SVSAudioOutputOptions::waveFile({}, 60))
    {
        ReceiverOptions options;
        options.name = name;
        options.password = password;
        options.output = output;
        Error error;
        runner = ReceiverRunner::start(options, &error);
        ASSERT_TRUE(runner) << error.debugDescription().toStdString();
    }

    /// Waits until a session's player has played the whole signal and half its tail; answers what
    /// it played (for a device output: what `recorder` recorded of it).
    std::vector<int16_t> waitForOutput(std::shared_ptr<SVSRTPAudioPacketPlayer> *playerOut,
                                       MonitorRecorder *recorder = nullptr)
    {
        // A device output opens before the sender's first packets, and counts from there.
        const auto wanted = size_t((kLeadIn + kSignalSeconds + kTail * (recorder ? 1.0 : 0.5)) * kRate);
        std::shared_ptr<SVSRTPAudioPacketPlayer> player;
        testenv::waitUntil([&] {
            player = runner->playingPlayer();
            return player && size_t(player->framesRendered()) >= wanted;
        }, 60s);
        if (playerOut)
            *playerOut = player;
        if (recorder)
            return recorder->stop();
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

TEST_F(PeerSenders, PipeWireRAOPSinkPlaysTheSignalOnASoundServerSink)
{
    // This sender's packets come a quarter of a second or less before they are due (its latency
    // is an eighth of what other senders use): an output that asks for its audio further ahead
    // than that finds nothing to play yet. Recorded from the sink's monitor, the signal plays,
    // resampled to follow the sink's clock, and its packets come in time for the output.
    const QString sink = privateSink(QStringLiteral("zz_rx_pipewire"));
    MonitorRecorder recorder(sink + QStringLiteral(".monitor"));
    ASSERT_TRUE(recorder.isRecording());
    ASSERT_NO_FATAL_FAILURE(startReceiver(QStringLiteral("ZZ PipeWire Sender Sink"), {}, SVSAudioOutputOptions::device(sink)));
    PipeWireRAOPSender sender({runner->port(), QStringLiteral("none"), {}});
    QString why;
    ASSERT_TRUE(sender.isReady(&why)) << why.toStdString() << "\n" << sender.log().toStdString();
    ASSERT_TRUE(sender.play(signalFile));
    std::shared_ptr<SVSRTPAudioPacketPlayer> player;
    const std::vector<int16_t> played = waitForOutput(&player, &recorder);
    ASSERT_TRUE(player) << "nothing played\n" << sender.log().toStdString();

    const auto start = findSignalFrom(played, signal);
    ASSERT_TRUE(start) << "the sink's recording does not start with the signal: " << soundFrames(played) << " frames of "
                       << played.size() / 2 << " recorded carry sound, of the signal's " << signal.size() / 2;
    std::cout << "PipeWire RAOP sink, sound-server sink: the signal from its frame " << start->signalFrame << std::endl;
    // The output's first stream on an idle sink takes a moment to learn when it plays, and this
    // sender's first packets come only half a second before the signal: its first few tenths of a
    // second may be silence.
    EXPECT_LT(start->signalFrame, size_t(kRate)) << "the signal's first second is missing";
    const SignalFollowing following = followSignal(played, signal, *start);
    std::cout << "PipeWire RAOP sink, sound-server sink: " << describe(following) << "; "
              << player->framesResampled() << " frames resampled; the output's buffer " << player->deviceBufferMs() << " ms; "
              << player->latePackets() << " of " << player->packetsMeasured() << " packets came after their frames were rendered"
              << std::endl;
    // What this sender itself leaves out, puts silence in for, or sends at or past its time when
    // its graph runs late (on the WAV output too, up to half the signal on a loaded machine: at
    // loads of 15-25 up to a tenth of its packets came after an output 120 ms ahead had rendered
    // their frames) is not counted against the receiver. An output that asks for its audio further ahead
    // than this sender sends it gets almost every packet too late and plays almost nothing.
    EXPECT_GT(player->packetsMeasured(), uint64_t(kSignalSeconds * kRate / RTPFramesPerPacket));
    EXPECT_LE(player->latePackets() * 3, player->packetsMeasured());
    EXPECT_GE(soundFrames(played) * 2, signal.size() / 2) << "the recording carries less than half the signal";
}
