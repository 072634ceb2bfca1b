// A session's RTP connections on loopback, with a socket standing for the sender: syncs and
// retransmissions on the control port, gaps asked for again in the form senders answer, timing
// replies taken only when they answer our own requests, audio decrypted only with a session key,
// and nothing taken from any host but the session's sender.
#include "LoopbackUDPSocket.h"
#include "RTPRecorder.h"
#include "RTPTestPackets.h"
#include "TestEnv.h"

#include "zirorez/RTPFromTime.h"

#include <QScopeGuard>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace std::chrono_literals;
using namespace receivertest;
using testenv::LoopbackUDPSocket;

namespace {

QByteArray datagram(const std::vector<uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

/// A sync packet: header, the timestamp playing now, its NTP time, the next timestamp.
QByteArray syncPacket(uint32_t timestamp, double time, uint32_t next, int length = 20)
{
    QByteArray packet(20, '\0');
    packet[0] = char(0x80);
    packet[1] = char(0xD4);
    packet[3] = 0x07;
    qToBigEndian(timestamp, packet.data() + 4);
    const uint64_t ntp = RTPFromTime(time);
    std::memcpy(packet.data() + 8, &ntp, 8);
    qToBigEndian(next, packet.data() + 16);
    packet.resize(length);
    return packet;
}

/// A retransmission as senders send it on the control port: a 4-byte header, then the packet.
QByteArray resentPacket(const std::vector<uint8_t> &original)
{
    return QByteArray::fromHex("80d60001") + datagram(original);
}

const auto kSample = [](int i) { return int16_t((i * 523) % 32000 - 16000); };

std::vector<uint8_t> audioPacket(uint16_t number, uint32_t timestamp = 0)
{
    return rtpPacket(0x60, number, timestamp, verbatimALAC(352, 0, kSample));
}

/// The audio and control connections of one session, wired through the recording owner, and
/// the sender's audio and control sockets.
struct Session
{
    explicit Session(const char *senderHost = "127.0.0.1") : owner(senderHost)
    {
        consumer = std::make_shared<RecordingConsumer>();
        audio = SVSRTPAudioConnection::connectionWithOwner(&owner, consumer, 0);
        control = SVSRTPControlConnection::connectionWithOwner(&owner, 0);
        owner.audio = audio.get();
        owner.control = control.get();
        if (audio && control) {
            control->setRemoteAddress(senderControl.port());
            audio->run();
            control->run();
        }
    }
    ~Session()
    {
        owner.signaler->signalClose();
        if (audio)
            audio->stop();
        if (control)
            control->stop();
    }

    RTPTestOwner owner;
    std::shared_ptr<RecordingConsumer> consumer;
    std::unique_ptr<SVSRTPAudioConnection> audio;
    std::unique_ptr<SVSRTPControlConnection> control;
    LoopbackUDPSocket senderAudio;
    LoopbackUDPSocket senderControl;
};

bool logged(const RTPTestOwner &owner, const QString &text)
{
    for (const QString &line : owner.logCopy())
        if (line.contains(text))
            return true;
    return false;
}

TEST(SVSRTPControlConnection, TakesTwentyByteSyncsOnly)
{
    Session session;
    ASSERT_TRUE(session.audio && session.control);
    struct Case
    {
        int length;
        const char *logLine; // null: taken
    };
    const Case cases[] = {{19, "Bad sync packet data 80d40007"}, {21, "Bad sync packet length 21"}, {20, nullptr}};
    for (const Case &c : cases) {
        const int syncsBefore = session.owner.syncs;
        ASSERT_TRUE(session.senderControl.sendTo(uint16_t(session.control->port()), syncPacket(1000, 1765600000.5, 12025, c.length)));
        if (c.logLine) {
            EXPECT_TRUE(testenv::waitUntil([&] { return logged(session.owner, QLatin1String(c.logLine)); }, 10s)) << c.length;
            EXPECT_EQ(session.owner.syncs, syncsBefore) << c.length;
        } else {
            ASSERT_TRUE(testenv::waitUntil([&] { return session.owner.syncs > syncsBefore; }, 10s));
            EXPECT_EQ(session.owner.lastSyncTimestamp, 1000u);
            EXPECT_TRUE(logged(session.owner, QStringLiteral("Received sync header, timestamp 1000  nowPlaying 1765600000.500000  "
                                                             "nextTimestamp 12025  latency 11025")));
        }
    }
    // The sync told the player when to play and that it may start.
    std::lock_guard guard(session.consumer->lock);
    EXPECT_EQ(session.consumer->starts, 1);
    ASSERT_FALSE(session.consumer->timeDeltas.empty());
    EXPECT_NEAR(session.consumer->timeDeltas.back(), 1000 / 44100.0 - 1765600000.5, 1e-3);
}

TEST(SVSRTPAudioConnection, AsksForGapsAndTakesRetransmissionsFromTheControlPort)
{
    Session session;
    ASSERT_TRUE(session.audio && session.control);
    const uint16_t audioPort = uint16_t(session.audio->port());
    for (uint16_t number : {10, 11, 14})
        ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(number, number * 352u))));
    ASSERT_TRUE(testenv::waitUntil([&] { return session.audio->packetsReceived() == 3; }, 10s));
    EXPECT_EQ(session.audio->packetsLost(), 2u);
    {
        std::lock_guard guard(session.owner.rtpLock);
        ASSERT_EQ(session.owner.newNumbers.size(), 3u);
        EXPECT_EQ(session.owner.newNumbers[2].first, 14);
        EXPECT_EQ(session.owner.newNumbers[2].second, (SVSRTPSequenceRange{12, 2}));
    }
    // Asked for with the marker bit set, at the sender's control port.
    const auto request = session.senderControl.receive(10s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->toHex(), "80d50001000c0002");

    // The sender answers on our control port; the audio path takes them as old packets.
    for (uint16_t number : {12, 13})
        ASSERT_TRUE(session.senderControl.sendTo(uint16_t(session.control->port()), resentPacket(audioPacket(number, number * 352u))));
    ASSERT_TRUE(testenv::waitUntil([&] { return session.consumer->hasSequenceNumber(12) && session.consumer->hasSequenceNumber(13); }, 10s));
    EXPECT_EQ(session.audio->packetsReceived(), 5u);
    {
        std::lock_guard guard(session.owner.rtpLock);
        EXPECT_EQ(session.owner.oldNumbers, (std::vector<uint16_t>{12, 13}));
    }
    EXPECT_EQ(session.control->resendManager().count(), 0u);
    // Each decoded to the packet's audio.
    for (const auto &packet : session.consumer->packetsCopy()) {
        ASSERT_EQ(packet.samples.size(), 704u);
        EXPECT_EQ(packet.samples[703], float(kSample(703)) / 32768.0f);
    }
}

