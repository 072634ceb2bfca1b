// The Castvale session against tests/peers/cast_device.js playing the device and the receiver
// application (npm castv2 Server and a ws client): the start sequence, the format choice, every
// CONNECT answer and a receiver application that answers nothing, the stream server's packets,
// the clock built from TIMESTAMP round trips, the control values, refused extra clients and
// clients from another address, the "Chromecast Ultra" pre-delay, and another sender (npm
// castv2-client) taking over.

#include "CastDeviceFixture.h"

#include "Cast/CXCastError.h"
#include "Cast/CXCastvale.h"
#include "Cast/CXCastvaleBrowser.h"
#include "Cast/CXCastvaleDevice.h"
#include "Cast/CXCastvaleMessageBus.h"
#include "Cast/CXCastvaleNode.h"
#include "Cast/CXCastvaleServer.h"
#include "Cast/CXCastvaleService.h"
#include "Cast/CXDispatch.h"

#include "TestEnv.h"

#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "zirorez/au_time.h"

#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What the session tells its delegate, in order; it starts casting once open, as the node does.
class SessionRecorder : public CXCastvaleDeviceDelegate
{
public:
    void castvaleDeviceDidOpenConnection(CXCastvaleDevice *device) override
    {
        add("open");
        device->startCasting();
    }
    void castvaleDeviceDidCloseConnection(CXCastvaleDevice *, const std::optional<Error> &error) override
    {
        add("close", error);
    }
    void castvaleDeviceDidStartCasting(CXCastvaleDevice *, bool displaySupported) override
    {
        add(displaySupported ? "start display" : "start");
    }
    void castvaleDeviceDidStopCasting(CXCastvaleDevice *, const std::optional<Error> &error) override
    {
        add("stop", error);
    }

    bool waitFor(const QString &event, std::chrono::milliseconds timeout = 30s)
    {
        return testenv::waitUntil([&] { return events().contains(event); }, timeout);
    }
    QStringList events() const
    {
        std::lock_guard lock(m_lock);
        return m_events;
    }
    std::optional<Error> error() const
    {
        std::lock_guard lock(m_lock);
        return m_error;
    }

private:
    void add(const QString &event, const std::optional<Error> &error = std::nullopt)
    {
        std::lock_guard lock(m_lock);
        m_events << event;
        if (error)
            m_error = error;
    }
    mutable std::mutex m_lock;
    QStringList m_events;
    std::optional<Error> m_error;
};

class CastvaleSession : public ::testing::Test
{
protected:
    void start()
    {
        device = CXCastvaleDevice::initWithService(CXCastvaleService::initWithSocketAddress(fixture.address()));
        device->setDelegate(recorder);
        device->openConnection();
    }
    void TearDown() override
    {
        if (device) {
            device->setDelegate({});
            device->closeConnection();
        }
    }
    /// Runs the block on the session's queue.
    void onQueue(const std::function<void()> &block) { dispatch_sync_recursive(*device->queue(), block); }
    bool clockReady()
    {
        bool ready = false;
        onQueue([&] { ready = device->server() && device->server()->hasClock(); });
        return ready;
    }
    QJsonObject packetOfType(const QString &type, std::chrono::milliseconds timeout = 20s)
    {
        return fixture.take([&](const QJsonObject &report) {
            return report.value("event") == QLatin1String("packet") && report.value("json").toObject().value("type") == type;
        }, timeout);
    }
    /// Plays `seconds` of a sine tone through the session in 480-frame buffers (10 ms), paced in
    /// real time, or as a capture whose clock runs `slowBy` (a fraction) slower than ours. It
    /// plays from a real-time thread, as the graph's render thread hands buffers over, so that a
    /// busy machine delays the hand-overs no more than it would a real capture's.
    void playTone(double seconds, double frequency, double slowBy = 0.0)
    {
        std::thread([&] {
            DispatchQueue::setCurrentThreadRealTime();
            LMAudioBuffer buffer(2, 480, 48000);
            const auto begin = std::chrono::steady_clock::now();
            const int buffers = int(seconds * 100);
            for (int n = 0; n < buffers; ++n) {
                buffer.reset(2, 480, 48000, sampleTime);
                for (uint32_t i = 0; i < 480; ++i) {
                    const float x = float(0.5 * std::sin(2 * M_PI * frequency * double(sampleTime + i) / 48000));
                    buffer.channel(0)[i] = x;
                    buffer.channel(1)[i] = x;
                }
                device->processAudio(buffer, sampleTime);
                sampleTime += 480;
                std::this_thread::sleep_until(begin + std::chrono::microseconds(int64_t(10000.0 * (1.0 + slowBy) * (n + 1))));
            }
        }).join();
    }

