// The remote speaker against shairport-sync, found through DNS-SD: states, bit-exact audio,
// metadata and artwork, volume, resends, two receivers at once, passwords, and a receiver that
// stops answering. Every receiver gets ports of its own (RTSP 7610-7710, UDP from 100 above),
// apart from the other peer tests'.

#include "CWTestAudioFeeder.h"
#include "EngineTestSupport.h"
#include "RemoteSpeakerFixture.h"
#include "RemoteSpeakerTestSupport.h"
#include "TestEnv.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRemoteSpeaker.h"
#include "engine/CWRemoteSpeakerKeychain.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWRecoveryPacketsStatisticsStorage.h"
#include "shell/CWStatisticsManager.h"
#include "shell/SVPasswordPromptService.h"
#include "shell/SVScriptedPasswordPromptProvider.h"

#include <QElapsedTimer>
#include <QImage>

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

using namespace std::chrono_literals;
using namespace enginetest;

namespace {


constexpr double kLeadIn = 2.0;
constexpr double kSignalSeconds = 5.5;
constexpr double kTail = 3.5;

peers::ShairportOptions receiverOptions(const QString &name, int port, double dropFraction = 0.0,
                                        const QString &password = {})
{
    peers::ShairportOptions options;
    options.name = name;
    options.port = port;
    options.udpPortBase = port + 100;
    options.dropFraction = dropFraction;
    options.password = password;
    return options;
}

/// The metadata items of one kind, in order.
QList<QByteArray> itemsOf(const peers::ShairportReceiver &receiver, const QByteArray &type, const QByteArray &code)
{
    return receiver.metadataOf(type, code);
}

/// The dB values of the volume the receiver was sent ("ssnc pvol": "airplay volume,volume,lowest,highest").
/// The receiver repeats the current one when play starts: a repeat is shown once.
QList<QByteArray> volumesOf(const peers::ShairportReceiver &receiver)
{
    QList<QByteArray> volumes;
    for (const QByteArray &data : itemsOf(receiver, "ssnc", "pvol")) {
        const QByteArray volume = data.split(',').value(0);
        if (volumes.isEmpty() || volumes.last() != volume)
            volumes.append(volume);
    }
    return volumes;
}

class RemoteSpeakerPeerTest : public RemoteSpeakerFixture
{
protected:
    RemoteSpeakerPeerTest() : RemoteSpeakerFixture(kLeadIn, kSignalSeconds) {}

    static void startReceiver(peers::ShairportReceiver &receiver)
    {
        QString error;
        ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    }

    /// A speaker made from the receiver's record as DNS-SD resolves it.
    std::shared_ptr<CWRemoteSpeaker> speakerFor(const peers::ShairportReceiver &receiver,
                                                std::shared_ptr<CWSpeakerMetadataProvider> provider = nullptr)
    {
        const CWServiceRecordRef record = resolveRecord(receiver.serviceName(), QStringLiteral("_raop._tcp."));
        EXPECT_TRUE(record) << receiver.serviceName().toStdString();
        if (!record)
            return nullptr;
        auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, std::move(provider), nullptr);
        speakers.append(speaker);
        return speaker;
    }

    /// Starts the receiver and the feeder, and connects a speaker to the receiver.
    void startAndConnect(peers::ShairportReceiver &receiver, std::shared_ptr<CWRemoteSpeaker> &speaker)
    {
        ASSERT_NO_FATAL_FAILURE(startReceiver(receiver));
        startFeeder();
        speaker = speakerFor(receiver);
        ASSERT_TRUE(speaker);
        speaker->connect();
        ASSERT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
    }

    /// Waits until the whole signal and its tail have been handed out.
    void waitForSignalAndTail()
    {
        const auto frames = uint64_t((kLeadIn + kSignalSeconds + kTail) * 44100.0);
        ASSERT_TRUE(testenv::waitUntil([&] { return feeder->framesFed() >= frames; }, 30s));
    }

    /// Where the receiver's output joins the signal.
    std::optional<SignalJoin> joinOf(const peers::ShairportReceiver &receiver) const
    {
        const QByteArray bytes = receiver.audio();
        std::vector<int16_t> played(size_t(bytes.size()) / 2);
        std::memcpy(played.data(), bytes.constData(), played.size() * 2);
        return joinPlayedToSignal(played, signal);
    }

