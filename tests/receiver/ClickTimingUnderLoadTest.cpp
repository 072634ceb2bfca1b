// The receiver keeps time with shairport-sync under load: the system's own sender plays one click
// train to the receiver and to shairport-sync at once, each on a null sink of its own whose monitor
// is recorded with the sound server's timing snapshots, while busy loops keep every core four times
// over (as during a build). shairport-sync is the reference clock: after the first 2 s every click
// of ours plays within 1 ms of its click, and no click is lost, in each of five sessions in a row.
// The control puts a second shairport-sync in the receiver's place: what the environment itself
// allows. Every run's worst offset and the time its clicks took to settle within 1 ms are printed.

#include "ReceiverRunner.h"
#include "ReceiverTestSupport.h"
#include "RemoteSpeakerFixture.h"
#include "TestEnv.h"
#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "engine/CWRemoteSpeaker.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWPreferences.h"
#include "support/BusyCores.h"
#include "support/ClickTrain.h"
#include "support/PulseTestSupport.h"
#include "support/TimedMonitorRecorder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>

using namespace std::chrono_literals;
using namespace enginetest;
using audiotest::clickFrames;

namespace {

constexpr double kRate = 44100.0;
constexpr int kRuns = 5;
/// Silence before the first click: both speakers join in its first second.
constexpr double kLeadIn = 2.0;
/// Nothing of the first 2 s counts; the train starts after them.
constexpr double kSettleAllowance = 2.0;
constexpr double kLimit = 0.001;
/// shairport-sync's own default: on a loaded machine its sink's latency reports jitter by a
/// millisecond or two, and with a tighter tolerance it chases them, several milliseconds off.
constexpr double kShairportDriftTolerance = 0.002;

/// A click every quarter second or so for about 14 s: 48 clicks, each gap 2 ms longer than the last.
const audiotest::ClickTrainShape kTrain{48, 2205, 11025, 88, 15.0};

/// One session's figures: each click's offset (ours less the reference's, seconds) by the click's
/// time from the stream's start.
struct RunFigures
{
    size_t ourClicks = 0, referenceClicks = 0;
    std::vector<double> at, offsets;
    /// Each side's clicks against when the sender meant them to play (its capture time plus the
    /// speakers' latency): which of the two moved.
    std::vector<double> ourLateness, referenceLateness;
    double worst() const
    {
        double worst = 0;
        for (double offset : offsets)
            worst = std::max(worst, std::fabs(offset));
        return worst;
    }
    /// The time of the first click from which on every click is within the limit (seconds from the
    /// stream's start; the clicks begin after 2 s), or infinity when the last one is not.
    double settledAfter() const
    {
        double settled = at.empty() ? 0 : at[0];
        for (size_t i = 0; i < offsets.size(); ++i)
            if (std::fabs(offsets[i]) > kLimit)
                settled = i + 1 < at.size() ? at[i + 1] : std::numeric_limits<double>::infinity();
        return settled;
    }
    /// Clicks after the first 2 s that are off by more than the limit.
    int lateOrEarly() const
    {
        int count = 0;
        for (size_t i = 0; i < offsets.size(); ++i)
            count += at[i] >= kSettleAllowance && std::fabs(offsets[i]) > kLimit;
        return count;
    }
};

std::string describe(const RunFigures &run)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(3) << "clicks " << run.ourClicks << "/" << run.referenceClicks << ", worst "
        << run.worst() * 1000 << " ms, within 1 ms from the click at " << run.settledAfter() << " s on; offsets (ms):";
    for (double offset : run.offsets)
        out << " " << std::showpos << std::setprecision(2) << offset * 1000 << std::noshowpos;
    out << "\n  ours against the sender's timeline (ms):";
    for (double late : run.ourLateness)
        out << " " << std::showpos << std::setprecision(2) << late * 1000 << std::noshowpos;
    out << "\n  the reference's (ms):";
    for (double late : run.referenceLateness)
        out << " " << std::showpos << std::setprecision(2) << late * 1000 << std::noshowpos;
    return out.str();
}

class ClickTimingUnderLoad : public RemoteSpeakerFixture
{
protected:
    ClickTimingUnderLoad() : RemoteSpeakerFixture(kLeadIn, audiotest::clickTrain(kTrain)) {}

    void SetUp() override
    {
        RemoteSpeakerFixture::SetUp();
        testenv::require("PULSE_SERVER");
        mTurn = std::make_unique<testenv::SoundServerTurn>();
        ASSERT_TRUE(mTurn->held());
    }

    void TearDown() override
    {
        RemoteSpeakerFixture::TearDown();
        if (runner)
            runner->stop();
        runner.reset();
        shairports.clear();
        for (int module : mModules)
            pulsetest::unloadModule(module);
        mTurn.reset();
    }