    CastDevice fixture;
    std::shared_ptr<SessionRecorder> recorder = std::make_shared<SessionRecorder>();
    std::shared_ptr<CXCastvaleDevice> device;
    int64_t sampleTime = 1000;
};

} // namespace

TEST_F(CastvaleSession, LaunchesConnectsStreamsAToneAndBuildsTheClock)
{
    const qint64 offsetNs = 123456789012;
    fixture.command({{"cmd", "castvale"}, {"offsetNs", QString::number(offsetNs)}, {"jitterMs", 3}});
    start();
    ASSERT_TRUE(recorder->waitFor("open"));

    // The receiver application is launched (nothing ran), then asked for its formats.
    const QJsonObject launch = fixture.takeMessage(CXCastMessage_Namespace_RECEIVER);
    ASSERT_FALSE(launch.isEmpty());
    QJsonObject request = launch.value("payload").toObject();
    while (request.value("type") == QLatin1String("GET_STATUS"))
        request = fixture.takeMessage(CXCastMessage_Namespace_RECEIVER).value("payload").toObject();
    EXPECT_EQ(request.value("type").toString(), "LAUNCH");
    EXPECT_EQ(request.value("appId").toString(), CXCastvaleMessageBus::appID());

    QJsonObject castvale = fixture.takeEvent("castvale").value("request").toObject();
    EXPECT_EQ(castvale.value("type").toString(), "GET_SUPPORTED_FORMATS");
    // The 1-channel "lpcm" entry comes first; the 2-channel one is chosen.
    castvale = fixture.takeEvent("castvale").value("request").toObject();
    ASSERT_EQ(castvale.value("type").toString(), "CONNECT");
    EXPECT_EQ(castvale.value("format").toObject().value("channels").toInt(), 2);
    EXPECT_EQ(castvale.value("format").toObject().value("rate").toInt(), 48000);
    EXPECT_EQ(castvale.value("model").toString(), "<unknown>");
    EXPECT_EQ(castvale.value("predelay").toDouble(-1), 0.0);
    const QString url = castvale.value("url").toString();
    EXPECT_TRUE(url.startsWith("ws://127.0.0.1:")) << url.toStdString();
    // The URL carries this session's token: a path of 32 hexadecimal digits.
    EXPECT_TRUE(QRegularExpression("^ws://127\\.0\\.0\\.1:\\d+/[0-9a-f]{32}$").match(url).hasMatch()) << url.toStdString();

    ASSERT_TRUE(recorder->waitFor("start display"));
    ASSERT_FALSE(fixture.takeEvent("stream-open").isEmpty());

    // The clock: five round trips within twice the fastest.
    ASSERT_TRUE(testenv::waitUntil([&] { return clockReady(); }, 60s)) << "no clock from the TIMESTAMP replies";
    // Each reply was stamped somewhere between its request and its arrival, so the clock can be
    // off by no more than half the slowest round trip it kept (the fixture's jitter and a busy
    // machine's scheduling both lengthen them); a quarter of a millisecond more for rounding.
    double errorSamples = 0;
    double slowestRoundTripMs = 0;
    onQueue([&] {
        const uint64_t now = au_abstime();
        const uint64_t ours = device->server()->receiverSampleTime(now);
        const double theirs = double(au_abstime_to_nanoseconds(now) + uint64_t(offsetNs)) * 48000.0 / 1e9;
        errorSamples = double(ours) - theirs;
        for (const QVariant &sample : device->server()->timestamps())
            slowestRoundTripMs = std::max(slowestRoundTripMs,
                double(au_abstime_to_nanoseconds(sample.toMap().value("latency").toULongLong())) / 1e6);
    });
    std::printf("[ clock ] error against the receiver's clock: %.1f samples (%.3f ms); slowest round trip kept %.3f ms\n",
                errorSamples, errorSamples / 48.0, slowestRoundTripMs);
    ASSERT_GT(slowestRoundTripMs, 0.0) << "the clock kept no round trip";
    EXPECT_LE(std::abs(errorSamples) / 48.0, slowestRoundTripMs / 2 + 0.25) << "off by more than half a round trip";

    // Two seconds of a 1 kHz tone come out whole: consecutive time stamps, every packet valid.
    playTone(2.0, 1000);
    const QJsonObject first = fixture.takeEvent("first-audio");
    EXPECT_TRUE(first.value("status").toBool()) << "the first audio packet carries a status check";
    ASSERT_TRUE(testenv::waitUntil([&] {
        fixture.command({{"cmd", "analyse"}, {"frequency", 1000}});
        return fixture.takeEvent("analysis", 2s).value("frames").toInt() >= 2 * 48000 - 480;
    }, 10s));
    fixture.command({{"cmd", "analyse"}, {"frequency", 1000}});
    const QJsonObject analysis = fixture.takeEvent("analysis");
    EXPECT_EQ(analysis.value("gaps").toInt(), 0);
    EXPECT_NEAR(analysis.value("peak").toDouble(), 0.5, 0.01);
    EXPECT_GT(analysis.value("toneShare").toDouble(), 0.95) << "the decoded PCM is not the tone";
    EXPECT_EQ(fixture.count("invalid-packet"), 0);
    EXPECT_EQ(fixture.count("gap"), 0);
    for (QJsonObject gap; !(gap = fixture.takeEvent("gap", 0ms)).isEmpty();)
        std::printf("[ gap ] expected %lld, came %lld\n", gap.value("expected").toInteger(), gap.value("timestamp").toInteger());
}

