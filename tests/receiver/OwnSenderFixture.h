#pragma once
/// The system's own sender into a receiver of the engine in this process, found through DNS-SD
/// as any receiver is: the receiver with the test key pair, the encrypting feeder, a speaker for
/// the receiver, and a null sink of the test's own for an output on the sound server.

#include "ReceiverRunner.h"
#include "RSATestKeyPair.h"
#include "RemoteSpeakerFixture.h"
#include "TestEnv.h"
#include "support/PulseTestSupport.h"

#include "dezovurodarazar/SVSConnection.h"
#include "engine/CWRemoteSpeaker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace receivere2e {

using namespace std::chrono_literals;
using namespace enginetest;

class OwnSenderFixture : public RemoteSpeakerFixture
{
protected:
    OwnSenderFixture(double leadIn, double signalSeconds, double tail)
        : RemoteSpeakerFixture(leadIn, signalSeconds), tail(tail)
    {
    }
    /// The same with a signal of the test's own.
    OwnSenderFixture(double leadIn, std::vector<int16_t> signalToPlay, double tail)
        : RemoteSpeakerFixture(leadIn, std::move(signalToPlay)), tail(tail)
    {
    }

    void TearDown() override
    {
        RemoteSpeakerFixture::TearDown();
        if (runner)
            runner->stop();
        runner.reset();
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
        mModule = pulsetest::loadNullSink(name);
        EXPECT_GE(mModule, 0);
        return name;
    }

    /// The receiver with the test key, advertised.
    void startReceiver(const QString &name, const SVSAudioOutputOptions &output)
    {
        receiverrunner::ReceiverOptions options;
        options.name = name;
        options.rsaKeyPEM = RSATestKeyPair::shared().privateKeyPEM();
        options.output = output;
        Error error;
        runner = receiverrunner::ReceiverRunner::start(options, &error);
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

    /// The receiver named `name` on a WAV output of `outputSeconds`, the encrypting feeder, and
    /// a speaker for the receiver connected: `*speaker` and the session that streams.
    void startStreaming(const QString &name, double outputSeconds, std::shared_ptr<CWRemoteSpeaker> *speaker,
                        std::shared_ptr<SVSConnection> *session)
    {
        ASSERT_NO_FATAL_FAILURE(startReceiver(name, SVSAudioOutputOptions::waveFile({}, outputSeconds)));
        ASSERT_NO_FATAL_FAILURE(startEncryptingFeeder());
        *speaker = speakerForReceiver();
        ASSERT_TRUE(*speaker);
        (*speaker)->connect();
        ASSERT_TRUE(waitForState(**speaker, kConnected));
        ASSERT_TRUE(testenv::waitUntil([&] { return (*session = runner->streamingSession()) != nullptr; }, 20s));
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
    std::unique_ptr<receiverrunner::ReceiverRunner> runner;

private:
    std::unique_ptr<testenv::SoundServerTurn> mTurn;
    int mModule = -1;
};

} // namespace receivere2e
