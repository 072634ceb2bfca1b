// The system's own sender into the receiver engine, found through DNS-SD as any receiver is, in
// the test environment: encrypted with a key pair of the test's own, track information, artwork
// and volume reaching the receiver's owner, the output bit for bit what was sent (and exactly
// half of it once the volume is halved) on an output of the sender's clock, and followed without
// a gap on a sound server's sink with a clock of its own; with 5 % of the session's datagrams lost
// on loopback a minute of audio still plays without a gap; and the first frame plays when the
// syncs ask for it.

#include "ReceiverRunner.h"
#include "ReceiverTestSupport.h"
#include "RSATestKeyPair.h"
#include "RemoteSpeakerFixture.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"
#include "support/PulseTestSupport.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dezovurodarazar/SVSTrackInfo.h"
#include "engine/CWRemoteSpeaker.h"
#include "engine/CWRemoteSpeakerPersonality.h"

#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>

using namespace std::chrono_literals;
using namespace enginetest;
using namespace receivere2e;
using receiverrunner::ReceiverOptions;
using receiverrunner::ReceiverRunner;

namespace {

class OwnSenderFixture : public RemoteSpeakerFixture
{
protected:
    OwnSenderFixture(double leadIn, double signalSeconds, double tail)
        : RemoteSpeakerFixture(leadIn, signalSeconds), tail(tail)
    {
    }

    void TearDown() override
    {
        RemoteSpeakerFixture::TearDown();
        if (runner)
            runner->stop();
        runner.reset();
    }

    /// The receiver with the test key, advertised.
    void startReceiver(const QString &name, const SVSAudioOutputOptions &output)
    {
        ReceiverOptions options;
        options.name = name;
        options.rsaKeyPEM = RSATestKeyPair::shared().privateKeyPEM();
        options.output = output;
        Error error;
        runner = ReceiverRunner::start(options, &error);
        ASSERT_TRUE(runner) << error.debugDescription().toStdString();
        ASSERT_TRUE(testenv::waitUntil([&] { return !runner->publishedName().isEmpty(); }, 20s));
    }

    /// A feeder whose audio key is wrapped for the receiver's key pair.
    void startEncryptingFeeder()
    {
        CWTestAudioFeeder::Options options;
        options.signal = signal;
        options.leadInSeconds = leadIn;
        options.keys.receiverPublicKeyPEM = RSATestKeyPair::shared().publicKeyPEM();
        feeder = std::make_shared<CWTestAudioFeeder>(options);
        ASSERT_TRUE(feeder->isValid());
        CWSpeakerAudioFanOut::setSharedFanOut(feeder);
        feeder->start();
    }

    /// A speaker made from the receiver's record as DNS-SD resolves it, at full volume.
    std::shared_ptr<CWRemoteSpeaker> speakerForReceiver(std::shared_ptr<CWSpeakerMetadataProvider> provider = nullptr)
    {
        const CWServiceRecordRef record = resolveRecord(runner->publishedName(), QStringLiteral("_raop._tcp."));
        EXPECT_TRUE(record) << runner->publishedName().toStdString();
        if (!record)
            return nullptr;
        auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, std::move(provider), nullptr);
        speaker->setVolume(1.0f);
        speakers.append(speaker);
        return speaker;
    }

    /// Waits until the feeder has fed `seconds` of audio, calling `whileWaiting` (if any) each
    /// time it looks.
    bool waitForFed(double seconds, std::chrono::milliseconds timeout, const std::function<void()> &whileWaiting = {})
    {
        const auto frames = uint64_t(seconds * 44100.0);
        return testenv::waitUntil([&] {
            if (whileWaiting)
                whileWaiting();
            return feeder->framesFed() >= frames;
        }, timeout);
    }

    const double tail;
    std::unique_ptr<ReceiverRunner> runner;
};

class OwnSender : public OwnSenderFixture
{
protected:
    OwnSender() : OwnSenderFixture(2.0, 8.0, 3.5) {}

    void TearDown() override
    {
        OwnSenderFixture::TearDown();
        if (mModule >= 0)
            pulsetest::unloadModule(mModule);
        mTurn.reset();
    }

    /// A null sink of the test's own, the receiver's output.
    QString privateSink()
    {
        testenv::require("PULSE_SERVER");
        mTurn = std::make_unique<testenv::SoundServerTurn>();
        EXPECT_TRUE(mTurn->held());
        const QString name = QStringLiteral("zz_receiver_out_%1").arg(::getpid());
        mModule = pulsetest::loadModule(QStringLiteral("module-null-sink"),
                                        {QStringLiteral("sink_name=") + name, QStringLiteral("rate=44100"), QStringLiteral("channels=2")});
        EXPECT_GE(mModule, 0);
        return name;
    }

    struct Played
    {
        std::vector<int16_t> samples;
        std::shared_ptr<SVSRTPAudioPacketPlayer> player;
        /// The largest distance between what played and the sender's timeline the player
        /// measured while the signal played (seconds; sampled every few milliseconds).
        double largestTimelineError = 0;
    };

