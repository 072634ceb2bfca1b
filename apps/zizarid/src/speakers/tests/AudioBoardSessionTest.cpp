// The audio board as the application runs it, in the test environment: a client playing into the
// system output reaches shairport-sync bit for bit once its speaker is switched on through the
// cabinet (one receiver, then two in a group); Bluetooth devices, volumes and hiding across a
// second process; sleep and wake on dbusmock's logind; the flush command on the session bus.

#include "RecordingSpeaker.h"

#include "engine/tests/EngineTestSupport.h"
#include "peers/LogindMock.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWAppController.h"
#include "shell/CWPreferences.h"
#include "speakers/CWAudioBoard.h"
#include "speakers/CWAudioTarget.h"
#include "speakers/CWSpeakerCabinet.h"
#include "speakers/SVDeviceSpeaker.h"
#include "speakers/SVGroupSpeaker.h"
#include "support/PulseTestSupport.h"
#include "TestEnv.h"
#include "virirez/FNApplicationReference.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 44100;

/// A signal no receiver could make up: noise from a fixed seed, different on each channel, at
/// half scale so that nothing clips.
std::vector<int16_t> noiseSignal(double seconds)
{
    std::vector<int16_t> samples(size_t(seconds * kRate) * 2);
    uint32_t state = 0x12345678u;
    for (auto &sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = int16_t(int32_t(state >> 16) - 32768) / 2;
    }
    return samples;
}

/// A 16-bit stereo WAV file of silence, the signal, and silence.
QString writeWave(const QString &path, const std::vector<int16_t> &signal, double leadIn, double tail)
{
    std::vector<int16_t> all(size_t(leadIn * kRate) * 2, 0);
    all.insert(all.end(), signal.begin(), signal.end());
    all.resize(all.size() + size_t(tail * kRate) * 2, 0);
    const uint32_t dataBytes = uint32_t(all.size() * 2);
    QByteArray header;
    auto put32 = [&](uint32_t v) { header.append(reinterpret_cast<const char *>(&v), 4); };
    auto put16 = [&](uint16_t v) { header.append(reinterpret_cast<const char *>(&v), 2); };
    header.append("RIFF");
    put32(36 + dataBytes);
    header.append("WAVEfmt ");
    put32(16);
    put16(1);
    put16(2);
    put32(kRate);
    put32(kRate * 4);
    put16(4);
    put16(16);
    header.append("data");
    put32(dataBytes);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(header);
    file.write(reinterpret_cast<const char *>(all.data()), qint64(dataBytes));
    return path;
}