TEST_F(CastvaleSession, ControlValuesAreClampedAndImagesGoAsPNG)
{
    start();
    ASSERT_TRUE(recorder->waitFor("start display"));
    ASSERT_FALSE(fixture.takeEvent("stream-open").isEmpty());

    struct Case { std::function<void()> set; const char *type; const char *key; double expected; };
    const std::vector<Case> cases = {
        {[&] { device->setVolumeLevel(1.5f); }, "SET_VOLUME_LEVEL", "level", 1.0},
        {[&] { device->setVolumeLevel(-0.2f); }, "SET_VOLUME_LEVEL", "level", 0.0},
        {[&] { device->setVolumeLevel(NAN); }, "SET_VOLUME_LEVEL", "level", 1.0},
        {[&] { device->setVolumeLevel(0.5f); }, "SET_VOLUME_LEVEL", "level", 0.5},
        {[&] { device->setLatencyOffset(-3.0f); }, "SET_LATENCY_OFFSET", "offset", -1.0},
        {[&] { device->setLatencyOffset(NAN); }, "SET_LATENCY_OFFSET", "offset", 0.0},
        {[&] { device->setLatencyOffset(0.25f); }, "SET_LATENCY_OFFSET", "offset", 0.25},
    };
    for (const Case &c : cases) {
        c.set();
        const QJsonObject packet = packetOfType(c.type);
        EXPECT_EQ(packet.value("json").toObject().value(c.key).toDouble(99), c.expected) << c.type;
    }
    device->setVolumeMuted(true);
    EXPECT_TRUE(packetOfType("SET_VOLUME_MUTED").value("json").toObject().value("muted").toBool());

    QImage icon(64, 48, QImage::Format_RGB32);
    icon.fill(Qt::red);
    device->setBadge({{CXCastvaleBadgeLabel, QStringLiteral("Streamed from Zizarid")}, {CXCastvaleBadgeIcon, icon}});
    const QJsonObject badge = packetOfType("SET_BADGE");
    EXPECT_EQ(badge.value("json").toObject().value("label").toString(), "Streamed from Zizarid");
    EXPECT_EQ(badge.value("json").toObject().value("icon").toString(), "image/png");
    EXPECT_TRUE(badge.value("png").toObject().value("ok").toBool());
    EXPECT_EQ(badge.value("png").toObject().value("width").toInt(), 32);
    EXPECT_EQ(badge.value("png").toObject().value("height").toInt(), 32);
    EXPECT_FALSE(badge.value("png").toObject().value("chunks").toArray().contains("iCCP"));

    QImage artwork(300, 300, QImage::Format_ARGB32);
    artwork.fill(Qt::blue);
    device->setMetadata({{CXCastvaleMetadataTitle, QStringLiteral("Song")}, {CXCastvaleMetadataArtist, QStringLiteral("Band")},
                         {CXCastvaleMetadataAlbum, 7}, {CXCastvaleMetadataArtwork, artwork}});
    const QJsonObject metadata = packetOfType("SET_METADATA");
    const QJsonObject json = metadata.value("json").toObject();
    EXPECT_EQ(json.value("title").toString(), "Song");
    EXPECT_EQ(json.value("artist").toString(), "Band");
    EXPECT_FALSE(json.contains("album")) << "only strings are copied";
    EXPECT_EQ(json.value("artwork").toString(), "image/png");
    EXPECT_TRUE(metadata.value("png").toObject().value("ok").toBool());
    EXPECT_EQ(metadata.value("png").toObject().value("width").toInt(), 512);

    // Without an image, nothing but the texts goes.
    device->setMetadata({{CXCastvaleMetadataTitle, QStringLiteral("Plain")}});
    const QJsonObject plain = packetOfType("SET_METADATA");
    EXPECT_FALSE(plain.value("json").toObject().contains("artwork"));
    EXPECT_EQ(plain.value("dataLength").toInt(), 0);
    EXPECT_EQ(fixture.count("invalid-packet"), 0);
}

