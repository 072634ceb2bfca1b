// The system's own sender into the receiver engine, found through DNS-SD as any receiver is, in
// the test environment: encrypted with a key pair of the test's own, track information, artwork
// and volume reaching the receiver's owner, the output bit for bit what was sent (and exactly
// half of it once the volume is halved) on an output of the sender's clock, and followed without
// a gap on a sound server's sink with a clock of its own; with 5 % of the session's datagrams lost
// on loopback a minute of audio still plays whole (but for one packet at most, when every request
// for it or its answer was lost too); another program on the sender's host, speaking before the
// sender or amid its stream, changes nothing; and the first frame plays when the syncs ask for it.

#include "OwnSenderFixture.h"
#include "ReceiverRunner.h"
#include "ReceiverTestSupport.h"
#include "RSATestKeyPair.h"
#include "RemoteSpeakerFixture.h"
#include "RemoteSpeakerTestSupport.h"
#include "LoopbackUDPSocket.h"
#include "TestEnv.h"
#include "support/PulseTestSupport.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSRTPAudioPacket.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dezovurodarazar/SVSTrackInfo.h"
#include "engine/CWRemoteSpeaker.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "zirorez/RTPFramesPerPacket.h"

#include <QImage>
#include <QScopeGuard>
#include <QtEndian>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using namespace enginetest;
using namespace receivere2e;
using receiverrunner::ReceiverOptions;
using receiverrunner::ReceiverRunner;

namespace {

class OwnSender : public OwnSenderFixture
{
protected:
    OwnSender() : OwnSenderFixture(2.0, 8.0, 3.5) {}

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

class OwnSenderKeys : public OwnSenderFixture
{
protected:
    OwnSenderKeys() : OwnSenderFixture(1.0, 2.0, 3.0) {}

    /// The signal fed as `feed` says (its signal and lead-in filled in here) plays through a
    /// speaker to the running receiver, whose WAV output must then hold it whole bit for bit; the
    /// speaker's audio format must be `format`. The receiver ends with it.
    void playsWholeSignal(CWTestAudioFeeder::Options feed, const char *what, int32_t format)
    {
        feed.signal = signal;
        feed.leadInSeconds = leadIn;
        ASSERT_NO_FATAL_FAILURE(startFeeder(std::move(feed)));
        const auto speaker = speakerForReceiver();
        ASSERT_TRUE(speaker);
        speaker->connect();
        ASSERT_TRUE(waitForState(*speaker, kConnected)) << "state " << std::hex << speaker->state();
        EXPECT_EQ(speaker->personality().audioFormat(), format);
        ASSERT_TRUE(waitForFed(leadIn + double(signal.size() / 2) / 44100.0 + tail, 60s));
        const auto session = runner->streamingSession();
        ASSERT_TRUE(session);
        const auto player = runner->playerOf(session.get());
        ASSERT_TRUE(player);
        const std::vector<int16_t> played = int16Samples(player->waveRecording());
        speaker->disconnect();
        EXPECT_TRUE(waitForState(*speaker, kIdle));
        expectWholeSignalBitForBit(played, signal, what);
        speakers.clear();
        runner->stop();
        runner.reset();
    }
};

} // namespace

// Each side holds the key it was given, or none: the receiver offers encryption only with a key
// and names it, and the sender encrypts only for the key it wraps the audio key for, so that the
// session plays bit for bit whatever the pair (at their defaults, neither holds the other's key).
TEST_F(OwnSenderKeys, PlaysWhateverKeysTheSidesHoldAndEncryptsOnlyForTheKeyItWrapsFor)
{
    struct Case
    {
        const char *name;
        bool receiverKeyed;
        bool senderWrapsForTheTestKey;
        int32_t format;
    };
    const Case cases[] = {
        {"receiver without a key, sender at its default", false, false, CWAudioFormatALAC},
        {"receiver with a key of its own, sender at its default", true, false, CWAudioFormatALAC},
        {"receiver without a key, sender told the test key", false, true, CWAudioFormatALAC},
        {"both with the test key pair", true, true, CWAudioFormatEncryptedALAC},
    };
    int number = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        receiverrunner::ReceiverOptions options;
        options.name = QStringLiteral("ZZ Own Sender Keys %1").arg(++number);
        if (c.receiverKeyed)
            options.rsaKeyPEM = RSATestKeyPair::shared().privateKeyPEM();
        options.output = SVSAudioOutputOptions::waveFile({}, 15);
        Error error;
        runner = ReceiverRunner::start(options, &error);
        ASSERT_TRUE(runner) << error.debugDescription().toStdString();
        ASSERT_TRUE(testenv::waitUntil([&] { return !runner->publishedName().isEmpty(); }, 20s));

        CWTestAudioFeeder::Options feed;
        if (c.senderWrapsForTheTestKey)
            feed.keys.receiverPublicKeyPEM = RSATestKeyPair::shared().publicKeyPEM();
        ASSERT_NO_FATAL_FAILURE(playsWholeSignal(std::move(feed), c.name, c.format));
    }
}

