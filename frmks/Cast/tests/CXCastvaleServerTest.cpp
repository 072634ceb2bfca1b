// The stream server with a QWebSocket client standing in for the receiver: the packet layout and
// the sample conversion, the status checks, the clock sync from set round trips and its stale
// replies, how the stream keeps to the clock, and the clients it refuses.

#include "Cast/CXCastvaleServer.h"
#include "Cast/CXDispatch.h"

#include "TestEnv.h"

#include "dovovuzorazkit2/LMAudioBuffer.h"
#include "foundation/JSONSerialization.h"
#include "zirorez/au_time.h"

#include <QTimer>
#include <QWebSocket>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using namespace std::chrono_literals;

struct Packet {
    QVariantMap json;
    QByteArray data;
};

// The receiver's side of the socket: every packet parsed, replies on demand.
class Receiver
{
public:
    explicit Receiver(const QString &url)
    {
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray &message) {
            const auto be32 = [&](int at) { return qFromBigEndian<quint32>(message.constData() + at); };
            const quint32 jsonLength = be32(8);
            Packet packet;
            packet.json = JSONSerialization::JSONObjectWithData(message.mid(16, jsonLength)).toMap();
            packet.data = message.mid(16 + ((jsonLength + 3) & ~3u), be32(12));
            if (packet.json.value("type") == QLatin1String("TIMESTAMP") && !roundTrips.isEmpty()) {
                // Answered after the round trip given, stamped with the receiver's time at its middle.
                const int milliseconds = roundTrips.takeFirst();
                const QVariant sequenceID = packet.json.value("sequenceID");
                const qint64 stamp = receiverTime(au_abstime() + au_nanoseconds_to_abstime(uint64_t(milliseconds) * 500'000));
                QTimer::singleShot(milliseconds, Qt::PreciseTimer, &socket, [this, sequenceID, stamp] {
                    send({{"type", "TIMESTAMP"}, {"sequenceID", sequenceID}, {"timestamp", stamp}});
                    ++answered;
                });
            }
            packets << packet;
        });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
        socket.open(QUrl(url));
    }
    bool waitOpen() { return testenv::waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10s); }
    /// The next packet of the type, waiting for it.
    std::optional<Packet> take(const QString &type, std::chrono::milliseconds timeout = 10s)
    {
        std::optional<Packet> found;
        testenv::waitUntil([&] {
            for (qsizetype i = 0; i < packets.size(); ++i) {
                if (packets[i].json.value("type").toString() == type) {
                    found = packets.takeAt(i);
                    return true;
                }
            }
            return false;
        }, timeout);
        return found;
    }
    void send(const QVariantMap &message)
    {
        socket.sendTextMessage(QString::fromUtf8(JSONSerialization::dataWithJSONObject(message)));
        socket.flush();
    }

    /// The receiver's clock: 48 samples a millisecond of host time.
    static qint64 receiverTime(uint64_t hostTime) { return qint64(au_abstime_to_nanoseconds(hostTime) * 48 / 1000000); }

    QWebSocket socket;
    QList<Packet> packets;
    bool closed = false;
    /// Round trips (ms) of the next TIMESTAMP requests, answered by themselves; how many were.
    QList<int> roundTrips;
    int answered = 0;
};

class StreamServer : public ::testing::Test
{
protected:
    void onQueue(const std::function<void()> &block) { dispatch_sync_recursive(*queue, block); }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1%2").arg(server->port()).arg(server->path()); }
    bool served()
    {
        return testenv::waitUntil([&] {
            bool connected = false;
            onQueue([&] { connected = server->connected(); });
            return connected;
        }, 10s);
    }
    /// Answers TIMESTAMP requests at once from a clock 48 samples a millisecond, until the clock is there.
    void buildClock(Receiver &receiver)
    {
        ASSERT_TRUE(testenv::waitUntil([&] {
            if (const auto request = receiver.take("TIMESTAMP", 0ms))
                receiver.send({{"type", "TIMESTAMP"}, {"sequenceID", request->json.value("sequenceID")},
                               {"timestamp", qint64(au_abstime_to_nanoseconds(au_abstime()) * 48 / 1000000)}});
            bool ready = false;
            onQueue([&] { ready = server->hasClock(); });
            return ready;
        }, 30s));
    }

