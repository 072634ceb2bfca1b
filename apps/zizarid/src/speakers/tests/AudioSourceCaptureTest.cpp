// The audio source on the test environment's sound server: what each kind of target captures,
// judged by tone detection on what the source hands the speaker audio processor, a switch of
// targets while running, and the capture's discarded frames in the statistics.

#include "AudioSourceTestSupport.h"

#include "deriviru/LMKSpecialApps.h"
#include "dovovuzorazkit2/LMKAudioDeviceCenter.h"
#include "shell/CWStatisticsManager.h"
#include "speakers/CWAudioTarget.h"
#include "support/PulseTestSupport.h"
#include "support/ToneAnalysis.h"
#include "TestEnv.h"
#include "virirez/FNApplicationReference.h"

using namespace pulsetest;
using namespace sourcetest;

namespace {

class AudioSourceCaptureTest : public PulseTest
{
protected:
    void SetUp() override
    {
        PulseTest::SetUp();
        // Where the players play: the server's default, as the computer's speakers would be.
        speakers = privateSink(QStringLiteral("zz_source_speakers"));
        ASSERT_TRUE(pactl({QStringLiteral("set-default-sink"), speakers}));
    }
    void TearDown() override
    {
        source.reset();
        PulseTest::TearDown();
    }

    void start(std::shared_ptr<CWAudioTarget> target)
    {
        source = env.makeSource();
        source->graph().setVirtualClock(nullptr);
        source->setTarget(std::move(target));
        ASSERT_TRUE(source->startWithForegroundLaunch(false));
    }

    double rate() const { return source->graph().sampleRate(); }

    /// Waits until `frequency` shows from frame `from` on, with 20000 frames after its onset;
    /// answers the onset (counted from `from`) or -1. A new capture stream starts delivering only
    /// after the server's first block: wait for the tone, not for a time.
    int64_t waitForTone(double frequency, size_t from = 0)
    {
        int64_t onset = -1;
        testenv::waitUntil([&] {
            const auto all = env.consumer->samples();
            if (all.size() / 2 <= from)
                return false;
            const std::vector<float> part(all.begin() + 2 * from, all.end());
            onset = tones::toneOnset(part, 2, 0, frequency, rate(), -20);
            return onset >= 0 && size_t(onset) + 20000 < part.size() / 2;
        }, std::chrono::seconds(10));
        return onset;
    }

    double level(size_t from, double frequency)
    {
        return tones::channelLevelDb(env.consumer->samples(), 2, 0, from, 16384, frequency, rate());
    }

    /// A virtual input device fed by a sink of the test's own, on which `frequency` plays.
    std::shared_ptr<LMKAudioDevice> virtualInput(const char *base, double frequency)
    {
        const QString feed = privateSink(QStringLiteral("%1_feed").arg(QLatin1String(base)));
        const QString mic = QStringLiteral("%1_mic_%2").arg(QLatin1String(base)).arg(getpid());
        load(QStringLiteral("module-remap-source"),
             {QStringLiteral("master=%1.monitor").arg(feed), QStringLiteral("source_name=%1").arg(mic)});
        // It names itself: the test's applications run the same player program.
        players.push_back(std::make_unique<Player>(
            feed, frequency, 60,
            QStringList{QStringLiteral("--latency-msec=500"), QStringLiteral("--property=application.id=zz-source-feed")}));
        std::shared_ptr<LMKAudioDevice> device;
        testenv::waitUntil([&] { return (device = LMKAudioDeviceCenter::sharedCenter().deviceWithUID(mic, true)) != nullptr; });
        return device;
    }

    /// An application of the test's own: a desktop entry whose streams carry its id. It plays on
    /// the default output, as applications do.
    std::shared_ptr<CWAudioTarget> toneApplication(const QString &id)
    {
        const QString path = writeDesktopEntry(id, id, QStringLiteral("/usr/bin/paplay"));
        return CWAudioTarget::applicationReferenceTarget(FNApplicationReference::applicationReferenceWithPath(path));
    }
    std::unique_ptr<Player> playAs(const QString &id, double frequency)
    {
        return std::make_unique<Player>(QString(), frequency, 60,
                                        QStringList{QStringLiteral("--property=application.id=%1").arg(id)});
    }

    /// Every cycle was handed on, one after the other: no buffer went missing.
    void expectContinuousBuffers()
    {
        const auto times = env.consumer->times();
        const auto sizes = env.consumer->sizes();
        for (size_t i = 1; i < times.size(); ++i)
            ASSERT_EQ(times[i], times[i - 1] + sizes[i - 1]) << "buffer " << i << " of " << times.size();
    }

