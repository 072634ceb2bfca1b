// The speaker options' sync slider against shairport-sync: the offset set on a playing speaker
// moves the receiver's timing by as much (its log tells the latency it takes from the sync
// packets), and a reset with space brings it back to the speaker's own latency.

#include "RemoteSpeakerFixture.h"
#include "TestEnv.h"

#include "app/speakeroptions/SVSpeakerOptionsViewController.h"
#include "app/speakeroptions/SVSyncSlider.h"
#include "engine/CWRemoteSpeaker.h"
#include "foundation/UserDefaults.h"
#include "peers/ShairportReceiver.h"
#include "shell/CWPreferences.h"

#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QUuid>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace enginetest;

namespace {

/// The sync latencies (frames) the receiver has taken, in order.
QList<qint64> syncLatencies(const peers::ShairportReceiver &receiver)
{
    static const QRegularExpression line(QStringLiteral("New latency detected: (\\d+), sync latency: (\\d+)"));
    QList<qint64> latencies;
    auto it = line.globalMatch(QString::fromUtf8(receiver.log()));
    while (it.hasNext())
        latencies << it.next().captured(2).toLongLong();
    return latencies;
}

class SpeakerOptionsPeerTest : public RemoteSpeakerFixture
{
protected:
    SpeakerOptionsPeerTest() : RemoteSpeakerFixture(1.0, 60.0) {}
    ~SpeakerOptionsPeerTest() override { defaults.removePersistentDomainForName(suite); }

    QString suite = QStringLiteral("zz.options-peer.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    UserDefaults defaults{suite};
    CWPreferences prefs{defaults};
};

} // namespace

TEST_F(SpeakerOptionsPeerTest, TheSyncSliderMovesTheReceiversLatencyByTheOffsetAndAResetBringsItBack)
{
    peers::ShairportOptions options;
    options.name = QStringLiteral("ZZ Options Receiver");
    options.port = 7850;
    options.udpPortBase = 7950;
    options.logVerbosity = 3;
    peers::ShairportReceiver receiver(options);
    QString error;
    ASSERT_TRUE(receiver.start(&error)) << error.toStdString();
    startFeeder();
    ASSERT_TRUE(feeder);
    const CWServiceRecordRef record = resolveRecord(receiver.serviceName(), QStringLiteral("_raop._tcp."));
    ASSERT_TRUE(record);
    auto speaker = CWRemoteSpeaker::speakerWithNetServices({record}, nullptr, nullptr);
    speakers.append(speaker);
    const auto panel = SVSpeakerOptionsViewController::withSpeaker(speaker, {}, prefs);
    ASSERT_TRUE(panel);
    SVSyncSlider *slider = panel->syncSlider();

    speaker->connect();
    ASSERT_TRUE(waitForState(*speaker, kConnected)) << receiver.log().toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] { return !receiver.audio().isEmpty(); }, 15s));

    // The receiver logs each latency it has not had before: an offset of -0.25 s, then +0.5 s,
    // then a reset; each moves its timing by the difference (44.1 kHz frames).
    const auto latencyAfter = [&](const std::function<void()> &act, qsizetype seen) -> std::optional<qint64> {
        act();
        if (!testenv::waitUntil([&] { return syncLatencies(receiver).size() > seen; }, 15s))
            return std::nullopt;
        return syncLatencies(receiver).last();
    };
    const qsizetype before = syncLatencies(receiver).size();
    const auto early = latencyAfter([&] { slider->setValue(-25); }, before);
    ASSERT_TRUE(early) << receiver.log().right(4000).toStdString();
    EXPECT_EQ(panel->syncLabel()->text(), "-0.25");
    EXPECT_FLOAT_EQ(speaker->syncOffset(), -0.25f);
    EXPECT_FLOAT_EQ(prefs.syncOffsetForSpeaker(speaker->longIdentifier()), -0.25f);

    const auto late = latencyAfter([&] { slider->setValue(50); }, before + 1);
    ASSERT_TRUE(late);
    EXPECT_EQ(*late - *early, 33075) << "0.75 s more";

    // Space puts the offset back to 0: a quarter second more than the first, half less than the last.
    const auto reset = latencyAfter([&] { QTest::keyClick(slider, Qt::Key_Space); }, before + 2);
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset - *early, 11025);
    EXPECT_EQ(panel->syncLabel()->text(), "Default");
    EXPECT_EQ(prefs.syncOffsetForSpeaker(speaker->longIdentifier()), 0.0f);
    EXPECT_TRUE(prefs.syncOffsets().value_or(QVariantMap()).contains(speaker->longIdentifier())) << "0 is stored";
    EXPECT_EQ(syncLatencies(receiver).size(), before + 3) << QVariant::fromValue(syncLatencies(receiver)).toString().toStdString();
}