    std::shared_ptr<DispatchQueue> queue = std::make_shared<DispatchQueue>(QStringLiteral("test.castvale.server"));
    std::shared_ptr<CXCastvaleServer> server = CXCastvaleServer::initWithQueue(queue, {});
};

} // namespace

TEST(StreamServerPacket, LayoutAndPadding)
{
    const QByteArray json = "abcde";
    const uint8_t data[3] = {1, 2, 3};
    ASSERT_EQ(CXCastvaleServer::packetLength(5, 3), 28u);
    uint8_t packet[28];
    std::memset(packet, 0xAA, sizeof packet);
    CXCastvaleServer::writePacket(packet, json, data, 3);
    const uint8_t header[16] = {0, 0, 0, 1, 0, 0, 0, 28, 0, 0, 0, 5, 0, 0, 0, 3};
    EXPECT_EQ(std::memcmp(packet, header, 16), 0);
    EXPECT_EQ(std::memcmp(packet + 16, "abcde", 5), 0);
    EXPECT_EQ(packet[24], 1);
    EXPECT_EQ(packet[26], 3);
    EXPECT_EQ(CXCastvaleServer::packetLength(0, 0), 16u);
    EXPECT_EQ(CXCastvaleServer::packetLength(8, 4 * 480), 16u + 8 + 1920);
}

// The audio packet's JSON is written by hand; it must be what the JSON writer makes of the object.
TEST(StreamServerPacket, AudioJSONIsWhatTheJSONWriterWrites)
{
    struct Case { uint32_t frames, sequenceID; bool status; uint64_t timestamp; };
    const Case cases[] = {
        {480, 1, true, 0},
        {4096, 4294967295u, false, (uint64_t(1) << 60) - 1},
        {0, 0, false, 1},
        {1, 10, true, 987654321012ull},
    };
    for (const Case &c : cases) {
        const QByteArray expected = JSONSerialization::dataWithJSONObject(
            QVariantMap{{"type", "AUDIO_LPCM"}, {"frames", qint64(c.frames)}, {"sequenceID", qint64(c.sequenceID)},
                        {"status", c.status}, {"timestamp", quint64(c.timestamp)}});
        char json[CXCastvaleServer::kAudioJSONCapacity];
        const size_t length = CXCastvaleServer::writeAudioJSON(json, c.frames, c.sequenceID, c.status, c.timestamp);
        EXPECT_EQ(QByteArray(json, qsizetype(length)), expected);
    }
}

TEST(StreamServerPacket, SampleConversion)
{
    struct Case { float in; uint8_t high, low; };
    const Case cases[] = {
        {1.0f, 0x7F, 0xFF}, {0.99997f, 0x7F, 0xFF}, {0.9999694f, 0x7F, 0xFF}, {2.5f, 0x7F, 0xFF},
        {0.5f, 0x40, 0x00}, {-0.5f, 0xC0, 0x00}, {-1.0f, 0x80, 0x00}, {-7.0f, 0x80, 0x00},
        {0.0f, 0x00, 0x00}, {NAN, 0x00, 0x00}, {-NAN, 0x00, 0x00}, {INFINITY, 0x7F, 0xFF}, {-INFINITY, 0x80, 0x00},
        // Truncated toward zero.
        {1.9f / 32768.0f, 0x00, 0x01}, {-1.9f / 32768.0f, 0xFF, 0xFF},
    };
    for (const Case &c : cases) {
        uint8_t out[2] = {0x55, 0x55};
        CXCastvaleServer::convertSamples(&c.in, 1, out);
        EXPECT_EQ(out[0], c.high) << c.in;
        EXPECT_EQ(out[1], c.low) << c.in;
    }
}

