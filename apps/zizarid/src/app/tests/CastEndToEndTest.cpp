// The running program and a Cast device: tests/peers/cast_device.js plays the device and the
// receiver application and is advertised through Avahi as "_googlecast._tcp"; the cabinet finds
// it, a bus client connects it, and the fixture's decoded PCM holds the tone a sound-server client
// plays on the system output.

#include "ScriptingTestProgram.h"
#include "TestEnv.h"

#include "CastDeviceFixture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

using namespace std::chrono_literals;
using namespace apptest;

TEST_F(ScriptingEndToEnd, ACastDeviceFoundOnTheNetworkPlaysTheSystemOutput)
{
    CastDevice device;
    const qint64 offsetNs = 987654321000;
    device.command({{"cmd", "castvale"}, {"offsetNs", QString::number(offsetNs)}, {"jitterMs", 2}});
    QProcess publisher;
    publisher.start(QStringLiteral("avahi-publish"),
                    {QStringLiteral("-s"), QStringLiteral("Hall-Cast-0123"), QStringLiteral("_googlecast._tcp"),
                     QString::number(device.port), QStringLiteral("fn=Hall Cast"), QStringLiteral("md=Fixture Cast")});
    ASSERT_TRUE(publisher.waitForStarted());

    startProgram();
    const QString path = speakerPath(QStringLiteral("Hall Cast"));
    ASSERT_FALSE(path.isEmpty()) << "the cabinet made no speaker of the Cast record";
    ASSERT_NO_FATAL_FAILURE(chooseSystemAudio());

    const auto connected = gdbus({"--object-path", path, "--method", kSpeaker + ".Connect", ""});
    ASSERT_EQ(connected.exitCode, 0) << connected.err.toStdString();
    EXPECT_EQ(busctl({"get-property", kService, path, kSpeaker, "Connected"}).out.trimmed(), "b true");
    const QJsonObject connect = device.take([](const QJsonObject &report) {
        return report.value("event") == QLatin1String("castvale")
            && report.value("request").toObject().value("type") == QLatin1String("CONNECT");
    }, 60s);
    ASSERT_FALSE(connect.isEmpty()) << "the session never asked the receiver application to connect";
    EXPECT_EQ(connect.value("request").toObject().value("model").toString(), "Fixture Cast");
    ASSERT_FALSE(device.takeEvent("stream-open", 30s).isEmpty());

    pulsetest::Player tone(QString(), 1000, 20);
    const QJsonObject first = device.takeEvent("first-audio", 60s);
    ASSERT_FALSE(first.isEmpty()) << "no audio reached the receiver";
    // How far ahead of the receiver's own clock a packet's time stamp is when it arrives: the
    // sender's clock error plus the way from the graph to the receiver.
    const double lead = (first.value("timestamp").toDouble() - first.value("receivedAt").toDouble()) / 48.0;
    std::printf("[ clock ] first packet stamped %.3f ms from the receiver's clock on arrival (offset %lld ns)\n", lead,
                static_cast<long long>(offsetNs));
    EXPECT_LT(std::abs(lead), 500.0) << "the time stamps are not on the receiver's clock";

    QJsonObject analysis;
    ASSERT_TRUE(testenv::waitUntil([&] {
        device.command({{"cmd", "analyse"}, {"frequency", 1000}});
        analysis = device.takeEvent("analysis", 2s);
        return analysis.value("toneShare").toDouble() > 0.5 && analysis.value("frames").toInt() > 3 * 48000;
    }, 60s)) << "the receiver's PCM does not hold the tone: " << QJsonDocument(analysis).toJson().toStdString();
    EXPECT_GT(analysis.value("peak").toDouble(), 0.1);
    EXPECT_EQ(device.count("invalid-packet"), 0);

    ASSERT_EQ(busctl({"call", kService, path, kSpeaker, "Disconnect"}).exitCode, 0);
    EXPECT_FALSE(device.takeEvent("stream-close", 20s).isEmpty());
    testenv::stopProcess(publisher);
}