std::vector<int16_t> samplesOf(const QByteArray &bytes)
{
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    if (!samples.empty()) // an empty recording has no data pointer to copy from
        std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

class AudioBoardSessionTest : public pulsetest::PulseTest
{
protected:
    void SetUp() override
    {
        pulsetest::PulseTest::SetUp();
        if (HasFatalFailure())
            return;
        testenv::require("ZZ_TESTENV_RUN");
        // The computer's speakers: the server's default, where clients play.
        speakers = privateSink(QStringLiteral("zz_board_speakers"));
        ASSERT_TRUE(pulsetest::pactl({QStringLiteral("set-default-sink"), speakers}));
    }

    void TearDown() override
    {
        if (board) {
            board->willTerminate();
            for (const auto &speaker : board->speakerCabinet()->allSpeakers())
                speaker->disconnect();
            testenv::waitUntil([&] { return !board->speakerCabinet()->isTransmittingToSpeakers(); }, 20s);
        }
        board.reset();
        pulsetest::PulseTest::TearDown();
    }

    void makeBoard(bool watchSleep = false)
    {
        CWAudioBoard::Environment environment;
        environment.source.preferences = &prefs;
        environment.preferences = &prefs;
        environment.watchSleep = watchSleep;
        board = std::make_unique<CWAudioBoard>(QVariant(), environment);
        board->audioSource().setTarget(CWAudioTarget::systemAudioTarget());
        ASSERT_TRUE(testenv::waitUntil([&] { return cabinet().localSpeaker() != nullptr; }, 10s));
    }

    CWSpeakerCabinet &cabinet() { return *board->speakerCabinet(); }

    std::shared_ptr<CWSpeaker> speakerWithIdentifier(const QString &identifier)
    {
        for (const auto &speaker : cabinet().allSpeakers()) {
            if (speaker->longIdentifier() == identifier)
                return speaker;
        }
        return nullptr;
    }

    /// The receiver's speaker, once discovery has added it.
    std::shared_ptr<CWSpeaker> waitForSpeaker(const QString &identifier, std::chrono::milliseconds within = 20s)
    {
        std::shared_ptr<CWSpeaker> found;
        testenv::waitUntil([&] { return (found = speakerWithIdentifier(identifier)) != nullptr; }, within);
        return found;
    }

    static std::unique_ptr<peers::ShairportReceiver> receiver(const QString &name, int port)
    {
        peers::ShairportOptions options;
        options.name = name;
        options.port = port;
        options.udpPortBase = port + 100;
        return std::make_unique<peers::ShairportReceiver>(options);
    }

    /// Plays the signal on the system output with paplay and waits until it has been played.
    void playSignal(const std::vector<int16_t> &signal)
    {
        const QString path = writeWave(dir.filePath("signal.wav"), signal, 1.5, 3.0);
        QProcess player;
        player.start(QStringLiteral("paplay"), {path});
        ASSERT_TRUE(player.waitForStarted(5000));
        ASSERT_TRUE(testenv::waitUntil([&] { return player.state() == QProcess::NotRunning; }, 30s));
        EXPECT_EQ(player.exitCode(), 0);
    }

    /// Waits until the receiver has played the whole signal (its output is read five times a
    /// second), at most the timeout; whether it played it bit for bit is the caller's check.
    static void waitUntilPlayedWhole(const peers::ShairportReceiver &receiver, const std::vector<int16_t> &signal,
                                     std::chrono::milliseconds timeout)
    {
        QDeadlineTimer deadline(timeout);
        for (;;) {
            const auto join = enginetest::joinPlayedToSignal(samplesOf(receiver.audio()), signal);
            if ((join && join->matchedFrames == signal.size() / 2) || deadline.hasExpired())
                return;
            testenv::waitUntil([] { return false; }, 200ms);
        }
    }

    static void expectBitExact(const peers::ShairportReceiver &receiver, const std::vector<int16_t> &signal)
    {
        const auto played = samplesOf(receiver.audio());
        const auto join = enginetest::joinPlayedToSignal(played, signal);
        ASSERT_TRUE(join) << receiver.options().name.toStdString() << " did not play the signal";
        EXPECT_EQ(join->signalFrame, 0u) << receiver.options().name.toStdString();
        EXPECT_EQ(join->matchedFrames, signal.size() / 2)
            << receiver.options().name.toStdString() << ": first difference at frame " << join->matchedFrames;
    }

    QTemporaryDir dir;
    QString suite = QStringLiteral("zz.board.session.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
    CWAppController controller{[] { return QStringLiteral("ZZ Board Host"); }};
    QString speakers;
    std::unique_ptr<CWAudioBoard> board;
};

} // namespace

// The main road: a client plays, a receiver is switched on through the cabinet, the source starts,
// the receiver plays the client's audio unchanged; switched off, the source stops. Then the same
// with two receivers switched on together as one group.
TEST_F(AudioBoardSessionTest, WhatAClientPlaysReachesTheReceiversBitExact)
{
    makeBoard();
    const auto signal = noiseSignal(3.0);

    {
        auto one = receiver(QStringLiteral("ZZ Board One"), 7710);
        QString error;
        ASSERT_TRUE(one->start(&error)) << error.toStdString();
        const auto speaker = waitForSpeaker(one->serviceName());
        ASSERT_TRUE(speaker) << "shairport-sync was not found";
        EXPECT_FALSE(board->audioSource().isStarted());
        speaker->toggleTransmit();
        ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateConnected; }, 20s))
            << one->log().toStdString();
        EXPECT_TRUE(board->audioSource().isStarted());

        ASSERT_NO_FATAL_FAILURE(playSignal(signal));
        waitUntilPlayedWhole(*one, signal, 10s); // the receiver's latency, if the silence after did not cover it
        speaker->toggleTransmit();
        ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateIdle; }, 20s));
        EXPECT_FALSE(board->audioSource().isStarted()) << "the last speaker off stops the source";
        expectBitExact(*one, signal);
    }

    auto left = receiver(QStringLiteral("ZZ Board Left"), 7720);
    auto right = receiver(QStringLiteral("ZZ Board Right"), 7730);
    QString error;
    ASSERT_TRUE(left->start(&error)) << error.toStdString();
    ASSERT_TRUE(right->start(&error)) << error.toStdString();
    const auto leftSpeaker = waitForSpeaker(left->serviceName());
    const auto rightSpeaker = waitForSpeaker(right->serviceName());
    ASSERT_TRUE(leftSpeaker && rightSpeaker);
    auto group = std::make_shared<SVGroupSpeaker>(QStringLiteral("Both"));
    group->addSpeaker(leftSpeaker->longIdentifier(), leftSpeaker->name());
    group->addSpeaker(rightSpeaker->longIdentifier(), rightSpeaker->name());
    cabinet().addGroup(group);

    group->toggleTransmit();
    ASSERT_TRUE(testenv::waitUntil([&] {
        return leftSpeaker->state() == CWSpeakerStateConnected && rightSpeaker->state() == CWSpeakerStateConnected;
    }, 20s)) << left->log().toStdString() << right->log().toStdString();
    EXPECT_TRUE(board->audioSource().isStarted());
    ASSERT_NO_FATAL_FAILURE(playSignal(signal));
    waitUntilPlayedWhole(*left, signal, 10s);
    waitUntilPlayedWhole(*right, signal, 10s);
    group->toggleTransmit();
    ASSERT_TRUE(testenv::waitUntil([&] {
        return leftSpeaker->state() == CWSpeakerStateIdle && rightSpeaker->state() == CWSpeakerStateIdle;
    }, 20s));
    EXPECT_TRUE(testenv::waitUntil([&] { return !board->audioSource().isStarted(); }, 5s));
    expectBitExact(*left, signal);
    expectBitExact(*right, signal);
}