    /// The receiver played the whole signal, bit for bit, without a gap.
    void expectSignalPlayed(const peers::ShairportReceiver &receiver)
    {
        const size_t frames = signal.size() / 2;
        testenv::waitUntil([&] {
            const auto join = joinOf(receiver);
            return join && join->matchedFrames >= frames;
        }, 5s);
        const auto join = joinOf(receiver);
        ASSERT_TRUE(join) << "what the receiver played is not the signal (" << receiver.audio().size() << " bytes)";
        EXPECT_EQ(join->signalFrame, 0u) << "it started part-way into the signal";
        EXPECT_EQ(join->matchedFrames, frames) << "first difference at frame " << join->matchedFrames;
        EXPECT_GE(double(join->matchedFrames) / 44100.0, 5.0);
    }

    /// For a receiver whose drop simulation may also eat its first sync or timing packets, and
    /// which then starts late: from where it began, it played the rest of the signal whole.
    void expectRestOfSignalPlayed(const peers::ShairportReceiver &receiver)
    {
        const size_t frames = signal.size() / 2;
        testenv::waitUntil([&] {
            const auto join = joinOf(receiver);
            return join && join->signalFrame + join->matchedFrames >= frames;
        }, 5s);
        const auto join = joinOf(receiver);
        ASSERT_TRUE(join) << "what the receiver played is not the signal (" << receiver.audio().size() << " bytes)";
        EXPECT_EQ(join->matchedFrames, frames - join->signalFrame)
            << "first difference at frame " << join->signalFrame + join->matchedFrames << " of the signal";
        EXPECT_LE(join->signalFrame, frames * 6 / 10) << "it played less than 40 % of the signal";
    }

};

} // namespace

TEST_F(RemoteSpeakerPeerTest, PlaysBitExactWithMetadataArtworkAndVolume)
{
    peers::ShairportReceiver receiver(receiverOptions(QStringLiteral("ZZ Peer Kitchen"), 7610));
    ASSERT_NO_FATAL_FAILURE(startReceiver(receiver));
    startFeeder();
    auto provider = std::make_shared<TestMetadataProvider>();
    provider->title = QStringLiteral("Caf\u00e9 Song");
    provider->artist = QStringLiteral("The Artist");
    provider->album = QStringLiteral("An Album");
    provider->albumArt = pngOf(imageWithProfile(800, 600));
    const auto speaker = speakerFor(receiver, provider);
    ASSERT_TRUE(speaker);
    SpeakerRecorder recorder(speaker.get());

    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
    EXPECT_EQ(recorder.transitions, kConnectThenDisconnect.mid(0, 2));

    // The volume table as the receiver hears it, and a DACP device volume passed back to it.
    speaker->setVolume(0.5f);
    speaker->setMuted(true);
    speaker->setMuted(false);
    ASSERT_TRUE(speaker->setDMCPDeviceVolume(QStringLiteral("-20")));
    speaker->setVolume(1.0f);
    // A receiver whose play starts before our first volume arrives (a slow machine) reports
    // its own starting volume first: what we sent begins with the connect's volume, -7.50.
    const auto sent = [&] {
        const QList<QByteArray> all = volumesOf(receiver);
        return all.mid(std::max<qsizetype>(0, all.indexOf("-7.50")));
    };
    ASSERT_TRUE(testenv::waitUntil([&] { return sent().size() >= 6; }, 5s)) << volumesOf(receiver).join(' ').toStdString();
    EXPECT_EQ(sent().mid(0, 6),
              (QList<QByteArray>{"-7.50", "-15.00", "-144.00", "-15.00", "-20.00", "0.00"}));

    // The receiver's volume read back: taken, unless the volume changed here meanwhile.
    ASSERT_TRUE(speaker->setHomePodVolume(QStringLiteral("40")));
    speaker->remoteGetVolume();
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->volume() == 1.0f; }, 5s));
    speaker->remoteGetVolume();
    ASSERT_TRUE(speaker->setHomePodVolume(QStringLiteral("30")));
    testenv::waitUntil([] { return false; }, 1s);
    EXPECT_FLOAT_EQ(speaker->volume(), 0.3f);

    waitForSignalAndTail();
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));
    EXPECT_EQ(recorder.transitions, kConnectThenDisconnect);
    EXPECT_TRUE(recorder.errors.isEmpty());

    expectSignalPlayed(receiver);

    EXPECT_EQ(itemsOf(receiver, "core", "minm").value(0), QStringLiteral("Caf\u00e9 Song").toUtf8());
    EXPECT_EQ(itemsOf(receiver, "core", "asar").value(0), "The Artist");
    EXPECT_EQ(itemsOf(receiver, "core", "asal").value(0), "An Album");
    const QList<QByteArray> pictures = itemsOf(receiver, "ssnc", "PICT");
    ASSERT_FALSE(pictures.isEmpty());
    EXPECT_EQ(QImage::fromData(pictures.first(), "PNG").size(), QSize(512, 512));
    EXPECT_FALSE(pngChunkTypes(pictures.first()).contains("iCCP"));
}

