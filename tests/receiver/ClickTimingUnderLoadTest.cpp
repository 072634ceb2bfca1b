// The receiver keeps time with shairport-sync under load: the system's own sender plays one click
// train to the receiver and to two shairport-syncs at once, each on a null sink of its own whose
// monitor is recorded with the sound server's timing snapshots, while busy loops keep every core
// four times over (as during a build). shairport-sync is the reference clock: after the first 2 s
// every click of ours plays within 1 ms of shairport-sync's, and no click is lost, in each of five
// sessions in a row. The second shairport-sync is the control, in the same sessions: under load
// each of them now and then steps a millisecond or two away from the other and holds there for a
// while, so ours is measured from the nearer of the two, and the two against each other show what
// the environment itself allows. Both run at the sound server's real-time priority, as a reference
// clock should, and so, for the test, does the server's main thread, which tells each stream its
// latency: a shairport-sync places its output by that latency. With the thread at its desktop
// priority under this load, the references moved by 1 to 4 ms, and ours was more than 1 ms from
// the nearer, in 8 of 40 sessions after their first, while their clocks held (the exchanges they
// use took 0.6 ms at most there and back); with it raised, in 1 of 23. The load is there for the
// receiver under test. Every run's figures are printed, with the round trips of the two
// shairport-syncs' clock exchanges with the sender.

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
#include <array>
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
/// Silence before the first click: every speaker joins in its first two seconds (connecting to
/// three receivers at once under this load took a little over one second now and then, and a
/// receiver that joins after the first click has missed it).
constexpr double kLeadIn = 3.0;
/// Nothing of the first 2 s counts; the train starts after them.
constexpr double kSettleAllowance = 2.0;
constexpr double kLimit = 0.001;
/// How far around a click the recorders' snapshots are read. Under this load a sink's timing
/// reports now and then run 2–5 ms late for up to a second while its recording goes on frame for
/// frame (every click exactly where the train has it, none added or lost): read within half a
/// second, a click of that stretch seemed that much late (three of ten sessions, each time on the
/// sink of our receiver).
constexpr double kSnapshotWindow = 2.0;
/// How far a reference may stray before it corrects itself. Its default (2 ms) is twice the
/// limit measured; at normal priority under load its latency readings jittered by a millisecond or
/// two and a tighter tolerance chased them, but at real-time priority they hold still enough.
constexpr double kShairportDriftTolerance = 0.0002;

/// A click every quarter second or so for about 14 s: 48 clicks, each gap 2 ms longer than the last.
const audiotest::ClickTrainShape kTrain{48, 2205, 11025, 88, 15.0};

/// One session's figures: when each click played on each receiver, against when the sender meant
/// it to play (its capture time plus the speakers' latency; seconds), by the click's time from the
/// stream's start. That measure carries an offset of its own that differs from session to session
/// (the sender's capture clock under load), the same for every receiver of the session.
struct RunFigures
{
    size_t ourClicks = 0, referenceClicks = 0, controlClicks = 0;
    std::vector<double> at, ours, reference, control;
    /// The round trips (seconds) of the reference's and the control's clock exchanges with the
    /// sender during the session, from their logs: each sets its clock to within half its round
    /// trip, so a reference that moved by more than that moved in its output, not its clock.
    std::vector<double> referenceRoundTrips, controlRoundTrips;
    bool complete() const { return !at.empty(); }
    /// How far click `i` of ours is from shairport-sync's: from the nearer of the two when they
    /// disagree (one of them stepped away for a while, as each does now and then under load).
    double offset(size_t i) const
    {
        const double a = ours[i] - reference[i], b = ours[i] - control[i];
        return std::fabs(a) <= std::fabs(b) ? a : b;
    }
    double worst() const
    {
        double worst = 0;
        for (size_t i = 0; i < at.size(); ++i)
            worst = std::max(worst, std::fabs(offset(i)));
        return worst;
    }
    /// The two shairport-syncs against each other: what the environment itself allows.
    double controlWorst() const
    {
        double worst = 0;
        for (size_t i = 0; i < at.size(); ++i)
            worst = std::max(worst, std::fabs(control[i] - reference[i]));
        return worst;
    }
    /// The time of the first click from which on every click of ours is within the limit (seconds
    /// from the stream's start; the clicks begin after 2 s), or infinity when the last one is not.
    double settledAfter() const
    {
        double settled = at.empty() ? 0 : at[0];
        for (size_t i = 0; i < at.size(); ++i)
            if (std::fabs(offset(i)) > kLimit)
                settled = i + 1 < at.size() ? at[i + 1] : std::numeric_limits<double>::infinity();
        return settled;
    }
    /// Clicks of ours after the first 2 s that are off by more than the limit.
    int lateOrEarly() const
    {
        int count = 0;
        for (size_t i = 0; i < at.size(); ++i)
            count += at[i] >= kSettleAllowance && std::fabs(offset(i)) > kLimit;
        return count;
    }
};