TEST(SVSRTPAudioConnection, DecryptsOnlyOnceTheSessionHasKeyAndIV)
{
    Session session;
    ASSERT_TRUE(session.audio && session.control);
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray iv = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
    const std::vector<uint8_t> plain = verbatimALAC(352, 0, kSample);
    const std::vector<uint8_t> encrypted = encrypt(key, iv, plain);
    const uint16_t port = uint16_t(session.audio->port());
    struct Step
    {
        const char *name;
        const QByteArray *key;
        const QByteArray *iv;
        const std::vector<uint8_t> *payload;
    };
    const Step steps[] = {
        {"no key: plain ALAC plays", nullptr, nullptr, &plain},
        {"a key without IV is not used", &key, nullptr, &plain},
        {"key and IV: decrypted", nullptr, &iv, &encrypted},
    };
    uint16_t number = 100;
    for (const Step &step : steps) {
        if (step.key)
            session.audio->setAESKey(*step.key);
        if (step.iv)
            session.audio->setAESIV(*step.iv);
        ASSERT_TRUE(session.senderAudio.sendTo(port, datagram(rtpPacket(0x60, number, 0, *step.payload))));
        ASSERT_TRUE(testenv::waitUntil([&] { return session.consumer->hasSequenceNumber(number); }, 10s)) << step.name;
        const auto packets = session.consumer->packetsCopy();
        ASSERT_EQ(packets.back().samples.size(), 704u) << step.name;
        for (size_t i = 0; i < 704; ++i)
            ASSERT_EQ(packets.back().samples[i], float(kSample(int(i))) / 32768.0f) << step.name << " " << i;
        ++number;
    }
}