    /// The signal, encrypted, with track information and artwork, to a receiver named
    /// `receiverName` (each test its own: tests run side by side on one network) playing on
    /// `output`; past the middle of the signal the sender halves its volume. `monitor` names the
    /// sound server's source to record the output from (none: the WAV output's recording), where
    /// the player's distance from the sender's timeline is also sampled. Checks what the
    /// receiver's owner was told and the output's levels before and after the change.
    Played playWithMetadataAndAVolumeChange(const QString &receiverName, const SVSAudioOutputOptions &output,
                                            const QString &monitor)
    {
        Played result;
        startReceiver(receiverName, output);
        startEncryptingFeeder();
        if (::testing::Test::HasFatalFailure())
            return result;
        auto provider = std::make_shared<TestMetadataProvider>();
        provider->title = QStringLiteral("Caf\u00e9 Song");
        provider->artist = QStringLiteral("The Artist");
        provider->album = QStringLiteral("An Album");
        provider->albumArt = pngOf(imageWithProfile(800, 600));
        const auto speaker = speakerForReceiver(provider);
        if (!speaker)
            return result;
        // The receiver advertises itself as the system's own: the sender encrypts for it. Track
        // information and artwork it would hand such a receiver over its remote-control channel;
        // told that the receiver takes them in the session (as it tells a receiver advertising
        // "md"), it sends them as DAAP and image parameters, which the receiver's owner is told of.
        EXPECT_EQ(speaker->personality().audioFormat(), CWAudioFormatEncryptedALAC);
        speaker->personality().setAcceptsMetadata(2);
        speaker->personality().setAcceptsAlbumArt(2);

        std::unique_ptr<MonitorRecorder> recorder;
        if (!monitor.isEmpty()) {
            recorder = std::make_unique<MonitorRecorder>(monitor);
            EXPECT_TRUE(recorder->isRecording());
        }
        speaker->connect();
        EXPECT_TRUE(waitForState(*speaker, kConnected));
        // While the signal plays on a device, how far the player finds itself from the sender's timeline.
        std::function<void()> sampleTimeline;
        if (recorder)
            sampleTimeline = [&] {
                const auto session = runner->streamingSession();
                const auto player = session ? runner->playerOf(session.get()) : nullptr;
                if (player && player->firstFrameTimestamp() >= 0 && std::isfinite(player->timelineError()))
                    result.largestTimelineError = std::max(result.largestTimelineError, std::fabs(player->timelineError()));
            };
        EXPECT_TRUE(waitForFed(leadIn + 0.6 * double(signal.size() / 2) / 44100.0, 60s, sampleTimeline));
        speaker->setVolume(0.5f);
        EXPECT_TRUE(waitForFed(leadIn + double(signal.size() / 2) / 44100.0 + tail, 60s, sampleTimeline));
        const auto session = runner->streamingSession();
        EXPECT_TRUE(session);
        result.player = session ? runner->playerOf(session.get()) : nullptr;
        if (!recorder && result.player)
            result.samples = int16Samples(result.player->waveRecording());
        speaker->disconnect();
        EXPECT_TRUE(waitForState(*speaker, kIdle));
        if (recorder)
            result.samples = recorder->stop();
        if (!result.player)
            return result;

        // What the owner heard.
        EXPECT_FALSE(runner->seen().tracks.isEmpty());
        if (!runner->seen().tracks.isEmpty() && runner->seen().tracks.last()) {
            const auto track = runner->seen().tracks.last();
            EXPECT_EQ(track->title(), QStringLiteral("Caf\u00e9 Song"));
            EXPECT_EQ(track->artist(), QStringLiteral("The Artist"));
            EXPECT_EQ(track->album(), QStringLiteral("An Album"));
        }
        EXPECT_FALSE(runner->seen().images.isEmpty());
        if (!runner->seen().images.isEmpty())
            EXPECT_EQ(runner->seen().images.last().size(), QSize(512, 512));
        EXPECT_FALSE(runner->seen().playbackVolumes.isEmpty());
        if (!runner->seen().playbackVolumes.isEmpty()) {
            EXPECT_FLOAT_EQ(runner->seen().playbackVolumes.first(), 1.0f);
            EXPECT_FLOAT_EQ(runner->seen().playbackVolumes.last(), 0.5f);
        }
        EXPECT_FLOAT_EQ(result.player->gain(), 0.5f);

        // The levels: full before the change, half over the last 1.5 s.
        const size_t frames = signal.size() / 2;
        const auto join = findSignalStart(result.samples, signal);
        EXPECT_TRUE(join) << "the output does not start with the signal";
        if (!join)
            return result;
        EXPECT_LE(join->playedFrame + frames, result.samples.size() / 2) << "the output ends early";
        if (join->playedFrame + frames > result.samples.size() / 2)
            return result;
        const auto level = [&](size_t from, size_t count) {
            double out = 0, in = 0;
            for (size_t k = from * 2; k < (from + count) * 2; ++k) {
                const double o = result.samples[join->playedFrame * 2 + k];
                out += o * o;
                in += double(signal[k]) * signal[k];
            }
            return std::sqrt(out / in);
        };
        const auto second = size_t(44100);
        EXPECT_NEAR(level(second, second), 1.0, 0.02) << "before the volume change";
        EXPECT_NEAR(level(frames - 3 * second / 2, 3 * second / 2), 0.5, 0.02) << "the last 1.5 s are not at half volume";
        return result;
    }

private:
    std::unique_ptr<testenv::SoundServerTurn> mTurn;
    int mModule = -1;
};

} // namespace

