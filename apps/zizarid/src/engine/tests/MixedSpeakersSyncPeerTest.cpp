// An AirPlay 2 speaker (the test receiver) and an AirPlay 1 speaker (shairport-sync), both found
// through DNS-SD, play one click train together: each click at the same moment on both. The
// times come from the receivers themselves: the test receiver reports when each packet it
// decoded is to play on its clock; shairport-sync plays on a null sink of the sound server, whose
// own timing snapshots say when each recorded frame of its monitor played.

#include "AP2TestReceiver.h"
#include "ClickSyncFixture.h"

#include <QFile>

using namespace clicksync;

namespace {

constexpr double kRate = 44100.0;

/// What the test receiver reported: for each decoded packet its first frame in the audio file
/// and when that frame plays; the play time of any frame of the file from them.
class PlayTimes
{
public:
    explicit PlayTimes(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
            if (fields.size() == 3)
                m_packets.push_back({fields[0].toULongLong(), fields[2].toDouble()});
        }
    }
    size_t size() const { return m_packets.size(); }
    std::optional<double> timeOf(size_t frame) const
    {
        const auto after = std::upper_bound(m_packets.begin(), m_packets.end(), frame,
                                            [](size_t f, const Packet &p) { return f < p.frame; });
        if (after == m_packets.begin())
            return std::nullopt;
        const Packet &packet = *std::prev(after);
        return packet.time + double(frame - packet.frame) / kRate;
    }

private:
    struct Packet
    {
        size_t frame;
        double time;
    };
    std::vector<Packet> m_packets;
};

using MixedSpeakersSyncTest = ClickSyncFixture;

} // namespace