TEST_F(RemoteSpeakerPeerTest, ResendsKeepTheOutputWholeWhenTheReceiverDropsPackets)
{
    peers::ShairportReceiver receiver(receiverOptions(QStringLiteral("ZZ Peer Lossy"), 7630, 0.02));
    std::shared_ptr<CWRemoteSpeaker> speaker;
    ASSERT_NO_FATAL_FAILURE(startAndConnect(receiver, speaker));
    waitForSignalAndTail();
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle));
    expectRestOfSignalPlayed(receiver);

    // The receiver really asked: its requests reached this speaker through its control address.
    const auto collector = CWStatisticsManager::sharedManager().collectorForSpeaker(static_cast<const CWSpeaker *>(speaker.get()));
    ASSERT_TRUE(collector);
    const auto audio = std::dynamic_pointer_cast<CWRecoveryPacketsStatisticsStorage>(collector->storageForKey(kCWStatisticsAudioKey));
    ASSERT_TRUE(audio);
    EXPECT_GT(audio->receivedCount(), 10u);
    EXPECT_GT(audio->sentCount(), 1000u);
}

TEST_F(RemoteSpeakerPeerTest, TwoReceiversSwitchedOnTogetherStartHalfASecondApartAndPlayTheSamePackets)
{
    peers::ShairportReceiver first(receiverOptions(QStringLiteral("ZZ Peer Left"), 7650));
    peers::ShairportReceiver second(receiverOptions(QStringLiteral("ZZ Peer Right"), 7670));
    ASSERT_NO_FATAL_FAILURE(startReceiver(first));
    ASSERT_NO_FATAL_FAILURE(startReceiver(second));
    startFeeder();
    const auto left = speakerFor(first);
    const auto right = speakerFor(second);
    ASSERT_TRUE(left && right);

    QElapsedTimer clock;
    qint64 leftConnected = -1;
    qint64 rightConnected = -1;
    NotificationObserver observer;
    for (const auto &entry : {std::pair{left.get(), &leftConnected}, std::pair{right.get(), &rightConnected}}) {
        // A plain variable: clang does not capture a structured binding in a lambda.
        qint64 *const when = entry.second;
        observer.observe(CWSpeakerDidChangeStateNotification, static_cast<const CWSpeaker *>(entry.first),
                         [&clock, when](const Notification &notification) {
                             if (notification.userInfo.value(CWSpeakerNewStateKey).toUInt() == kConnected)
                                 *when = clock.elapsed();
                         });
    }
    clock.start();
    left->connect();
    right->connect();
    ASSERT_TRUE(waitForState(*left, kConnected)) << first.log().toStdString();
    ASSERT_TRUE(waitForState(*right, kConnected)) << second.log().toStdString();
    EXPECT_GE(std::abs(rightConnected - leftConnected), 350) << leftConnected << " " << rightConnected;

    waitForSignalAndTail();
    left->disconnect();
    right->disconnect();
    ASSERT_TRUE(waitForState(*left, kIdle));
    ASSERT_TRUE(waitForState(*right, kIdle));
    expectSignalPlayed(first);
    expectSignalPlayed(second);
}