TEST_F(StreamServer, AudioWithoutAClientIsDroppedAndTheFirstPacketCarriesAStatusCheck)
{
    LMAudioBuffer buffer(2, 4, 48000);
    buffer.reset(2, 4, 48000);
    for (uint32_t i = 0; i < 4; ++i)
        buffer.channel(0)[i] = buffer.channel(1)[i] = 0.5f;
    {
        // Sent while no client is served: dropped, not delivered to the next client.
        auto lonely = CXCastvaleServer::initWithQueue(queue, {});
        onQueue([&] { lonely->sendAudio(buffer, 100); });
        Receiver late(QStringLiteral("ws://127.0.0.1:%1%2").arg(lonely->port()).arg(lonely->path()));
        ASSERT_TRUE(late.waitOpen());
        EXPECT_FALSE(late.take("AUDIO_LPCM", 300ms));
        queue->sync([&] { lonely.reset(); });
    }

    Receiver receiver(url());
    ASSERT_TRUE(receiver.waitOpen());
    ASSERT_TRUE(served());
    onQueue([&] {
        server->sendAudio(buffer, 1000);
        server->sendAudio(buffer, 1004);
    });
    const auto first = receiver.take("AUDIO_LPCM");
    const auto second = receiver.take("AUDIO_LPCM");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->json.value("status").toBool()) << "the first packet after start carries a check";
    EXPECT_FALSE(second->json.value("status").toBool()) << "within 5 s the next one does not";
    EXPECT_EQ(first->json.value("timestamp").toLongLong(), 1000);
    EXPECT_EQ(first->json.value("frames").toInt(), 4);
    EXPECT_EQ(second->json.value("sequenceID").toLongLong(), first->json.value("sequenceID").toLongLong() + 1);
    EXPECT_EQ(first->data, QByteArray::fromHex("4000400040004000400040004000 4000"));

    // The check's reply takes it off the list; an unknown one changes nothing.
    int pending = 0;
    onQueue([&] { pending = server->statusCheckCount(); });
    EXPECT_EQ(pending, 1);
    receiver.send({{"type", "STATUS"}, {"sequenceID", 999}});
    receiver.send({{"type", "STATUS"}, {"sequenceID", first->json.value("sequenceID")}});
    EXPECT_TRUE(testenv::waitUntil([&] {
        onQueue([&] { pending = server->statusCheckCount(); });
        return pending == 0;
    }, 5s));
}

TEST_F(StreamServer, StaleTimestampRepliesAreIgnoredAndTheClockIsTheReceivers)
{
    Receiver receiver(url());
    ASSERT_TRUE(receiver.waitOpen());
    const auto request = receiver.take("TIMESTAMP");
    ASSERT_TRUE(request);
    // Another request goes out (an audio packet counts too): the first one's reply is stale.
    LMAudioBuffer buffer(2, 10, 48000);
    buffer.reset(2, 10, 48000);
    buffer.silence();
    onQueue([&] { server->sendAudio(buffer, 0); });
    receiver.send({{"type", "TIMESTAMP"}, {"sequenceID", request->json.value("sequenceID")}, {"timestamp", 5}});
    // Malformed replies: ignored too.
    receiver.send({{"type", "TIMESTAMP"}, {"sequenceID", "x"}, {"timestamp", 5}});
    receiver.send({{"type", "TIMESTAMP"}, {"timestamp", -5}});
    receiver.send({{"type", 7}});
    const auto next = receiver.take("TIMESTAMP");
    ASSERT_TRUE(next);
    int samples = -1;
    onQueue([&] { samples = int(server->timestamps().size()); });
    EXPECT_EQ(samples, 0) << "a stale or malformed reply went into the clock";

    buildClock(receiver);
    const uint64_t now = au_abstime();
    uint64_t clockTime = 0;
    onQueue([&] { clockTime = server->receiverSampleTime(now); });
    const double expected = double(au_abstime_to_nanoseconds(now)) * 48 / 1e6;
    EXPECT_NEAR(double(clockTime), expected, 48 * 5) << "the clock is not the receiver's";
    // Once built, no more requests.
    receiver.packets.clear();
    EXPECT_FALSE(receiver.take("TIMESTAMP", 700ms));
}