    /// A null sink of the test's own (44.1 kHz stereo).
    QString nullSink(const QString &base)
    {
        const QString name = QStringLiteral("%1_%2").arg(base).arg(::getpid());
        const int module = pulsetest::loadModule(QStringLiteral("module-null-sink"),
                                                 {QStringLiteral("sink_name=") + name, QStringLiteral("rate=44100"),
                                                  QStringLiteral("channels=2")});
        EXPECT_GE(module, 0);
        mModules.push_back(module);
        return name;
    }

    /// shairport-sync playing in time on a null sink of its own; answers its record.
    CWServiceRecordRef startShairport(const QString &name, int port, QString *sink)
    {
        *sink = nullSink(QStringLiteral("zz_timing_shairport_%1").arg(port));
        peers::ShairportOptions options = peers::ShairportOptions::inTimeOn(*sink, name, port);
        options.driftTolerance = kShairportDriftTolerance;
        auto shairport = std::make_unique<peers::ShairportReceiver>(options);
        QString error;
        EXPECT_TRUE(shairport->start(&error)) << error.toStdString();
        const CWServiceRecordRef record = resolveRecord(shairport->serviceName(), QStringLiteral("_raop._tcp."));
        shairports.push_back(std::move(shairport));
        return record;
    }

    /// The receiver of this engine playing on a null sink of its own; answers its record. It asks
    /// for PCM, which the sender sends as it is (the packets to shairport-sync are encrypted with
    /// the key it knows, which this receiver does not hold).
    CWServiceRecordRef startOurReceiver(const QString &name, QString *sink)
    {
        *sink = nullSink(QStringLiteral("zz_timing_ours"));
        receiverrunner::ReceiverOptions options;
        options.name = name;
        options.output = SVSAudioOutputOptions::device(*sink);
        Error error;
        runner = receiverrunner::ReceiverRunner::start(options, &error);
        EXPECT_TRUE(runner) << error.debugDescription().toStdString();
        if (!runner)
            return nullptr;
        runner->server().setPrefersPCM(true);
        EXPECT_TRUE(testenv::waitUntil([&] { return !runner->publishedName().isEmpty(); }, 20s));
        return resolveRecord(runner->publishedName(), QStringLiteral("_raop._tcp."));
    }

    /// One session to both receivers at once under load: the click train played, each sink's
    /// clicks timed, ours against the reference's.
    RunFigures playOnce(const CWServiceRecordRef &under, const QString &underSink, const CWServiceRecordRef &reference,
                        const QString &referenceSink, const std::function<void()> &whileWaiting = {})
    {
        RunFigures figures;
        pulsetest::TimedMonitorRecorder underRecorder(underSink), referenceRecorder(referenceSink);
        EXPECT_TRUE(underRecorder.started() && referenceRecorder.started());
        const auto underSpeaker = CWRemoteSpeaker::speakerWithNetServices({under}, nullptr, nullptr);
        const auto referenceSpeaker = CWRemoteSpeaker::speakerWithNetServices({reference}, nullptr, nullptr);
        underSpeaker->setVolume(1.0f);
        referenceSpeaker->setVolume(1.0f);
        {
            audiotest::BusyCores load(4);
            startFeeder();
            underSpeaker->connect();
            referenceSpeaker->connect();
            EXPECT_TRUE(waitForState(*underSpeaker, kConnected, 30s));
            EXPECT_TRUE(waitForState(*referenceSpeaker, kConnected, 30s));
            EXPECT_LT(double(feeder->framesFed()), (kLeadIn - 1.0) * kRate) << "both speakers must join before the clicks";
            // The whole train, and the receivers' latency (2 s) after it.
            const auto frames = uint64_t((kLeadIn + double(signal.size() / 2) / kRate + 3.0) * kRate);
            EXPECT_TRUE(testenv::waitUntil([&] {
                if (whileWaiting)
                    whileWaiting();
                return feeder->framesFed() >= frames;
            }, 90s));
            underSpeaker->disconnect();
            referenceSpeaker->disconnect();
            EXPECT_TRUE(waitForState(*underSpeaker, kIdle, 20s));
            EXPECT_TRUE(waitForState(*referenceSpeaker, kIdle, 20s));
        }
        underRecorder.stop();
        referenceRecorder.stop();
        feeder->stop();

        const std::vector<size_t> ours = clickFrames(underRecorder.samples());
        const std::vector<size_t> theirs = clickFrames(referenceRecorder.samples());
        figures.ourClicks = ours.size();
        figures.referenceClicks = theirs.size();
        if (ours.size() != size_t(kTrain.clicks) || theirs.size() != size_t(kTrain.clicks))
            return figures;
        const double start = referenceRecorder.timeOf(theirs[0]) - (kLeadIn + double(kTrain.firstFrame) / kRate);
        const double latency = CWPreferences::sharedPrefs().localPlaybackLatency();
        for (size_t i = 0; i < ours.size(); ++i) {
            const double ourTime = underRecorder.timeOf(ours[i]), theirTime = referenceRecorder.timeOf(theirs[i]);
            EXPECT_TRUE(std::isfinite(ourTime) && std::isfinite(theirTime)) << "click " << i << " has no snapshot near it";
            figures.at.push_back(theirTime - start);
            figures.offsets.push_back(ourTime - theirTime);
            const double due = feeder->captureTime(uint64_t(kLeadIn * kRate) + mStarts[i]) + latency;
            figures.ourLateness.push_back(ourTime - due);
            figures.referenceLateness.push_back(theirTime - due);
        }
        return figures;
    }