TEST_F(RemoteSpeakerPeerTest, PasswordsComeFromTheStoreOrTheUserAndAreKeptOnlyWhenAsked)
{
    peers::ShairportReceiver receiver(receiverOptions(QStringLiteral("ZZ Peer Locked"), 7690, 0.0, QStringLiteral("sesame")));
    ASSERT_NO_FATAL_FAILURE(startReceiver(receiver));
    startFeeder();
    auto prompts = std::make_shared<SVScriptedPasswordPromptProvider>();
    SVPasswordPromptService::sharedService().setProvider(prompts);

    const auto connectAndLeave = [&](const std::shared_ptr<CWRemoteSpeaker> &speaker, bool noninteractive) {
        speaker->connectWithAutoStart(false, noninteractive);
        EXPECT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
        speaker->disconnect();
        EXPECT_TRUE(waitForState(*speaker, kIdle));
    };

    // From the store, without asking anyone.
    auto speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->authorizationType(), 1);
    ASSERT_TRUE(CWRemoteSpeakerKeychain::setPassword(QStringLiteral("sesame"), *speaker));
    connectAndLeave(speaker, true);
    EXPECT_TRUE(prompts->shownRequests().isEmpty());

    // Asked, not remembered.
    ASSERT_TRUE(CWRemoteSpeakerKeychain::removePasswordForSpeaker(*speaker));
    speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    prompts->appendStep({QStringLiteral("sesame"), false, 50});
    connectAndLeave(speaker, false);
    ASSERT_EQ(prompts->shownRequests().size(), 1);
    EXPECT_EQ(prompts->shownRequests()[0].kind, SVPasswordPromptKind::Password);
    EXPECT_EQ(prompts->shownRequests()[0].speakerName, QStringLiteral("ZZ Peer Locked"));
    EXPECT_FALSE(CWRemoteSpeakerKeychain::passwordForSpeaker(*speaker).has_value());

    // Asked and remembered.
    speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    prompts->appendStep({QStringLiteral("sesame"), true, 50});
    connectAndLeave(speaker, false);
    EXPECT_EQ(prompts->shownRequests().size(), 2);
    EXPECT_EQ(CWRemoteSpeakerKeychain::passwordForSpeaker(*speaker), QStringLiteral("sesame"));

    // Cancelled: nothing happens, nothing is reported.
    ASSERT_TRUE(CWRemoteSpeakerKeychain::removePasswordForSpeaker(*speaker));
    speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    SpeakerRecorder cancelled(speaker.get());
    prompts->appendStep({std::nullopt, false, 50});
    speaker->connect();
    ASSERT_TRUE(testenv::waitUntil([&] { return prompts->shownRequests().size() == 3 && prompts->openPromptCount() == 0; }));
    testenv::waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(speaker->state(), kIdle);
    EXPECT_TRUE(cancelled.transitions.isEmpty());
    EXPECT_TRUE(cancelled.errors.isEmpty());

    // The scripting command brings its own password: no prompt, nothing stored.
    speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    speaker->handleScriptConnectToSpeakers({{QStringLiteral("password"), QStringLiteral("sesame")}});
    EXPECT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
    speaker->disconnect();
    EXPECT_TRUE(waitForState(*speaker, kIdle));
    EXPECT_EQ(prompts->shownRequests().size(), 3);
    EXPECT_FALSE(CWRemoteSpeakerKeychain::passwordForSpeaker(*speaker).has_value());

    // A wrong stored password ends in -1401, and the store forgets it.
    ASSERT_TRUE(CWRemoteSpeakerKeychain::setPassword(QStringLiteral("open up"), *speaker));
    speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    SpeakerRecorder wrong(speaker.get());
    speaker->connectWithAutoStart(false, true);
    ASSERT_TRUE(testenv::waitUntil([&] { return wrong.transitions.size() == 3; }, 20s));
    EXPECT_EQ(wrong.transitions.last().second, kIdle);
    ASSERT_EQ(wrong.errors.size(), 1);
    EXPECT_EQ(wrong.errors[0].domain(), CWZizaridErrorDomain);
    EXPECT_EQ(wrong.errors[0].code(), -1401);
    EXPECT_FALSE(CWRemoteSpeakerKeychain::passwordForSpeaker(*speaker).has_value());
    EXPECT_EQ(prompts->shownRequests().size(), 3);
}