// Switching a receiver on while something already plays: the sound is heard after the stream's
// latency, as any later sound is, not seconds after. Counted in the receiver's output frames, from
// its first frame (the silence it puts before the first packet's time) to the first frame of the
// tone, so that how far ahead it writes its output does not count. A capture that starts with
// seconds of silence (the capture sink rendering ahead before it is recorded) shows as a lead-in
// that much longer.
TEST_F(AudioBoardSessionTest, ASoundAlreadyPlayingIsHeardAfterTheLatencyOnceTheReceiverIsSwitchedOn)
{
    makeBoard();
    auto one = receiver(QStringLiteral("ZZ Board Switch"), 7810);
    QString error;
    ASSERT_TRUE(one->start(&error)) << error.toStdString();
    const auto speaker = waitForSpeaker(one->serviceName());
    ASSERT_TRUE(speaker) << "shairport-sync was not found";

    // A player as a desktop has them, with the sound server's default buffer (paplay's is 2 s):
    // the capture takes its stream over with whatever latency it asked for.
    std::vector<int16_t> sine(size_t(30 * kRate) * 2);
    for (size_t i = 0; i < sine.size(); ++i)
        sine[i] = int16_t(std::lround(8000.0 * std::sin(2 * M_PI * 440.0 * double(i / 2) / kRate)));
    QProcess player;
    player.start(QStringLiteral("paplay"), {writeWave(dir.filePath("tone.wav"), sine, 0, 0)});
    ASSERT_TRUE(player.waitForStarted(5000));
    testenv::waitUntil([] { return false; }, 1500ms); // playing for a while
    ASSERT_EQ(player.state(), QProcess::Running);

    speaker->toggleTransmit();
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateConnected; }, 20s))
        << one->log().toStdString();
    // The first frame of the tone in the receiver's output; -1 while none has come.
    auto firstLoudFrame = [&] {
        const auto played = samplesOf(one->audio());
        for (size_t i = 0; i < played.size(); ++i)
            if (std::abs(played[i]) > 1000)
                return int64_t(i / 2);
        return int64_t(-1);
    };
    ASSERT_TRUE(testenv::waitUntil([&] { return firstLoudFrame() >= 0; }, 15s)) << "the tone never reached the receiver";
    const int64_t leadIn = firstLoudFrame();

    // The stream's latency: the 1.75 s the sender plays ahead by, the receiver's own 11025
    // frames (its Audio-Latency answer) and the speaker's offset. A receiver that starts playing
    // at its first packet puts at most that much silence before the first frame sent.
    const double latency = 1.75 + 0.25 + double(speaker->syncOffset());
    EXPECT_LE(double(leadIn) / kRate, latency + 0.5)
        << "the tone came " << double(leadIn) / kRate << " s into the receiver's output, where the stream's latency is "
        << latency << " s";
    EXPECT_GE(double(leadIn) / kRate, 0.5) << "the receiver played the tone without its latency";
    player.kill();
    player.waitForFinished(5000);
}