TEST_F(CastvaleSession, ReceiverWithoutDisplayGetsNoBadgeNorMetadata)
{
    fixture.command({{"cmd", "castvale"}, {"displaySupported", false}});
    start();
    ASSERT_TRUE(recorder->waitFor("start"));
    ASSERT_FALSE(fixture.takeEvent("stream-open").isEmpty());
    EXPECT_FALSE(device->displaySupported());
    device->setBadge({{CXCastvaleBadgeLabel, QStringLiteral("x")}});
    device->setMetadata({{CXCastvaleMetadataTitle, QStringLiteral("y")}});
    device->setVolumeMuted(true);
    // The mute packet comes; the two asked for before it never went (packets arrive in order).
    ASSERT_FALSE(packetOfType("SET_VOLUME_MUTED").isEmpty());
    EXPECT_TRUE(packetOfType("SET_BADGE", 0ms).isEmpty());
    EXPECT_TRUE(packetOfType("SET_METADATA", 0ms).isEmpty());
}

TEST_F(CastvaleSession, OnlyTheInvitedReceiverIsServed)
{
    start();
    ASSERT_TRUE(recorder->waitFor("start display"));
    ASSERT_FALSE(fixture.takeEvent("stream-open").isEmpty());
    device->setVolumeMuted(true);
    ASSERT_FALSE(packetOfType("SET_VOLUME_MUTED").isEmpty());

    // The right path while the receiver is served, a wrong token, another address: all refused,
    // none of them sees a packet, and the receiver keeps its stream.
    const QList<QJsonObject> attempts = {
        {{"cmd", "extraClient"}},
        {{"cmd", "extraClient"}, {"path", "/00112233445566778899aabbccddeeff"}},
        {{"cmd", "extraClient"}, {"localAddress", "127.0.0.2"}},
    };
    for (const QJsonObject &attempt : attempts) {
        fixture.command(attempt);
        const QJsonObject outcome = fixture.take([](const QJsonObject &report) {
            return report.value("event") == QLatin1String("extra-client") && report.value("state") != QLatin1String("open");
        });
        ASSERT_FALSE(outcome.isEmpty()) << QJsonDocument(attempt).toJson().toStdString();
        EXPECT_EQ(outcome.value("messages").toInt(), 0);
        device->setVolumeLevel(0.3f);
        EXPECT_FALSE(packetOfType("SET_VOLUME_LEVEL").isEmpty()) << "the receiver lost its stream";
    }
    EXPECT_EQ(fixture.count("stream-close"), 0);
}