TEST(SVSRTPConnection, TakesNothingFromAnotherHost)
{
    Session session;
    ASSERT_TRUE(session.audio && session.control);
    LoopbackUDPSocket stranger("127.0.0.2");
    const uint16_t audioPort = uint16_t(session.audio->port());
    const uint16_t controlPort = uint16_t(session.control->port());
    ASSERT_TRUE(stranger.sendTo(audioPort, datagram(audioPacket(500))));
    ASSERT_TRUE(stranger.sendTo(controlPort, syncPacket(1, 1.0, 2)));
    ASSERT_TRUE(stranger.sendTo(controlPort, resentPacket(audioPacket(501))));
    // The sender's own packets after them arrive; the stranger's never counted.
    ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(7))));
    ASSERT_TRUE(session.senderControl.sendTo(controlPort, syncPacket(3, 2.0, 4)));
    ASSERT_TRUE(testenv::waitUntil([&] { return session.audio->packetsReceived() == 1 && session.owner.syncs == 1; }, 10s));
    EXPECT_EQ(session.owner.lastSyncTimestamp, 3u);
    EXPECT_EQ(session.owner.resentPackets, 0);
    EXPECT_FALSE(session.consumer->hasSequenceNumber(500));
    EXPECT_EQ(session.owner.packets, 2);
}

TEST(SVSRTPTimingConnection, TakesOnlyRepliesToItsOwnRequests)
{
    RTPTestOwner owner;
    LoopbackUDPSocket senderTiming;
    LoopbackUDPSocket stranger("127.0.0.2");
    auto timing = SVSRTPTimingConnection::connectionWithAddress(senderTiming.port(), &owner, 0);
    ASSERT_TRUE(timing);
    // As the session does before it lets go of its connections, also when a check below fails.
    const auto closeFirst = qScopeGuard([&] {
        owner.signaler->signalClose();
        timing->stop();
    });
    std::atomic<double> now{1765600000.0};
    timing->setClock([&] { return now.load(); });
    EXPECT_TRUE(std::isnan(timing->clockDelta()));
    timing->run();

    const auto ping = senderTiming.receive(10s);
    ASSERT_TRUE(ping);
    ASSERT_EQ(ping->size(), 32);
    EXPECT_EQ(ping->left(4).toHex(), "80d20007");
    const uint64_t sentAt = RTPFromTime(now);
    EXPECT_EQ(ping->mid(24), QByteArray(reinterpret_cast<const char *>(&sentAt), 8));
    const auto reply = [](const QByteArray &originate, double received, double sent) {
        QByteArray packet(32, '\0');
        packet[0] = char(0x80);
        packet[1] = char(0xD3);
        packet[3] = 0x07;
        packet.replace(8, 8, originate);
        const uint64_t r = RTPFromTime(received), x = RTPFromTime(sent);
        packet.replace(16, 8, QByteArray(reinterpret_cast<const char *>(&r), 8));
        packet.replace(24, 8, QByteArray(reinterpret_cast<const char *>(&x), 8));
        return packet;
    };
    const uint16_t port = uint16_t(timing->port());
    // Unsolicited (a sender's own first packet), from another host, and of the wrong length:
    // none moves the clock.
    ASSERT_TRUE(senderTiming.sendTo(port, reply(ping->mid(24).replace(0, 1, "\x01"), 1765600100.0, 1765600100.0)));
    ASSERT_TRUE(stranger.sendTo(port, reply(ping->mid(24), 1765600200.0, 1765600200.0)));
    ASSERT_TRUE(senderTiming.sendTo(port, reply(ping->mid(24), 1765600300.0, 1765600300.0).left(31)));
    // Our request answered: the first measurement is the delta, (r + x) / 2 - (o + n) / 2.
    ASSERT_TRUE(senderTiming.sendTo(port, reply(ping->mid(24), 1765600010.0, 1765600010.0)));
    ASSERT_TRUE(testenv::waitUntil([&] { return owner.clockDeltas == 1; }, 10s));
    EXPECT_NEAR(timing->clockDelta(), 10.0, 1e-6);
    EXPECT_NEAR(owner.clockDelta, 10.0, 1e-6);
    EXPECT_TRUE(logged(owner, QStringLiteral("bad timing packet")));

    // The next measurement is smoothed: 0.8 x delta + 0.2 x measured.
    now = 1765600500.0;
    timing->sendInitialPings();
    std::optional<QByteArray> next;
    while ((next = senderTiming.receive(10s)) && next->mid(24) == ping->mid(24)) {
    }
    ASSERT_TRUE(next);
    ASSERT_TRUE(senderTiming.sendTo(port, reply(next->mid(24), 1765600520.0, 1765600520.0)));
    ASSERT_TRUE(testenv::waitUntil([&] { return owner.clockDeltas == 2; }, 10s));
    EXPECT_NEAR(timing->clockDelta(), 0.8 * 10.0 + 0.2 * 20.0, 1e-6);
    EXPECT_EQ(owner.clockDeltas, 2);
}

} // namespace