    /// Five sessions in a row; every figure printed.
    std::vector<RunFigures> playRuns(const char *what, const CWServiceRecordRef &under, const QString &underSink,
                                     const CWServiceRecordRef &reference, const QString &referenceSink)
    {
        std::vector<RunFigures> runs;
        for (int run = 0; run < kRuns; ++run) {
            // While our receiver plays: how far its timeline (the playback time delta) moved, and how
            // far its output measured itself from that timeline.
            double firstDelta = NAN, moved = 0, leastError = INFINITY, mostError = -INFINITY;
            std::shared_ptr<SVSRTPAudioPacketPlayer> player;
            const auto watch = [&] {
                if (!runner || runner->players().empty())
                    return;
                player = runner->players().back();
                const double delta = player->playbackTimeDelta(), error = player->timelineError();
                if (player->firstFrameTimestamp() < 0 || !std::isfinite(delta) || !std::isfinite(error))
                    return;
                if (!std::isfinite(firstDelta))
                    firstDelta = delta;
                moved = std::max(moved, std::fabs(delta - firstDelta));
                leastError = std::min(leastError, error);
                mostError = std::max(mostError, error);
            };
            runs.push_back(playOnce(under, underSink, reference, referenceSink, watch));
            std::cout << what << ", run " << run + 1 << ": " << describe(runs.back()) << std::endl;
            if (player)
                std::cout << std::fixed << std::setprecision(3) << "  our timeline moved by at most " << moved * 1e3
                          << " ms while playing; the output measured itself " << leastError * 1e3 << " to " << mostError * 1e3
                          << " ms from it; frames resampled " << player->framesResampled() << std::endl;
        }
        return runs;
    }

    std::unique_ptr<receiverrunner::ReceiverRunner> runner;
    std::vector<std::unique_ptr<peers::ShairportReceiver>> shairports;

private:
    /// Where the clicks start in the train.
    const std::vector<size_t> mStarts = [] {
        std::vector<size_t> starts;
        audiotest::clickTrain(kTrain, kRate, &starts);
        return starts;
    }();
    std::unique_ptr<testenv::SoundServerTurn> mTurn;
    std::vector<int> mModules;
};

} // namespace

TEST_F(ClickTimingUnderLoad, EveryClickWithinAMillisecondOfShairportSyncAfterTwoSecondsInFiveSessions)
{
    QString referenceSink, ourSink;
    const CWServiceRecordRef reference = startShairport(QStringLiteral("ZZ Timing Reference"), 7810, &referenceSink);
    const CWServiceRecordRef ours = startOurReceiver(QStringLiteral("ZZ Timing Receiver"), &ourSink);
    ASSERT_TRUE(reference && ours);
    for (const RunFigures &run : playRuns("receiver", ours, ourSink, reference, referenceSink)) {
        EXPECT_EQ(run.ourClicks, size_t(kTrain.clicks)) << "a click of ours lost";
        EXPECT_EQ(run.referenceClicks, size_t(kTrain.clicks)) << "a click of shairport-sync's lost";
        EXPECT_EQ(run.lateOrEarly(), 0) << describe(run);
    }
}

// What the environment allows: a second shairport-sync in the receiver's place. Its figures are
// printed; it fails only when a click is lost, which says the environment could not carry the
// comparison at all.
TEST_F(ClickTimingUnderLoad, ControlASecondShairportSyncInTheReceiversPlace)
{
    QString referenceSink, otherSink;
    const CWServiceRecordRef reference = startShairport(QStringLiteral("ZZ Timing Reference"), 7810, &referenceSink);
    const CWServiceRecordRef other = startShairport(QStringLiteral("ZZ Timing Control"), 7840, &otherSink);
    ASSERT_TRUE(reference && other);
    for (const RunFigures &run : playRuns("control", other, otherSink, reference, referenceSink)) {
        EXPECT_EQ(run.ourClicks, size_t(kTrain.clicks));
        EXPECT_EQ(run.referenceClicks, size_t(kTrain.clicks));
    }
}