// The stream server serves the device it casts to: a receiver application that connects from
// another address, with the right path and no other client there, is refused all the same.
TEST_F(CastvaleSession, AStreamConnectionFromAnotherAddressThanTheDevicesIsRefused)
{
    fixture.command({{"cmd", "castvale"}, {"streamLocalAddress", "127.0.0.2"}});
    start();
    ASSERT_TRUE(recorder->waitFor("start display"));
    const QJsonObject outcome = fixture.take([](const QJsonObject &report) {
        const QJsonValue event = report.value("event");
        return event == QLatin1String("stream-open") || event == QLatin1String("stream-close") || event == QLatin1String("stream-error");
    });
    EXPECT_NE(outcome.value("event").toString(), "stream-open");
    bool connected = true;
    onQueue([&] { connected = device->server() && device->server()->connected(); });
    EXPECT_FALSE(connected) << "a client from another address is served";
    device->setVolumeMuted(true);
    EXPECT_TRUE(packetOfType("SET_VOLUME_MUTED", 1s).isEmpty());
}

namespace {

/// A device of a given model under a name of its own.
class ModelService : public DelayedService
{
public:
    ModelService(const QByteArray &address, QString model, QString name)
        : DelayedService({address}, 0), m_model(std::move(model)), m_name(std::move(name)) {}
    QString name() const override { return m_name; }
    QString model() const override { return m_model; }

private:
    QString m_model, m_name;
};

} // namespace

// A "Chromecast Ultra" needs six seconds between one session's end and the next one's sound: the
// CONNECT tells its receiver application to wait what is left of them; other models never wait.
TEST_F(CastvaleSession, AChromecastUltraStoppedUnderSixSecondsAgoIsToldToWaitTheRest)
{
    struct Case { const char *model; double stoppedAgo; double predelay; }; // stoppedAgo < 0: never
    const Case cases[] = {
        {"Chromecast Ultra", 2.0, 4.0},
        {"Chromecast Ultra", 6.5, 0.0},
        {"Chromecast Ultra", -1.0, 0.0},
        {"Chromecast", 2.0, 0.0},
    };
    int serial = 0;
    for (const Case &c : cases) {
        const QString what = QStringLiteral("%1 stopped %2 s ago").arg(c.model).arg(c.stoppedAgo);
        auto session = CXCastvaleDevice::initWithService(
            std::make_shared<ModelService>(fixture.address(), c.model, QStringLiteral("Predelay %1").arg(++serial)));
        if (c.stoppedAgo >= 0)
            session->setStopTime(au_now() - c.stoppedAgo);
        auto sessionRecorder = std::make_shared<SessionRecorder>();
        session->setDelegate(sessionRecorder);
        session->openConnection();
        const QJsonObject connect = fixture.take([](const QJsonObject &report) {
            return report.value("event") == QLatin1String("castvale")
                && report.value("request").toObject().value("type") == QLatin1String("CONNECT");
        });
        ASSERT_FALSE(connect.isEmpty()) << what.toStdString();
        const QJsonObject request = connect.value("request").toObject();
        EXPECT_EQ(request.value("model").toString(), c.model) << what.toStdString();
        // What is left of the six seconds when the CONNECT went, which is a moment after they were
        // counted from.
        const double predelay = request.value("predelay").toDouble(-1);
        EXPECT_LE(predelay, c.predelay) << what.toStdString();
        EXPECT_GE(predelay, std::max(0.0, c.predelay - 1.0)) << what.toStdString();
        ASSERT_TRUE(sessionRecorder->waitFor("start display")) << what.toStdString();
        session->setDelegate({});
        session->closeConnection();
    }
}

