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

TEST_F(MixedSpeakersSyncTest, AnAirPlay2AndAnAirPlay1SpeakerPlayTheClicksTogether)
{
    const QString sink = nullSink(QStringLiteral("zz_mixed_sync"));
    ASSERT_FALSE(sink.isEmpty());
    TimedMonitorRecorder recorder(sink);
    ASSERT_TRUE(recorder.started());
    // In time on the sink, at the sound server's real-time priority: what is measured is the
    // sender's timing of the two speakers, not how well shairport-sync keeps its own time while
    // the machine is busy.
    peers::ShairportReceiver shairport(peers::ShairportOptions::inTimeOn(sink, QStringLiteral("ZZ Mixed AirPlay 1"), 7750));
    QString error;
    ASSERT_TRUE(shairport.start(&error)) << error.toStdString();

    AP2TestReceiver ap2({QStringLiteral("--status-flags"), QStringLiteral("0")});
    const QString ap2Name = QStringLiteral("ZZ Mixed AirPlay 2");
    ASSERT_TRUE(ap2.publish(ap2Name, 0));

    const CWServiceRecordRef airplay = resolveRecord(ap2Name, QStringLiteral("_airplay._tcp."));
    const CWServiceRecordRef ap2Raop = resolveRecord(ap2.raopServiceName(), QStringLiteral("_raop._tcp."));
    const CWServiceRecordRef ap1Raop = resolveRecord(shairport.serviceName(), QStringLiteral("_raop._tcp."));
    ASSERT_TRUE(airplay && ap2Raop && ap1Raop);
    const auto ap2Speaker = CWRemoteSpeaker::speakerWithNetServices({airplay, ap2Raop}, nullptr, nullptr);
    const auto ap1Speaker = CWRemoteSpeaker::speakerWithNetServices({ap1Raop}, nullptr, nullptr);
    speakers << ap2Speaker << ap1Speaker;

    startFeeder();
    ap2Speaker->connect();
    ap1Speaker->connect();
    ASSERT_TRUE(waitForState(*ap2Speaker, kConnected, 30s));
    ASSERT_TRUE(waitForState(*ap1Speaker, kConnected, 30s)) << shairport.log().toStdString();
    ASSERT_LT(double(feeder->framesFed()), (kLeadIn - 1.0) * kRate) << "both speakers must join before the clicks";

    // The whole train, and the receivers' latency (2 s) after it.
    const auto frames = uint64_t((kLeadIn + double(signal.size() / 2) / kRate + 3.0) * kRate);
    ASSERT_TRUE(testenv::waitUntil([&] { return feeder->framesFed() >= frames; }, 60s));
    ap2Speaker->disconnect();
    ap1Speaker->disconnect();
    ASSERT_TRUE(waitForState(*ap2Speaker, kIdle, 20s));
    ASSERT_TRUE(waitForState(*ap1Speaker, kIdle, 20s));
    recorder.stop();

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
    const std::vector<int16_t> recorded = recorder.samples();
    const std::vector<size_t> ap2Clicks = clickFrames(ap2Samples);
    const std::vector<size_t> ap1Clicks = clickFrames(recorded);
    ASSERT_EQ(ap2Clicks.size(), size_t(kClicks)) << "the test receiver's clicks";
    ASSERT_EQ(ap1Clicks.size(), size_t(kClicks)) << "shairport-sync's clicks\n" << shairport.log().toStdString();
    std::cout << "shairport-sync's sink: " << recorder.snapshots() << " timing snapshots\n";
    std::vector<double> apart;
    for (int i = 0; i < kClicks; ++i) {
        const std::optional<double> ap2Time = ap2Times.timeOf(ap2Clicks[size_t(i)]);
        ASSERT_TRUE(ap2Time) << "click " << i << " has no play time";
        const double ap1Time = recorder.timeOf(ap1Clicks[size_t(i)]);
        ASSERT_TRUE(std::isfinite(ap1Time)) << "click " << i << " has no snapshot near it";
        apart.push_back(ap1Time - *ap2Time);
    }
    expectClicksInTime(apart, "AirPlay 1 against AirPlay 2");
}