// The clock is made of TIMESTAMP round trips: each sample puts the receiver's answer at the middle
// of its round trip, samples that took twice the quickest or longer are dropped, and the clock
// comes once exactly five are left, through their average.
TEST_F(StreamServer, TheClockIsTheAverageOfFiveRoundTripsWithinTwiceTheQuickestTakenAtTheirMiddle)
{
    Receiver receiver(url());
    ASSERT_TRUE(receiver.waitOpen());
    const auto samples = [&] {
        QList<double> latencies; // ms
        onQueue([&] {
            for (const QVariant &sample : server->timestamps())
                latencies << double(au_abstime_to_nanoseconds(sample.toMap().value("latency").toULongLong())) / 1e6;
        });
        return latencies;
    };
    const auto hasClock = [&] {
        bool ready = false;
        onQueue([&] { ready = server->hasClock(); });
        return ready;
    };
    // The second round trip takes more than twice the first: it goes, and five replies leave four.
    // (Long round trips: a busy machine's own delays in answering count little against them.)
    receiver.roundTrips = {100, 400, 110, 120, 130};
    ASSERT_TRUE(testenv::waitUntil([&] { return receiver.answered == 5 && samples().size() == 4; }, 10s))
        << samples().size();
    EXPECT_FALSE(hasClock()) << "a clock from four samples";
    for (const double latency : samples())
        EXPECT_LT(latency, 200.0);
    // The sixth makes five.
    receiver.roundTrips = {140};
    ASSERT_TRUE(testenv::waitUntil(hasClock, 10s));
    const QList<double> kept = samples();
    ASSERT_EQ(kept.size(), 5);
    EXPECT_GE(kept.first(), 100.0);
    EXPECT_LT(kept.last(), 200.0);
    // Taken at their middles, the samples put the clock on the receiver's to within what the
    // machine's own delays make it (a few milliseconds); taken when the replies came, it would be
    // off by half a round trip (60 ms).
    const uint64_t now = au_abstime();
    uint64_t ours = 0;
    onQueue([&] { ours = server->receiverSampleTime(now); });
    EXPECT_NEAR(double(ours), double(Receiver::receiverTime(now)), 48.0 * 5) << "samples off the clock";
    // Once built, no more requests.
    receiver.packets.clear();
    EXPECT_FALSE(receiver.take("TIMESTAMP", 700ms));
}