TEST_F(CastvaleSession, AReceiverAlreadyRunningTheApplicationIsNotLaunchedAgain)
{
    fixture.command({{"cmd", "apps"}, {"apps", QJsonArray{QJsonObject{
        {"appId", CXCastvaleMessageBus::appID()}, {"sessionId", "session-9"}, {"transportId", "transport-9"},
        {"displayName", "Castvale"}}}}});
    start();
    ASSERT_TRUE(recorder->waitFor("start display"));
    for (QJsonObject message = fixture.takeMessage(CXCastMessage_Namespace_RECEIVER, 1s); !message.isEmpty();
         message = fixture.takeMessage(CXCastMessage_Namespace_RECEIVER, 1s))
        EXPECT_NE(message.value("payload").toObject().value("type").toString(), "LAUNCH");
    // The session speaks to the running application's transport.
    const QJsonObject castvale = fixture.take([](const QJsonObject &report) {
        return report.value("event") == QLatin1String("message") && report.value("namespace") == CXCastvale_Namespace;
    });
    EXPECT_EQ(castvale.value("destination").toString(), "transport-9");
}

TEST_F(CastvaleSession, RefusalsWrongAnswersAndSilenceStopTheSessionWithTheirErrors)
{
    struct Case { QJsonObject settings; qint64 code; QString text; };
    const std::vector<Case> cases = {
        // A receiver application that never answers (the device itself keeps answering PINGs).
        {{{"formatsReply", "NONE"}}, CXCastError::Connection, "GET_SUPPORTED_FORMATS (request timed out)"},
        {{{"connectReply", "NONE"}}, CXCastError::Connection, "CONNECT (request timed out)"},
        // One that accepts CONNECT and never comes for its stream (a firewall on the stream port).
        {{{"openStream", false}}, CXCastError::Connection, "The receiver application never opened its stream (timed out)"},
        {{{"connectReply", "Device Busy"}}, CXCastError::DeviceBusy, "Device Busy"},
        {{{"connectReply", "Format Not Supported"}}, CXCastError::Format, "Format Not Supported"},
        {{{"connectReply", "Receiver on fire"}}, CXCastError::Connection, "Receiver on fire"},
        {{{"connectReply", "WRONG_TYPE"}}, CXCastError::Protocol, "CONNECT (invalid response type)"},
        {{{"formats", QJsonArray{QJsonObject{{"format", "lpcm"}, {"channels", 1}, {"rate", 48000}},
                                 QJsonObject{{"format", "aac"}, {"channels", 2}, {"rate", 48000}}}}},
         CXCastError::Format, "Supported Format Not Available"},
    };
    for (const Case &c : cases) {
        CastDevice own;
        QJsonObject command = c.settings;
        command.insert("cmd", "castvale");
        own.command(command);
        auto recorder = std::make_shared<SessionRecorder>();
        auto session = CXCastvaleDevice::initWithService(CXCastvaleService::initWithSocketAddress(own.address()));
        session->setDelegate(recorder);
        QElapsedTimer clock;
        clock.start();
        session->openConnection();
        ASSERT_TRUE(recorder->waitFor("stop")) << c.text.toStdString();
        // Told within ten seconds of being switched on, whichever step went unanswered.
        EXPECT_LT(clock.elapsed(), 10000) << c.text.toStdString();
        ASSERT_TRUE(recorder->error().has_value());
        EXPECT_EQ(recorder->error()->domain(), CXCastErrorDomain);
        EXPECT_EQ(recorder->error()->code(), c.code) << c.text.toStdString();
        EXPECT_EQ(recorder->error()->localizedDescription(), c.text);
        // The channel stays open after a failed start: the node closes it.
        EXPECT_FALSE(recorder->events().contains("close"));
        EXPECT_GT(session->getStopTime(), 0);
        session->setDelegate({});
        session->closeConnection();
    }
}