// A Bluetooth output device is a speaker while it is there, with the offset saved for it.
TEST_F(AudioBoardSessionTest, ABluetoothSinkLoadedAndUnloadedAddsAndRemovesItsSpeaker)
{
    const QString name = QStringLiteral("zz_board_bt_%1").arg(getpid());
    prefs.setSyncOffset(0.3f, name);
    prefs.setVolume(0.45, name);
    makeBoard();
    EXPECT_FALSE(speakerWithIdentifier(name));

    const int module = load(QStringLiteral("module-null-sink"),
                            {QStringLiteral("sink_name=%1").arg(name), QStringLiteral("rate=44100"),
                             QStringLiteral("sink_properties='device.bus=bluetooth device.description=ZZBoardBT'")});
    ASSERT_GE(module, 0);
    const auto speaker = waitForSpeaker(name, 10s);
    ASSERT_TRUE(speaker) << "the Bluetooth sink did not become a speaker";
    EXPECT_EQ(speaker->speakerType(), unsigned(CWSpeakerTypeBluetooth));
    EXPECT_FLOAT_EQ(speaker->syncOffset(), 0.3f);
    EXPECT_FLOAT_EQ(speaker->volume(), 0.45f);

    unload(module);
    EXPECT_TRUE(testenv::waitUntil([&] { return !speakerWithIdentifier(name); }, 10s));
}

// Quit and launch again: a second process on the same preferences finds the volume it was left
// with, and a hidden speaker stays hidden.
TEST_F(AudioBoardSessionTest, VolumesAndHidingSurviveTheNextLaunch)
{
    const QString name = QStringLiteral("zz_board_keep_%1").arg(getpid());
    ASSERT_GE(load(QStringLiteral("module-null-sink"),
                   {QStringLiteral("sink_name=%1").arg(name), QStringLiteral("rate=44100"),
                    QStringLiteral("sink_properties='device.bus=bluetooth device.description=ZZKeep'")}),
              0);
    prefs.setSyncOffset(0.2f, name);
    prefs.write();

    const QString probe = testenv::binaryDir() + QStringLiteral("/bin/audio_board_probe");
    auto launch = [&](const QStringList &commands) {
        const auto result = testenv::run(probe, QStringList{suite} + commands, 60s);
        EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
        return QString::fromUtf8(result.out);
    };
    auto lineOf = [&](const QString &output) {
        for (const QString &line : output.split('\n')) {
            if (line.endsWith(' ' + name))
                return line;
        }
        return QString();
    };

    QString output = launch({"wait", name, "volume", name, "0.35"});
    EXPECT_EQ(lineOf(output), QStringLiteral("speaker 4 0.3500 0.2000 %1").arg(name)) << output.toStdString();
    output = launch({"wait", name});
    EXPECT_EQ(lineOf(output), QStringLiteral("speaker 4 0.3500 0.2000 %1").arg(name)) << output.toStdString();
    output = launch({"wait", name, "hide", name});
    EXPECT_TRUE(lineOf(output).isEmpty()) << output.toStdString();
    output = launch({});
    EXPECT_TRUE(lineOf(output).isEmpty()) << "a hidden speaker came back:\n" << output.toStdString();
    EXPECT_TRUE(output.contains(CWLocalSpeakerLongIdentifier)) << output.toStdString();
}