std::string series(const char *what, const std::vector<double> &values)
{
    std::ostringstream out;
    out << "\n  " << what << " (ms):" << std::fixed << std::setprecision(2);
    for (double value : values)
        out << " " << std::showpos << value * 1000 << std::noshowpos;
    return out.str();
}

std::string describe(const RunFigures &run)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(3) << "clicks " << run.ourClicks << "/" << run.referenceClicks << "/"
        << run.controlClicks << " (ours/reference/control)";
    if (!run.complete())
        return out.str();
    out << ", ours worst " << run.worst() * 1000 << " ms, within 1 ms from the click at " << run.settledAfter()
        << " s on, " << run.lateOrEarly() << " off by more than 1 ms after 2 s; the two shairport-syncs apart by up to "
        << run.controlWorst() * 1000 << " ms";
    std::vector<double> offsets, apart;
    for (size_t i = 0; i < run.at.size(); ++i) {
        offsets.push_back(run.offset(i));
        apart.push_back(run.control[i] - run.reference[i]);
    }
    out << series("ours less the nearer shairport-sync's", offsets) << series("control less reference", apart)
        << series("ours against the sender's timeline", run.ours)
        << series("the reference's", run.reference) << series("the control's", run.control)
        << series("the reference's clock exchanges, round trip", run.referenceRoundTrips)
        << series("the control's clock exchanges, round trip", run.controlRoundTrips);
    return out.str();
}

/// The round trips (seconds) of the clock exchanges a shairport-sync logged (at verbosity 3) in
/// `log` from `offset` on.
std::vector<double> roundTrips(const QByteArray &log, qsizetype offset)
{
    static const QByteArray kMarker = "return time is";
    std::vector<double> trips;
    for (const QByteArray &line : log.mid(offset).split('\n')) {
        const qsizetype at = line.indexOf(kMarker);
        if (at < 0)
            continue;
        bool ok = false;
        const double ms = line.mid(at + kMarker.size()).trimmed().split(' ').value(0).toDouble(&ok);
        if (ok)
            trips.push_back(ms / 1000.0);
    }
    return trips;
}

class ClickTimingUnderLoad : public RemoteSpeakerFixture
{
protected:
    struct Listener
    {
        CWServiceRecordRef record;
        QString sink;
    };

    ClickTimingUnderLoad() : RemoteSpeakerFixture(kLeadIn, audiotest::clickTrain(kTrain)) {}

    void SetUp() override
    {
        RemoteSpeakerFixture::SetUp();
        testenv::require("PULSE_SERVER");
        mTurn = std::make_unique<testenv::SoundServerTurn>();
        ASSERT_TRUE(mTurn->held());
        mServerPriority = std::make_unique<pulsetest::SoundServerAtRealTimePriority>();
        ASSERT_TRUE(mServerPriority->raised()) << "the sound server must answer the references on time";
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
        mServerPriority.reset();
        mTurn.reset();
    }

    /// A null sink of the test's own (44.1 kHz stereo).
    QString nullSink(const QString &base)
    {
        const QString name = QStringLiteral("%1_%2").arg(base).arg(::getpid());
        const int module = pulsetest::loadNullSink(name);
        EXPECT_GE(module, 0);
        mModules.push_back(module);
        return name;
    }

    /// shairport-sync playing in time on a null sink of its own; answers its record.
    CWServiceRecordRef startShairport(const QString &name, int port, QString *sink)
    {
        *sink = nullSink(QStringLiteral("zz_timing_shairport_%1").arg(port));
        shairports.push_back(nullptr);
        return launchShairport(shairports.size() - 1, name, port, *sink);
    }