TEST_F(CastvaleSession, AnotherSenderTakingTheDeviceEndsTheSessionWithUserAbort)
{
    start();
    ASSERT_TRUE(recorder->waitFor("start display"));
    const testenv::ProcessResult sender = testenv::run(
        QStringLiteral("node"), {testenv::sourceDir() + QStringLiteral("/tests/peers/cast_sender.js"), QStringLiteral("127.0.0.1"),
                                 QString::number(fixture.port), QStringLiteral("CC1AD845")}, 30s);
    EXPECT_TRUE(sender.out.contains("\"launched\":\"CC1AD845\"")) << sender.out.toStdString() << sender.err.toStdString() << (sender.timedOut ? " (timed out)" : "");
    ASSERT_TRUE(recorder->waitFor("close"));
    ASSERT_TRUE(recorder->error().has_value());
    EXPECT_EQ(recorder->error()->code(), CXCastError::ConnectionUserAbort);
    EXPECT_EQ(recorder->error()->localizedDescription(), "User Abort");
}

// ---- The node and the records ----

namespace {

class DisplayRecorder : public CXCastvaleNodeDelegate
{
public:
    void castvaleNode(CXCastvaleNode *, bool displaySupported) override { told << displaySupported; }
    QList<bool> told;
};

/// The types of the control packets the fixture received, in order, until `last` arrives.
QStringList controlPacketsUntil(CastDevice &fixture, const QString &last)
{
    QStringList types;
    testenv::waitUntil([&] {
        const QJsonObject packet = fixture.take([](const QJsonObject &report) { return report.value("event") == QLatin1String("packet"); }, 1s);
        if (!packet.isEmpty())
            types << packet.value("json").toObject().value("type").toString();
        return types.endsWith(last);
    }, 30s);
    return types;
}

class BrowserRecorder : public CXCastvaleBrowserDelegate
{
public:
    void castvaleBrowserDidFindService(CXCastvaleBrowser *, const std::shared_ptr<CXCastvaleService> &service) override
    {
        found << service;
    }
    void castvaleBrowserDidRemoveService(CXCastvaleBrowser *, const std::shared_ptr<CXCastvaleService> &service) override
    {
        removed << service;
    }
    QList<std::shared_ptr<CXCastvaleService>> found, removed;
};

} // namespace

TEST_F(CastvaleSession, TheNodeForwardsChangesOnlyAndReplaysThemWhenTheReceiverConnects)
{
    const auto node = std::make_shared<CXCastvaleNode>();
    const auto display = std::make_shared<DisplayRecorder>();
    node->setDelegate(display);
    node->setService(CXCastvaleService::initWithSocketAddress(fixture.address()));
    node->setVolumeLevel(0.5f);
    node->setVolumeLevel(0.5f);
    node->setLatencyOffset(0.1f);
    node->setBadge({{CXCastvaleBadgeLabel, QStringLiteral("Streamed from Zizarid")}});
    node->setMetadata({{CXCastvaleMetadataTitle, QStringLiteral("Song")}});
    EXPECT_EQ(node->preferredRate(), 48000.0);

    node->willStart();
    ASSERT_FALSE(fixture.takeEvent("stream-open").isEmpty());
    EXPECT_EQ(controlPacketsUntil(fixture, "SET_VOLUME_MUTED"),
              (QStringList{"SET_BADGE", "SET_METADATA", "SET_LATENCY_OFFSET", "SET_VOLUME_LEVEL", "SET_VOLUME_MUTED"}));
    EXPECT_TRUE(testenv::waitUntil([&] { return display->told == QList<bool>{true}; }, 10s));
    ASSERT_TRUE(node->isReceiverConnected());

    // The same volume again sends nothing; a new one goes once.
    node->setVolumeLevel(0.5f);
    node->setVolumeLevel(0.7f);
    node->setVolumeMuted(true);
    EXPECT_EQ(controlPacketsUntil(fixture, "SET_VOLUME_MUTED"), (QStringList{"SET_VOLUME_LEVEL", "SET_VOLUME_MUTED"}));

    // Stopped and started again: badge and metadata are gone, the rest is replayed.
    node->didStop();
    EXPECT_FALSE(node->isReceiverConnected());
    ASSERT_FALSE(fixture.takeEvent("stream-close").isEmpty());
    node->willStart();
    ASSERT_FALSE(fixture.takeEvent("stream-open").isEmpty());
    EXPECT_EQ(controlPacketsUntil(fixture, "SET_VOLUME_MUTED"),
              (QStringList{"SET_LATENCY_OFFSET", "SET_VOLUME_LEVEL", "SET_VOLUME_MUTED"}));
    node->didStop();
}