// Sleep and wake as logind tells them: while audio goes to a receiver idle sleep is held off;
// a forced sleep takes the receiver's speaker down and then lets the computer sleep; after the
// wake discovery brings it back and, as it was set to, it starts again by itself.
TEST_F(AudioBoardSessionTest, SleepTakesTheReceiversDownAndWakeBringsThemBack)
{
    peers::LogindMock logind;
    ASSERT_TRUE(logind.start()) << "dbusmock's logind did not come up";
    makeBoard(true);
    ASSERT_TRUE(board->sleepManager());
    board->sleepManager()->setIdleCheckInterval(100ms);
    ASSERT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay"); }, 5s));

    auto one = receiver(QStringLiteral("ZZ Board Sleeper"), 7740);
    QString error;
    ASSERT_TRUE(one->start(&error)) << error.toStdString();
    auto speaker = waitForSpeaker(one->serviceName());
    ASSERT_TRUE(speaker);
    prefs.setAutoStart(true, speaker->longIdentifier(), speaker->name());
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_FALSE(logind.holds("idle", "block")) << "nothing is sent yet";

    speaker->toggleTransmit();
    ASSERT_TRUE(testenv::waitUntil([&] { return speaker->state() == CWSpeakerStateConnected; }, 20s));
    EXPECT_TRUE(testenv::waitUntil([&] { return logind.holds("idle", "block"); }, 5s))
        << "idle sleep must wait while audio is sent";

    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    EXPECT_TRUE(testenv::waitUntil([&] { return !logind.holds("sleep", "delay"); }, 10s))
        << "the sleep was not let go";
    EXPECT_FALSE(speakerWithIdentifier(one->serviceName())) << "the receiver's speaker stays until the wake";
    EXPECT_EQ(speaker->state(), uint32_t(CWSpeakerStateIdle));
    EXPECT_TRUE(cabinet().localSpeaker() == speakerWithIdentifier(CWLocalSpeakerLongIdentifier));
    EXPECT_TRUE(testenv::waitUntil([&] { return !logind.holds("idle", "block"); }, 5s));

    ASSERT_TRUE(logind.emitPrepareForSleep(false));
    EXPECT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay"); }, 5s));
    std::shared_ptr<CWSpeaker> back;
    ASSERT_TRUE(testenv::waitUntil([&] {
        back = speakerWithIdentifier(one->serviceName());
        return back && back->state() == CWSpeakerStateConnected;
    }, 30s)) << "the auto-start speaker was not connected again after the wake";
    EXPECT_TRUE(board->audioSource().isStarted());
}

// A speaker whose switching off never ends cannot keep the computer awake: logind's delay is let
// go after at most three seconds.
TEST_F(AudioBoardSessionTest, ASpeakerThatNeverFinishesDisconnectingCannotHoldSleepOff)
{
    peers::LogindMock logind;
    ASSERT_TRUE(logind.start()) << "dbusmock's logind did not come up";
    makeBoard(true);
    ASSERT_TRUE(testenv::waitUntil([&] { return logind.holds("sleep", "delay"); }, 5s));
    auto hung = std::make_shared<RecordingSpeaker>("zz.hung", "Hung");
    hung->type = CWSpeakerTypeRemote;
    hung->holdsDisconnect = true;
    cabinet().addSpeaker(hung);
    hung->connect();

    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(logind.emitPrepareForSleep(true));
    ASSERT_TRUE(testenv::waitUntil([&] { return !logind.holds("sleep", "delay"); }, 10s));
    EXPECT_LT(clock.elapsed(), 4800) << "held past the three seconds (logind's own limit is five)";
    EXPECT_EQ(hung->state(), uint32_t(CWSpeakerStateDisconnecting));
    hung->finishDisconnect();
}

// The flush command arrives on the session bus, and is heard only while the video player
// application is the source.
TEST_F(AudioBoardSessionTest, TheFlushCommandIsHeardWhileTheVideoPlayerIsTheSource)
{
    makeBoard();
    auto speaker = std::make_shared<RecordingSpeaker>("zz.flush", "Flush");
    cabinet().addSpeaker(speaker);
    auto sendFlush = [] {
        const QDBusMessage signal = QDBusMessage::createSignal(CWAudioBoardFlushCommandPath, CWAudioBoardFlushCommandInterface,
                                                               CWAudioBoardFlushCommandSignal);
        ASSERT_TRUE(QDBusConnection::sessionBus().send(signal));
    };

    EXPECT_FALSE(board->observesFlushCommand());
    sendFlush();
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(speaker->flushes, 0) << "heard while another source is captured";

    // The video player as the application installed on its own.
    const QString applications = QDir(qEnvironmentVariable("XDG_DATA_HOME")).filePath("applications");
    QDir().mkpath(applications);
    const QString entry = applications + QStringLiteral("/com.rizudoza.ZizaridVideoPlayer.desktop");
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[Desktop Entry]\nType=Application\nName=Video Player\nExec=/bin/true\n");
    file.close();
    board->audioSource().setTarget(
        CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(entry)));
    ASSERT_TRUE(board->observesFlushCommand());
    sendFlush();
    EXPECT_TRUE(testenv::waitUntil([&] { return speaker->flushes == 2; }, 5s)) << speaker->flushes;

    board->audioSource().setTarget(CWAudioTarget::systemAudioTarget());
    EXPECT_FALSE(board->observesFlushCommand());
    sendFlush();
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_EQ(speaker->flushes, 2);
    QFile::remove(entry);
}