    /// shairport-sync 3.3.8 now and then ends at a session's end under this load (its sound server
    /// backend trips an assertion of the client library at TEARDOWN, "n_enabled_defer_events > 0"):
    /// a reference that ended is started again, on its sink, before the next session, and the
    /// run says so.
    bool restartEndedShairports(std::array<Listener, 3> &listeners, bool *restarted)
    {
        for (size_t i = 0; i < shairports.size(); ++i) {
            if (shairports[i]->isRunning())
                continue;
            *restarted = true;
            const QList<QByteArray> lines = shairports[i]->log().trimmed().split('\n');
            std::cout << "shairport-sync \"" << shairports[i]->options().name.toStdString()
                      << "\" ended; its log's last lines: " << lines.mid(std::max<qsizetype>(0, lines.size() - 2)).join(" | ").toStdString()
                      << "; started again" << std::endl;
            const peers::ShairportOptions old = shairports[i]->options();
            shairports[i].reset();
            listeners[i + 1].record = launchShairport(i, old.name, old.port, old.paSink);
            if (!listeners[i + 1].record)
                return false;
        }
        return true;
    }

    CWServiceRecordRef launchShairport(size_t index, const QString &name, int port, const QString &sink)
    {
        peers::ShairportOptions options = peers::ShairportOptions::inTimeOn(sink, name, port);
        options.driftTolerance = kShairportDriftTolerance;
        // Each clock exchange's round trip goes into its log, for the figures.
        options.logVerbosity = 3;
        auto shairport = std::make_unique<peers::ShairportReceiver>(options);
        QString error;
        EXPECT_TRUE(shairport->start(&error)) << error.toStdString();
        const CWServiceRecordRef record = resolveRecord(shairport->serviceName(), QStringLiteral("_raop._tcp."));
        shairports[index] = std::move(shairport);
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

    /// One session to the three receivers at once under load: the click train played, each sink's
    /// clicks timed against when the sender meant them to play.
    RunFigures playOnce(const std::array<Listener, 3> &listeners, const std::function<void()> &whileWaiting)
    {
        RunFigures figures;
        std::vector<std::unique_ptr<pulsetest::TimedMonitorRecorder>> recorders;
        std::vector<std::shared_ptr<CWRemoteSpeaker>> speakers;
        for (const Listener &listener : listeners) {
            recorders.push_back(std::make_unique<pulsetest::TimedMonitorRecorder>(listener.sink));
            EXPECT_TRUE(recorders.back()->started());
            speakers.push_back(CWRemoteSpeaker::speakerWithNetServices({listener.record}, nullptr, nullptr));
            speakers.back()->setVolume(1.0f);
        }
        {
            audiotest::BusyCores load(4);
            startFeeder();
            for (const auto &speaker : speakers)
                speaker->connect();
            for (const auto &speaker : speakers)
                EXPECT_TRUE(waitForState(*speaker, kConnected, 30s));
            EXPECT_LT(double(feeder->framesFed()), (kLeadIn - 1.0) * kRate) << "every speaker must join before the clicks";
            // The whole train, and the receivers' latency (2 s) after it.
            const auto frames = uint64_t((kLeadIn + double(signal.size() / 2) / kRate + 3.0) * kRate);
            EXPECT_TRUE(testenv::waitUntil([&] {
                whileWaiting();
                return feeder->framesFed() >= frames;
            }, 90s));
            for (const auto &speaker : speakers)
                speaker->disconnect();
            for (const auto &speaker : speakers)
                EXPECT_TRUE(waitForState(*speaker, kIdle, 20s));
        }
        for (auto &recorder : recorders)
            recorder->stop();
        feeder->stop();

        std::array<std::vector<size_t>, 3> clicks;
        for (size_t r = 0; r < 3; ++r)
            clicks[r] = clickFrames(recorders[r]->samples());
        figures.ourClicks = clicks[0].size();
        figures.referenceClicks = clicks[1].size();
        figures.controlClicks = clicks[2].size();
        for (const auto &found : clicks)
            if (found.size() != size_t(kTrain.clicks))
                return figures;
        // Our recording's clicks lying apart otherwise than the train's had frames taken out or
        // put in between them (the receiver's output, or its sink taking back what it rendered
        // ahead); where they lie as the train has them and a click still seems off, the snapshots
        // read it off.
        for (size_t i = 1; i < clicks[0].size(); ++i) {
            const auto gap = int64_t(clicks[0][i] - clicks[0][i - 1]);
            const auto trainGap = int64_t(mStarts[i] - mStarts[i - 1]);
            if (std::llabs(gap - trainGap) > 8)
                std::cout << "  our recording: clicks " << i - 1 << " and " << i << " lie " << gap
                          << " frames apart, the train's " << trainGap << "\n";
        }
        const double latency = CWPreferences::sharedPrefs().localPlaybackLatency();
        const double start = feeder->captureTime(0) + latency;
        std::array<std::vector<double> *, 3> lateness{&figures.ours, &figures.reference, &figures.control};
        for (size_t i = 0; i < size_t(kTrain.clicks); ++i) {
            const double due = feeder->captureTime(uint64_t(kLeadIn * kRate) + mStarts[i]) + latency;
            figures.at.push_back(due - start);
            for (size_t r = 0; r < 3; ++r) {
                const double played = recorders[r]->timeOf(clicks[r][i], kSnapshotWindow);
                EXPECT_TRUE(std::isfinite(played)) << "click " << i << " has no snapshot near it";
                lateness[r]->push_back(played - due);
            }
        }
        return figures;
    }

    /// A warm-up session, then five sessions in a row; every figure printed, the warm-up's too.
    /// In the first session after they started, the two shairport-syncs played their clicks 2.4
    /// to 20 ms apart at worst in each of five runs; in the 23 sessions after those, 1.4 ms apart
    /// at most in all but one (4.3 ms). The first session is theirs to settle in, and the measured
    /// ones come after it: after one of them is started again too (twice at most).
    std::vector<RunFigures> playRuns(std::array<Listener, 3> &listeners)
    {
        std::vector<RunFigures> runs;
        bool warmUp = true;
        for (int session = 0; int(runs.size()) < kRuns && session < kRuns + 3; ++session) {
            bool restarted = false;
            if (!restartEndedShairports(listeners, &restarted)) {
                ADD_FAILURE() << "a shairport-sync that ended could not be started again";
                break;
            }
            warmUp = warmUp || restarted;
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
            const qsizetype referenceLog = shairports[0]->log().size(), controlLog = shairports[1]->log().size();
            RunFigures figures = playOnce(listeners, watch);
            figures.referenceRoundTrips = roundTrips(shairports[0]->log(), referenceLog);
            figures.controlRoundTrips = roundTrips(shairports[1]->log(), controlLog);
            std::cout << (warmUp ? std::string("warm-up") : "run " + std::to_string(runs.size() + 1)) << ": "
                      << describe(figures) << std::endl;
            if (!warmUp)
                runs.push_back(std::move(figures));
            warmUp = false;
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
    std::unique_ptr<pulsetest::SoundServerAtRealTimePriority> mServerPriority;
    std::vector<int> mModules;
};

} // namespace

TEST_F(ClickTimingUnderLoad, EveryClickWithinAMillisecondOfShairportSyncAfterTwoSecondsInFiveSessions)
{
    std::array<Listener, 3> listeners;
    listeners[0].record = startOurReceiver(QStringLiteral("ZZ Timing Receiver"), &listeners[0].sink);
    listeners[1].record = startShairport(QStringLiteral("ZZ Timing Reference"), 7810, &listeners[1].sink);
    listeners[2].record = startShairport(QStringLiteral("ZZ Timing Control"), 7840, &listeners[2].sink);
    for (const Listener &listener : listeners)
        ASSERT_TRUE(listener.record);
    const std::vector<RunFigures> runs = playRuns(listeners);
    EXPECT_EQ(runs.size(), size_t(kRuns)) << "sessions measured";
    for (const RunFigures &run : runs) {
        EXPECT_EQ(run.ourClicks, size_t(kTrain.clicks)) << "a click of ours lost";
        EXPECT_EQ(run.referenceClicks, size_t(kTrain.clicks)) << "a click of the reference's lost: the environment could not carry the comparison";
        EXPECT_EQ(run.controlClicks, size_t(kTrain.clicks)) << "a click of the control's lost: the environment could not carry the comparison";
        EXPECT_EQ(run.lateOrEarly(), 0) << describe(run);
        // Without them the figures could not tell the references' clocks from their outputs.
        EXPECT_FALSE(run.referenceRoundTrips.empty() || run.controlRoundTrips.empty()) << "no clock exchange in a log";
    }
}