TEST_F(CastvaleSession, ABrowserFindsTheAdvertisedDeviceWhichResolvesToItsAddress)
{
    const auto browser = CXCastvaleBrowser::init();
    const auto recorder = std::make_shared<BrowserRecorder>();
    browser->setDelegate(recorder);
    browser->start();
    QProcess publisher;
    publisher.start(QStringLiteral("avahi-publish"), {QStringLiteral("-s"), QStringLiteral("Browsed Cast"), QStringLiteral("_googlecast._tcp"),
                                                      QString::number(fixture.port), QStringLiteral("md=Fixture Model")});
    ASSERT_TRUE(publisher.waitForStarted());
    // Other tests may advertise devices of their own meanwhile: this one is known by its name.
    const auto named = [](const QList<std::shared_ptr<CXCastvaleService>> &services) {
        for (const auto &service : services)
            if (service->name() == QLatin1String("Browsed Cast"))
                return service;
        return std::shared_ptr<CXCastvaleService>();
    };
    ASSERT_TRUE(testenv::waitUntil([&] { return named(recorder->found) != nullptr; }, 20s));
    const auto service = named(recorder->found);
    EXPECT_TRUE(browser->services().contains(service));

    std::mutex lock;
    std::optional<QList<QByteArray>> resolved;
    service->resolveWithTimeout(10, [&](const QList<QByteArray> &addresses) {
        std::lock_guard guard(lock);
        resolved = addresses;
    });
    ASSERT_TRUE(testenv::waitUntil([&] { std::lock_guard guard(lock); return resolved.has_value(); }, 20s));
    EXPECT_TRUE(resolved->contains(fixture.address())) << resolved->size();
    EXPECT_EQ(service->model(), "Fixture Model");

    testenv::stopProcess(publisher);
    EXPECT_TRUE(testenv::waitUntil([&] { return named(recorder->removed) == service; }, 20s));
    EXPECT_FALSE(browser->services().contains(service));
    browser->stop();
}

// A capture whose clock runs slower than ours (as a sound card's may, or one that loses frames)
// is followed: its packets keep their place against the receiver's clock instead of drifting
// ahead of it for as long as the stream runs.
TEST_F(CastvaleSession, AStreamFromASlowerCaptureClockKeepsTime)
{
    fixture.command({{"cmd", "castvale"}, {"offsetNs", "5000000000"}, {"jitterMs", 1}});
    start();
    ASSERT_TRUE(recorder->waitFor("start display"));
    ASSERT_FALSE(fixture.takeEvent("stream-open").isEmpty());
    ASSERT_TRUE(testenv::waitUntil([&] { return clockReady(); }, 60s)) << "no clock from the TIMESTAMP replies";

    // 0.08 % slow (eight times what a cheap crystal is off): 9.6 ms behind after the 12 s.
    playTone(12.0, 1000, 0.0008);
    ASSERT_FALSE(fixture.takeEvent("first-audio").isEmpty());
    QJsonObject analysis;
    ASSERT_TRUE(testenv::waitUntil([&] {
        fixture.command({{"cmd", "analyse"}, {"frequency", 1000}});
        analysis = fixture.takeEvent("analysis", 2s);
        return analysis.value("frames").toInt() >= 12 * 48000 - 480;
    }, 10s));
    const double moved = (analysis.value("leadLast").toDouble() - analysis.value("leadFirst").toDouble()) / 48.0;
    std::printf("[ clock ] the stream's lead on the receiver's clock moved %.3f ms in 12 s; %d time-stamp jumps\n", moved,
                analysis.value("gaps").toInt());
    // Followed a millisecond a second once a second of stamps is a millisecond late: it stays
    // within that millisecond and a second's drift or two; not followed, 9.6 ms.
    EXPECT_LE(std::fabs(moved), 4.0) << "the stream drifted with the capture's slower clock";
    EXPECT_EQ(fixture.count("invalid-packet"), 0);
}