// Two shairport-syncs, each on a null sink of its own on a sound server of the test's own, play
// the AirPlay 1 side: its timing on a busy machine moves by up to a millisecond (its sink's latency
// readings jitter, and it corrects itself in steps of frames), which the second, playing the same
// clicks of the same session, shows; the test receiver is measured from the nearer of the two.
TEST_F(MixedSpeakersSyncTest, AnAirPlay2AndAnAirPlay1SpeakerPlayTheClicksTogether)
{
    struct AirPlay1
    {
        std::unique_ptr<TimedMonitorRecorder> recorder;
        std::unique_ptr<peers::ShairportReceiver> shairport;
        std::shared_ptr<CWRemoteSpeaker> speaker;
    };
    ASSERT_NO_FATAL_FAILURE(useOwnSoundServer());
    AirPlay1 ap1[2];
    for (int i = 0; i < 2; ++i) {
        const QString sink = nullSink(QStringLiteral("zz_mixed_sync_%1").arg(i));
        ASSERT_FALSE(sink.isEmpty());
        ap1[i].recorder = std::make_unique<TimedMonitorRecorder>(sink);
        ASSERT_TRUE(ap1[i].recorder->started());
        // In time on the sink, at the sound server's real-time priority: what is measured is the
        // sender's timing of the two kinds of speaker, not how well shairport-sync keeps its own
        // time while the machine is busy.
        ap1[i].shairport = std::make_unique<peers::ShairportReceiver>(
            peers::ShairportOptions::inTimeOn(sink, QStringLiteral("ZZ Mixed AirPlay 1 %1").arg(i), 7750 + 40 * i));
        QString error;
        ASSERT_TRUE(ap1[i].shairport->start(&error)) << error.toStdString();
    }

    AP2TestReceiver ap2({QStringLiteral("--status-flags"), QStringLiteral("0")});
    const QString ap2Name = QStringLiteral("ZZ Mixed AirPlay 2");
    ASSERT_TRUE(ap2.publish(ap2Name, 0));

    const CWServiceRecordRef airplay = resolveRecord(ap2Name, QStringLiteral("_airplay._tcp."));
    const CWServiceRecordRef ap2Raop = resolveRecord(ap2.raopServiceName(), QStringLiteral("_raop._tcp."));
    ASSERT_TRUE(airplay && ap2Raop);
    const auto ap2Speaker = CWRemoteSpeaker::speakerWithNetServices({airplay, ap2Raop}, nullptr, nullptr);
    speakers << ap2Speaker;
    for (AirPlay1 &receiver : ap1) {
        const CWServiceRecordRef raop = resolveRecord(receiver.shairport->serviceName(), QStringLiteral("_raop._tcp."));
        ASSERT_TRUE(raop);
        receiver.speaker = CWRemoteSpeaker::speakerWithNetServices({raop}, nullptr, nullptr);
        speakers << receiver.speaker;
    }

    startFeeder();
    ap2Speaker->connect();
    for (AirPlay1 &receiver : ap1)
        receiver.speaker->connect();
    ASSERT_TRUE(waitForState(*ap2Speaker, kConnected, 30s));
    for (AirPlay1 &receiver : ap1)
        ASSERT_TRUE(waitForState(*receiver.speaker, kConnected, 30s)) << receiver.shairport->log().toStdString();
    ASSERT_LT(double(feeder->framesFed()), (kLeadIn - 1.0) * kRate) << "every speaker must join before the clicks";

    // The whole train, and the receivers' latency (2 s) after it.
    const auto frames = uint64_t((kLeadIn + double(signal.size() / 2) / kRate + 3.0) * kRate);
    ASSERT_TRUE(testenv::waitUntil([&] { return feeder->framesFed() >= frames; }, 60s));
    ap2Speaker->disconnect();
    for (AirPlay1 &receiver : ap1)
        receiver.speaker->disconnect();
    ASSERT_TRUE(waitForState(*ap2Speaker, kIdle, 20s));
    for (AirPlay1 &receiver : ap1) {
        ASSERT_TRUE(waitForState(*receiver.speaker, kIdle, 20s));
        receiver.recorder->stop();
    }

    const QJsonObject audio = ap2.waitForEvent("audio");
    ASSERT_FALSE(audio.isEmpty());
    std::cout << "test receiver: " << audio.value("timed").toInt() << " packets timed by " << audio.value("syncs").toInt()
              << " syncs and " << audio.value("timingReplies").toInt() << " timing replies; clock offset "
              << audio.value("clockOffset").toDouble() * 1e6 << " us (round trip " << audio.value("roundTrip").toDouble() * 1e6
              << " us)\n";
    const PlayTimes ap2Times(audio.value("timesFile").toString());
    ASSERT_GT(ap2Times.size(), 0u) << "the test receiver timed no packet";
    QFile ap2File(ap2.audioFile);
    ASSERT_TRUE(ap2File.open(QIODevice::ReadOnly));
    const QByteArray ap2Bytes = ap2File.readAll();
    const std::span<const int16_t> ap2Samples(reinterpret_cast<const int16_t *>(ap2Bytes.constData()), size_t(ap2Bytes.size()) / 2);
    const std::vector<size_t> ap2Clicks = clickFrames(ap2Samples);
    ASSERT_EQ(ap2Clicks.size(), size_t(kClicks)) << "the test receiver's clicks";
    // When each click sounded on each shairport-sync. One that fell behind its own sink while
    // the machine was busy ("Large positive sync error") flushes a second or so and drops the
    // clicks in it: that is its trouble, not the sender's timing, which the other one, playing
    // the same session, still shows. Each click is matched by time, and every click must have
    // sounded on at least one of them.
    std::vector<double> ap1Times[2];
    for (int k = 0; k < 2; ++k) {
        for (const size_t frame : clickFrames(ap1[k].recorder->samples()))
            ap1Times[k].push_back(ap1[k].recorder->timeOf(frame));
        std::cout << "shairport-sync " << k << " played " << ap1Times[k].size() << " of " << kClicks << " clicks; its sink: "
                  << ap1[k].recorder->snapshots() << " timing snapshots\n";
        if (ap1Times[k].size() != size_t(kClicks))
            std::cout << ap1[k].shairport->log().toStdString();
    }
    const auto nearestTo = [](const std::vector<double> &times, double time) {
        double best = NAN;
        for (const double t : times)
            if (std::isfinite(t) && std::fabs(t - time) < 0.1 && !(std::fabs(t - time) >= std::fabs(best)))
                best = t - time;
        return best;
    };
    std::vector<double> apart;
    double ap1Spread = 0;
    for (int i = 0; i < kClicks; ++i) {
        const std::optional<double> ap2Time = ap2Times.timeOf(ap2Clicks[size_t(i)]);
        ASSERT_TRUE(ap2Time) << "click " << i << " has no play time";
        const double fromEach[2] = {nearestTo(ap1Times[0], *ap2Time), nearestTo(ap1Times[1], *ap2Time)};
        std::cout << "click " << i << ": the shairport-syncs " << std::showpos << fromEach[0] * 1000.0 << " and "
                  << fromEach[1] * 1000.0 << std::noshowpos << " ms from the test receiver\n";
        ASSERT_TRUE(std::isfinite(fromEach[0]) || std::isfinite(fromEach[1]))
            << "click " << i << " sounded on neither shairport-sync within 0.1 s of the test receiver";
        if (std::isfinite(fromEach[0]) && std::isfinite(fromEach[1]))
            ap1Spread = std::max(ap1Spread, std::fabs(fromEach[0] - fromEach[1]));
        apart.push_back(!std::isfinite(fromEach[1]) || std::fabs(fromEach[0]) <= std::fabs(fromEach[1]) ? fromEach[0] : fromEach[1]);
    }
    std::cout << "the two shairport-syncs played up to " << ap1Spread * 1000.0 << " ms apart\n";
    expectClicksInTime(apart, "AirPlay 1 against AirPlay 2");
}