    SourceEnvironment env;
    QString speakers;
    std::vector<std::unique_ptr<Player>> players;
    std::unique_ptr<CWAudioSource> source;
};

TEST_F(AudioSourceCaptureTest, TheSystemTargetCapturesWhatAClientPlays)
{
    Player client(QString(), 1000);
    start(CWAudioTarget::systemAudioTarget());
    const int64_t onset = waitForTone(1000);
    ASSERT_GE(onset, 0) << "the client's tone did not reach the processor";
    EXPECT_GT(level(onset + 1024, 1000), -20.0);
}

TEST_F(AudioSourceCaptureTest, TheApplicationTargetCapturesItsApplicationOnly)
{
    const auto target = toneApplication(QStringLiteral("zz-source-tone-a"));
    auto other = playAs(QStringLiteral("zz-source-tone-b"), 3000);
    auto played = playAs(QStringLiteral("zz-source-tone-a"), 1000);
    start(target);
    const int64_t onset = waitForTone(1000);
    ASSERT_GE(onset, 0) << "the application's tone did not reach the processor";
    EXPECT_GT(level(onset + 1024, 1000), -20.0);
    EXPECT_LT(level(onset + 1024, 3000), -60.0) << "another application's tone was captured";
}

TEST_F(AudioSourceCaptureTest, TheSpeechTargetCapturesWhatTheSpeechServicesSay)
{
    const QVariantMap stored{{"class", "CWApplicationReferenceTarget"},
                             {"applicationReference", QVariantMap{{"bundleID", "com.rizudoza.special.speech"}}}};
    auto target = CWAudioTarget::targetWithPlistRepresentation(stored);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->humanReadableDescription(), LMKSpecialAppAllSpeechServices);
    Player music(QString(), 3000, 60, {QStringLiteral("--property=media.role=music"),
                                       QStringLiteral("--property=application.id=zz-source-music")});
    Player reader(QString(), 1000, 60, {QStringLiteral("--property=media.role=a11y"),
                                        QStringLiteral("--property=application.id=zz-source-reader")});
    start(target);
    const int64_t onset = waitForTone(1000);
    ASSERT_GE(onset, 0) << "the spoken tone did not reach the processor";
    EXPECT_LT(level(onset + 1024, 3000), -60.0) << "music was captured as speech";
}

TEST_F(AudioSourceCaptureTest, TheInputDeviceTargetCapturesAVirtualSource)
{
    auto device = virtualInput("zz_source_in", 2000);
    ASSERT_TRUE(device);
    start(CWAudioTarget::audioDeviceTarget(device));
    const int64_t onset = waitForTone(2000);
    ASSERT_GE(onset, 0) << "the device's tone did not reach the processor";
    EXPECT_GT(level(onset + 1024, 2000), -20.0);
}

TEST_F(AudioSourceCaptureTest, SwitchingTargetsWhileRunningKeepsTheBuffersComing)
{
    auto device = virtualInput("zz_source_switch", 2000);
    ASSERT_TRUE(device);
    const auto application = toneApplication(QStringLiteral("zz-source-tone-c"));
    auto played = playAs(QStringLiteral("zz-source-tone-c"), 1000);
    start(CWAudioTarget::systemAudioTarget());
    Counter status(CWAudioSourceChangedStatusNotification, source.get());
    ASSERT_GE(waitForTone(1000), 0) << "the system output was not captured";

    size_t switchedAt = env.consumer->frames();
    source->setTarget(CWAudioTarget::audioDeviceTarget(device));
    ASSERT_GE(waitForTone(2000, switchedAt), 0) << "the device was not captured after the switch";
    EXPECT_TRUE(source->graph().isRunning());

    switchedAt = env.consumer->frames();
    source->setTarget(application);
    const int64_t onset = waitForTone(1000, switchedAt);
    ASSERT_GE(onset, 0) << "the application was not captured after the switch";
    EXPECT_LT(level(switchedAt + onset + 1024, 2000), -60.0) << "the old node still feeds the processor";

    EXPECT_TRUE(source->graph().isRunning());
    EXPECT_TRUE(source->isStarted());
    EXPECT_EQ(status.count, 0) << "a switch stopped or started the source";
    expectContinuousBuffers();
}

TEST_F(AudioSourceCaptureTest, FramesTheCaptureThrowsAwayReachTheStatistics)
{
    auto device = virtualInput("zz_source_stall", 2000);
    ASSERT_TRUE(device);
    start(CWAudioTarget::audioDeviceTarget(device));
    ASSERT_GE(waitForTone(2000), 0);
    const uint64_t before = CWStatisticsManager::sharedManager().captureDiscardedFrames();
    // The render thread held up longer than the capture keeps: the oldest audio goes.
    env.consumer->stallNextMs = 2500;
    ASSERT_TRUE(testenv::waitUntil([&] { return source->discardedFrames() > 0; }, std::chrono::seconds(15)));
    // Posted while the source runs, not only when it stops.
    EXPECT_TRUE(testenv::waitUntil([&] {
        return CWStatisticsManager::sharedManager().captureDiscardedFrames() >= before + source->discardedFrames();
    }, std::chrono::seconds(10)));
    EXPECT_TRUE(source->isStarted());
    EXPECT_GT(source->discardedFrames(), uint64_t(rate() * 0.5));
}

} // namespace