// The stream is stamped as the device does it: each 10 ms buffer at the receiver time of its host
// time. A stream that is off the clock (the capture line moved) keeps its packets following on
// from each other and works the difference off with frames added or dropped, 0.4 % at most; only
// a difference of a tenth of a second or more makes it leave its time line for the clock's.
TEST_F(StreamServer, TheStreamFollowsTheClockWithPacketsThatFollowOnAndJumpsOnlyForBigMoves)
{
    Receiver receiver(url());
    ASSERT_TRUE(receiver.waitOpen());
    buildClock(receiver);
    LMAudioBuffer buffer(2, 480, 48000);
    buffer.reset(2, 480, 48000);
    for (uint32_t i = 0; i < 480; ++i)
        buffer.channel(0)[i] = buffer.channel(1)[i] = 0.5f;
    LMAudioBuffer setter(2, 10, 48000);
    setter.reset(2, 10, 48000);
    setter.silence();
    const uint64_t start = au_abstime();
    int64_t packet = 0; // the stream's position on the host clock, in 10 ms buffers
    const auto hostTime = [&] { return start + au_nanoseconds_to_abstime(uint64_t(packet) * 10'000'000); };

    struct Case { const char *what; int64_t offset; bool jumps; };
    const Case cases[] = {
        {"15 samples behind the clock", 15, false},
        {"15 samples ahead of it", -15, false},
        {"just under a tenth of a second ahead", -4790, false},
        {"a tenth of a second behind", 4800, true},
        {"a tenth of a second ahead", -4800, true},
    };
    for (const Case &c : cases) {
        // A short packet (too short to be changed) sets the stream `offset` off the clock.
        uint64_t clockNow = 0, added = 0, dropped = 0, jumps = 0;
        onQueue([&] {
            // The clock's own time (a second on is a jump, which answers it), whatever the stream's.
            clockNow = server->receiverSampleTime(hostTime() + au_nanoseconds_to_abstime(1'000'000'000)) - 48000;
            server->sendAudio(setter, clockNow - 10 - uint64_t(c.offset));
            added = server->framesAdded();
            dropped = server->framesDropped();
            jumps = server->jumps();
        });
        ASSERT_TRUE(receiver.take("AUDIO_LPCM")) << c.what; // the short one
        QList<std::pair<uint64_t, int64_t>> sent; // stamp, frames
        for (int i = 0; i < 30; ++i, ++packet) {
            onQueue([&] { server->sendAudio(buffer, server->receiverSampleTime(hostTime())); });
        }
        for (int i = 0; i < 30; ++i) {
            const auto audio = receiver.take("AUDIO_LPCM");
            ASSERT_TRUE(audio) << c.what;
            sent << std::pair{audio->json.value("timestamp").toULongLong(), audio->json.value("frames").toLongLong()};
            EXPECT_EQ(audio->data.size(), audio->json.value("frames").toLongLong() * 4) << c.what;
            EXPECT_EQ(audio->data.left(8), QByteArray::fromHex("4000400040004000")) << c.what;
        }
        uint64_t addedNow = 0, droppedNow = 0, jumpsNow = 0;
        onQueue([&] {
            addedNow = server->framesAdded();
            droppedNow = server->framesDropped();
            jumpsNow = server->jumps();
        });
        EXPECT_EQ(jumpsNow - jumps, c.jumps ? 1u : 0u) << c.what;
        int breaks = 0;
        for (qsizetype i = 1; i < sent.size(); ++i) {
            breaks += sent[i].first != sent[i - 1].first + uint64_t(sent[i - 1].second);
            // 0.4 % at most: two frames of a 480-frame packet.
            EXPECT_LE(std::abs(sent[i].second - 480), 2) << c.what;
        }
        EXPECT_EQ(breaks, 0) << c.what;
        if (c.jumps) {
            // The first packet went to the clock's time; the rest followed on from it.
            EXPECT_EQ(addedNow - added + droppedNow - dropped, 0u) << c.what;
            continue;
        }
        // The first packet followed on from the one that set the offset.
        EXPECT_EQ(sent[0].first, clockNow - uint64_t(c.offset)) << c.what;
        if (std::abs(c.offset) < 50) {
            // Worked off within the 30 packets, to within the clock's rounding.
            const int64_t worked = c.offset > 0 ? int64_t(addedNow - added) : -int64_t(droppedNow - dropped);
            EXPECT_NEAR(double(worked), double(c.offset), 2.0) << c.what;
        }
    }
}

TEST_F(StreamServer, AWrongPathOrASecondClientIsRefused)
{
    Receiver wrong(QStringLiteral("ws://127.0.0.1:%1/0000").arg(server->port()));
    EXPECT_TRUE(testenv::waitUntil([&] { return wrong.closed || wrong.socket.state() == QAbstractSocket::UnconnectedState; }, 10s));
    bool connected = true;
    onQueue([&] { connected = server->connected(); });
    EXPECT_FALSE(connected);

    Receiver first(url());
    ASSERT_TRUE(first.waitOpen());
    ASSERT_TRUE(served());
    Receiver second(url());
    EXPECT_TRUE(testenv::waitUntil([&] { return second.closed; }, 10s)) << "a second client was kept";
    onQueue([&] { server->sendVolumeMuted(true); });
    EXPECT_TRUE(first.take("SET_VOLUME_MUTED"));
    EXPECT_TRUE(second.packets.isEmpty());
}

TEST_F(StreamServer, TeardownWhileTheReceiverTalksDoesNotWait)
{
    // Replies and closes race with destruction from the session's queue: the work loop never waits
    // for the queue, so the destruction returns.
    for (int round = 0; round < 20; ++round) {
        auto own = CXCastvaleServer::initWithQueue(queue, {});
        Receiver receiver(QStringLiteral("ws://127.0.0.1:%1%2").arg(own->port()).arg(own->path()));
        ASSERT_TRUE(receiver.waitOpen());
        for (int i = 0; i < 50; ++i)
            receiver.send({{"type", "TIMESTAMP"}, {"sequenceID", i}, {"timestamp", i}});
        queue->sync([&] { own.reset(); });
    }
}