TEST_F(OwnSender, EncryptedWithMetadataArtworkAndVolumeBitForBitOnTheWAVOutput)
{
    // Sender and output on one clock: a lossless path, the whole signal bit for bit, the part
    // after the volume change at exactly half.
    const Played played = playWithMetadataAndAVolumeChange(QStringLiteral("ZZ Own Sender File"), SVSAudioOutputOptions::waveFile({}, 30), {});
    ASSERT_TRUE(played.player);
    expectFollowsSignalFromItsStart(played.samples, signal, "own sender, WAV output", kRealTimeWaveLagLimit);
    expectWholeSignalBitForBit(played.samples, signal, "own sender, WAV output", 0.5);
    expectFirstFrameOnTime(*played.player, "own sender, WAV output");
}

TEST_F(OwnSender, EncryptedWithMetadataArtworkAndVolumeOnASoundServerSink)
{
    // The sound server's null sink runs on a clock of its own (some tens to hundreds of ppm off
    // ours), which the player follows by resampling: the signal without a gap, full and then half
    // volume. How far the player found itself from the sender's timeline is printed: a sound
    // server starved on a loaded machine moves where its stream plays by tens of milliseconds
    // at times (the player then jumps); how closely a drifting clock is followed is checked on
    // the virtual clock.
    const QString sink = privateSink();
    const Played played = playWithMetadataAndAVolumeChange(QStringLiteral("ZZ Own Sender Room"), SVSAudioOutputOptions::device(sink),
                                                           sink + QStringLiteral(".monitor"));
    ASSERT_TRUE(played.player);
    expectFollowsSignalFromItsStart(played.samples, signal, "own sender, sound-server sink");
    std::cout << "own sender, sound-server sink: " << played.player->framesResampled()
              << " frames resampled; the timeline error reached "
              << QString::number(played.largestTimelineError * 1000.0, 'f', 3).toStdString() << " ms" << std::endl;
    expectFirstFrameOnTime(*played.player, "own sender, sound-server sink");
}

namespace {

class OwnSenderWithLoss : public OwnSenderFixture
{
protected:
    OwnSenderWithLoss() : OwnSenderFixture(2.0, 60.0, 3.0) {}
};

} // namespace

TEST_F(OwnSenderWithLoss, AMinuteWithFivePercentLossPlaysWithoutAGap)
{
    ASSERT_NO_FATAL_FAILURE(startReceiver(QStringLiteral("ZZ Own Sender Lossy"), SVSAudioOutputOptions::waveFile({}, 120)));
    ASSERT_NO_FATAL_FAILURE(startEncryptingFeeder());
    const auto speaker = speakerForReceiver();
    ASSERT_TRUE(speaker);
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected));
    std::shared_ptr<SVSConnection> session;
    ASSERT_TRUE(testenv::waitUntil([&] { return (session = runner->streamingSession()) != nullptr; }, 20s));

    // From here every datagram to or from the session's audio and control ports (audio, syncs,
    // resend requests and the packets resent) is lost with a chance of 5 %.
    std::unique_ptr<UDPLoss> loss = std::make_unique<UDPLoss>(QList<int>{session->audioPort(), session->controlPort()}, 5);
    ASSERT_TRUE(loss->isActive());
    ASSERT_TRUE(waitForFed(leadIn + double(signal.size() / 2) / 44100.0 + tail, 150s));
    const uint64_t dropped = loss->dropped();
    loss.reset();
    const auto player = runner->playerOf(session.get());
    ASSERT_TRUE(player);
    const std::vector<int16_t> played = int16Samples(player->waveRecording());
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));

    std::cout << "loss: " << dropped << " datagrams dropped, " << session->audioPacketsLost() << " of "
              << session->audioPacketsReceived() << " audio packets missed on arrival" << std::endl;
    EXPECT_GT(dropped, 100u) << "the loss did not happen";
    expectFollowsSignalFromItsStart(played, signal, "own sender, 5 % loss, WAV output", kRealTimeWaveLagLimit);
    // Every lost packet came again in time: what played is the whole signal, bit for bit.
    expectWholeSignalBitForBit(played, signal, "own sender, 5 % loss, WAV output");
    expectFirstFrameOnTime(*player, "own sender, WAV output");
}