// The sender's syncs say what plays now its latency (1.75 s) before the packet it sends next: for
// a stream whose first timestamp is below that, before timestamp 0. Placed on another timeline than
// the packets', such a session once played nothing at all; it plays from its first frame.
TEST_F(OwnSenderKeys, AStreamWhoseFirstTimestampIsBelowTheSyncLatencyPlaysWhole)
{
    int number = 0;
    for (const uint32_t first : {0u, 1000u, 70000u}) {
        SCOPED_TRACE(first);
        ASSERT_NO_FATAL_FAILURE(startReceiver(QStringLiteral("ZZ Own Sender Early %1").arg(++number), SVSAudioOutputOptions::waveFile({}, 15)));
        CWTestAudioFeeder::Options feed;
        feed.firstTimestamp = first;
        ASSERT_NO_FATAL_FAILURE(playsWholeSignal(std::move(feed), "own sender, a first timestamp below the sync latency", CWAudioFormatALAC));
    }
}

namespace {

class OwnSenderWithLoss : public OwnSenderFixture
{
protected:
    OwnSenderWithLoss() : OwnSenderFixture(2.0, 60.0, 3.0) {}
};

} // namespace

TEST_F(OwnSenderWithLoss, AMinuteWithFivePercentLossPlaysWholeButForAtMostOnePacket)
{
    std::shared_ptr<CWRemoteSpeaker> speaker;
    std::shared_ptr<SVSConnection> session;
    ASSERT_NO_FATAL_FAILURE(startStreaming(QStringLiteral("ZZ Own Sender Lossy"), 120, &speaker, &session));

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
    // The receiver asks for a missing packet at once and again each time its age has grown
    // fourfold (1, 5, 21 and 85 packets after it), and a request or its answer is lost with a
    // chance of 5 % each: a packet stays missing only when all four tries were lost, about one in
    // 11,000 of the minute's 390 lost packets, so about one run in thirty plays one packet's
    // frames as silence. What played is the whole signal bit for bit, but for at most the frames
    // of one packet, and those silent; a receiver that asked but twice would lose about four.
    const auto join = findSignalStart(played, signal);
    ASSERT_TRUE(join) << "the output does not start with the signal";
    const size_t frames = signal.size() / 2;
    ASSERT_LE(join->playedFrame + frames, played.size() / 2) << "the output ends before the signal does";
    size_t differing = 0, first = frames, last = 0;
    bool silent = true;
    for (size_t f = 0; f < frames; ++f) {
        const int16_t *out = &played[(join->playedFrame + f) * 2];
        if (out[0] == signal[f * 2] && out[1] == signal[f * 2 + 1])
            continue;
        ++differing;
        first = std::min(first, f);
        last = f;
        silent = silent && out[0] == 0 && out[1] == 0;
    }
    std::cout << "own sender, 5 % loss, WAV output: " << frames - differing << " of the signal's " << frames
              << " frames bit for bit";
    if (differing > 0)
        std::cout << "; " << differing << " differ, from frame " << first << " to " << last << (silent ? ", silent" : "");
    std::cout << std::endl;
    EXPECT_TRUE(differing == 0 || (last - first < RTPFramesPerPacket && silent))
        << "more than one packet's frames never came again, or the output left the signal";
    expectFirstFrameOnTime(*player, "own sender, WAV output");
}