TEST_F(RemoteSpeakerPeerTest, AReceiverThatStopsAnsweringIsReportedAndLetGoOfPromptly)
{
    peers::ShairportReceiver receiver(receiverOptions(QStringLiteral("ZZ Peer Frozen"), 7710));
    ASSERT_NO_FATAL_FAILURE(startReceiver(receiver));
    startFeeder();

    // Frozen while playing: the next request gets no answer within its time-out (cut short here,
    // to end before the receiver is missed for its timing requests),
    // and the user learns why the speaker went off.
    auto speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    speaker->_setRTSPTimeouts(shortReplyTimeouts(2.0));
    SpeakerRecorder recorder(speaker.get());
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] { return !receiver.audio().isEmpty(); }, 10s));
    receiver.setSuspended(true);
    QElapsedTimer clock;
    clock.start();
    speaker->setVolume(0.4f);
    ASSERT_TRUE(waitForState(*speaker, kIdle, 30s));
    std::cout << "frozen receiver, silence to idle with the error: " << secondsSince(clock) << " s\n";
    ASSERT_EQ(recorder.errors.size(), 1);
    EXPECT_EQ(recorder.errors[0].code(), -1600) << "a session that was playing lost its receiver";
    ASSERT_TRUE(recorder.errors[0].underlyingError());
    EXPECT_EQ(recorder.errors[0].underlyingError()->code(), -1300);
    EXPECT_EQ(recorder.desertions, 1);
    EXPECT_EQ(recorder.transitions, kConnectThenDisconnect);
    receiver.setSuspended(false);

    // Frozen while playing with the real time-outs and nothing asked of it: its timing requests
    // stop, and the speaker leaves the playing state within ten seconds, telling the user.
    speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    SpeakerRecorder silent(speaker.get());
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected, 30s)) << receiver.log().toStdString();
    // Long enough for the receiver to have asked for the time more than once.
    testenv::waitUntil([] { return false; }, 4s);
    receiver.setSuspended(true);
    clock.restart();
    ASSERT_TRUE(waitForState(*speaker, kIdle, 30s));
    const double silentFor = secondsSince(clock);
    std::cout << "frozen receiver, nothing asked of it, silence to idle: " << silentFor << " s\n";
    EXPECT_LT(silentFor, 10.0);
    ASSERT_EQ(silent.errors.size(), 1);
    EXPECT_EQ(silent.errors[0].code(), -1600);
    ASSERT_TRUE(silent.errors[0].underlyingError());
    // Whichever tells first: its timing requests stopping, or the session's poll going unanswered
    // (every 4 s; first on a loaded machine).
    const Error reason = *silent.errors[0].underlyingError();
    EXPECT_TRUE(reason.localizedDescription().contains(QStringLiteral("stopped taking audio")) || reason.code() == -1300)
        << reason.debugDescription().toStdString();
    EXPECT_EQ(silent.desertions, 1);
    EXPECT_EQ(silent.transitions, kConnectThenDisconnect);
    receiver.setSuspended(false);

    // Frozen, then switched off with the real time-outs: the switch-off does not wait them out.
    speaker = speakerFor(receiver);
    ASSERT_TRUE(speaker);
    SpeakerRecorder switchedOff(speaker.get());
    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected, 30s)) << receiver.log().toStdString();
    receiver.setSuspended(true);
    speaker->setVolume(0.6f);
    clock.restart();
    speaker->disconnect();
    ASSERT_TRUE(waitForState(*speaker, kIdle, 20s));
    std::cout << "frozen receiver, switch-off to idle: " << secondsSince(clock) << " s\n";
    EXPECT_EQ(switchedOff.transitions, kConnectThenDisconnect);
    EXPECT_TRUE(switchedOff.errors.isEmpty());
    receiver.setSuspended(false);
}

// A receiver that comes back (killed, then started again) plays at the slider's volume each time:
// a fresh shairport-sync starts its play at -18 dB of its own, and now and then takes that over
// the volume it was sent first. What it plays at in the end is the last volume it reports.
TEST_F(RemoteSpeakerPeerTest, AReceiverThatComesBackPlaysAtTheSlidersVolume)
{
    startFeeder();
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        peers::ShairportReceiver receiver(receiverOptions(QStringLiteral("ZZ Peer Returning"), 7730));
        ASSERT_NO_FATAL_FAILURE(startReceiver(receiver));
        auto speaker = speakerFor(receiver);
        ASSERT_TRUE(speaker);
        speaker->setVolume(0.75f);
        speaker->connect();
        ASSERT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
        ASSERT_TRUE(testenv::waitUntil([&] { return !receiver.audio().isEmpty(); }, 10s));
        // Past the moment the session's volume goes again.
        testenv::waitUntil([] { return false; }, std::chrono::milliseconds(int(CWRemoteSpeaker::kVolumeConfirmDelay * 1000) + 1000));
        const QList<double> heard = receiver.volumes();
        QStringList shown;
        for (double volume : heard)
            shown << QString::number(volume);
        std::cout << "return " << round << ": pvol " << shown.join(' ').toStdString() << "\n";
        ASSERT_FALSE(heard.isEmpty());
        EXPECT_EQ(heard.last(), -7.5) << "it plays at " << heard.last() << " dB; it heard " << shown.join(' ').toStdString();
        EXPECT_FLOAT_EQ(speaker->volume(), 0.75f);
        // Gone while it plays, as with a power cut; the next round is its return.
        receiver.kill();
        speaker->disconnect();
        ASSERT_TRUE(waitForState(*speaker, kIdle, 20s));
    }
}