namespace {

class OwnSenderUnderNoise : public OwnSenderFixture
{
protected:
    OwnSenderUnderNoise() : OwnSenderFixture(2.0, 12.0, 3.0) {}
};

/// A datagram for one of the session's ports from somebody else: random bytes of random length,
/// or, as often, something shaped like what that port takes (an RTP audio packet, a sync, a
/// timing reply) with random contents.
QByteArray noiseDatagram(std::mt19937 &random, int kind)
{
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 1400);
    QByteArray datagram(length(random), '\0');
    for (char &c : datagram)
        c = char(byte(random));
    if (random() % 2 == 0) {
        static const char types[] = {char(0x60), char(0xD4), char(0xD3)};
        static const int sizes[] = {12 + 300, 20, 32};
        datagram.resize(sizes[kind]);
        datagram[0] = char(0x80);
        datagram[1] = types[kind];
    }
    return datagram;
}

} // namespace

TEST_F(OwnSenderUnderNoise, DatagramsFromAnyoneElseChangeNothingOnTheWAVOutput)
{
    // While a session plays: empty datagrams, then a flood of random ones and of ones shaped like
    // what each port takes, to the audio, control and timing ports, from another socket on the
    // sender's own host and from another host. The session goes on and its output is the whole
    // signal, bit for bit.
    std::shared_ptr<CWRemoteSpeaker> speaker;
    std::shared_ptr<SVSConnection> session;
    ASSERT_NO_FATAL_FAILURE(startStreaming(QStringLiteral("ZZ Own Sender Noise"), 60, &speaker, &session));
    // Its first packets are in: the sender's sockets are known by now.
    ASSERT_TRUE(waitForFed(leadIn + 0.5, 30s));
    const std::array<uint16_t, 3> ports{uint16_t(session->audioPort()), uint16_t(session->controlPort()),
                                        uint16_t(session->timingPort())};
    for (uint16_t port : ports)
        ASSERT_GT(port, 0);

    // Another socket on the sender's host.
    const HostNeighbour neighbour(session->peerAddress());
    ASSERT_TRUE(neighbour.isValid());
    const auto fromNeighbour = [&](uint16_t port, const QByteArray &datagram) { return neighbour.sendTo(port, datagram); };
    testenv::LoopbackUDPSocket stranger("127.0.0.2");
    for (uint16_t port : ports) {
        ASSERT_TRUE(fromNeighbour(port, QByteArray()));
        ASSERT_TRUE(stranger.sendTo(port, QByteArray()));
    }
    const auto player = runner->playerOf(session.get());
    ASSERT_TRUE(player);
    ASSERT_TRUE(testenv::waitUntil([&] { return player->firstFrameTimestamp() >= 0; }, 20s));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::thread flood([&] {
        std::mt19937 random(33);
        while (!stop) {
            // About 6,000 datagrams a second in all.
            for (int i = 0; i < 30; ++i) {
                const int kind = int(random() % 3);
                const bool fromStranger = random() % 4 == 0;
                QByteArray datagram = noiseDatagram(random, kind);
                if (kind == 0 && random() % 2 == 0) {
                    // Unencrypted 16-bit audio for a moment the player is about to play: taken,
                    // it would fill a slot of the stream.
                    // On the sender's grid of packets, from half a second back to three ahead.
                    const int64_t first = player->firstFrameTimestamp();
                    const int64_t played = player->framesRendered() - player->firstFrameOutputFrame();
                    const int64_t upcoming = first + (played / 352 - 60) * 352;
                    datagram = QByteArray(12 + 352 * 4, char(0x11));
                    datagram[0] = char(0x80);
                    datagram[1] = char(SVSRTPAudioPacket::kL16PayloadType);
                    qToBigEndian<uint16_t>(uint16_t(random()), datagram.data() + 2);
                    qToBigEndian<uint32_t>(uint32_t(upcoming + int64_t(random() % 400) * 352), datagram.data() + 4);
                }
                if (fromStranger ? stranger.sendTo(ports[size_t(kind)], datagram) : fromNeighbour(ports[size_t(kind)], datagram))
                    ++sent;
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    const bool fed = waitForFed(leadIn + double(signal.size() / 2) / 44100.0 + tail, 90s);
    stop = true;
    flood.join();
    ASSERT_TRUE(fed);
    EXPECT_FALSE(session->isStopping()) << "the session ended";
    const std::vector<int16_t> played = int16Samples(player->waveRecording());
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));

    std::cout << "noise: " << sent << " datagrams sent to the session's ports; " << session->audioPacketsLost() << " of "
              << session->audioPacketsReceived() << " audio packets missed on arrival" << std::endl;
    EXPECT_GT(sent.load(), 10000u);
    EXPECT_TRUE(runner->errors().empty());
    EXPECT_EQ(runner->sessionsAccepted(), 1);
    expectFollowsSignalFromItsStart(played, signal, "own sender under noise, WAV output", kRealTimeWaveLagLimit);
    expectWholeSignalBitForBit(played, signal, "own sender under noise, WAV output");
}

TEST_F(OwnSenderUnderNoise, AnotherSocketOfTheSendersHostThatSpeaksFirstDoesNotShutTheSenderOut)
{
    // As the session is admitted, before the sender can have sent anything on its ports, another
    // program on the sender's host sends it twenty audio packets, a sync and a retransmission.
    // Taking the first socket heard from as the sender's once dropped every packet of the sender
    // and the session died; it plays the whole signal bit for bit.
    ASSERT_NO_FATAL_FAILURE(startReceiver(QStringLiteral("ZZ Own Sender Speaks Second"), SVSAudioOutputOptions::waveFile({}, 60)));
    std::unique_ptr<HostNeighbour> neighbour;
    int spokeFirst = 0;
    runner->onAccept = [&](const std::shared_ptr<SVSConnection> &admitted) {
        if (spokeFirst > 0)
            return;
        neighbour = std::make_unique<HostNeighbour>(admitted->peerAddress());
        if (!neighbour->isValid())
            return;
        std::mt19937 random(7);
        for (int i = 0; i < 20; ++i) {
            QByteArray packet(12 + 352 * 4, char(0x11));
            packet[0] = char(0x80);
            packet[1] = char(SVSRTPAudioPacket::kALACPayloadType);
            qToBigEndian<uint16_t>(uint16_t(random()), packet.data() + 2);
            qToBigEndian<uint32_t>(uint32_t(random()), packet.data() + 4);
            spokeFirst += neighbour->sendTo(uint16_t(admitted->audioPort()), packet);
        }
        QByteArray sync = QByteArray::fromHex("80d40007") + QByteArray(16, char(0x22));
        spokeFirst += neighbour->sendTo(uint16_t(admitted->controlPort()), sync);
        spokeFirst += neighbour->sendTo(uint16_t(admitted->controlPort()), QByteArray::fromHex("80d60001") + QByteArray(12 + 352 * 4, char(0x33)));
    };
    ASSERT_NO_FATAL_FAILURE(startEncryptingFeeder());
    const auto speaker = speakerForReceiver();
    ASSERT_TRUE(speaker);
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected));
    std::shared_ptr<SVSConnection> session;
    ASSERT_TRUE(testenv::waitUntil([&] { return (session = runner->streamingSession()) != nullptr; }, 20s));
    EXPECT_EQ(spokeFirst, 22) << "the neighbour did not speak first";
    ASSERT_TRUE(waitForFed(leadIn + double(signal.size() / 2) / 44100.0 + tail, 90s));
    EXPECT_FALSE(session->isStopping()) << "the session ended";
    const auto player = runner->playerOf(session.get());
    ASSERT_TRUE(player);
    const std::vector<int16_t> played = int16Samples(player->waveRecording());
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));
    EXPECT_TRUE(runner->errors().empty());
    expectWholeSignalBitForBit(played, signal, "own sender after a neighbour spoke first, WAV output");
}
