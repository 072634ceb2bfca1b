// A session's RTP connections on loopback, with a socket standing for the sender: syncs and
// retransmissions on the control port, gaps asked for again in the form senders answer, timing
// replies taken only when they answer our own requests, audio decrypted only with a session key,
// nothing taken from any host but the session's sender nor from another socket of its host
// whenever that speaks, a sender followed when its sockets move, a stream that begins below the
// sender's latency played, and nothing ended by an empty datagram.
#include "LoopbackUDPSocket.h"
#include "RTPRecorder.h"
#include "RTPTestPackets.h"
#include "TestEnv.h"

#include "dezovurodarazar/SVSRTPAudioPacketPlayer.h"
#include "dezovurodarazar/SVSRTPSyncFilter.h"
#include "dovovuzorazkit2/LMVirtualClock.h"
#include "zirorez/RTPFromTime.h"
#include "zirorez/au_time.h"

#include <QScopeGuard>
#include <QtEndian>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
struct RTPSession
{
    explicit RTPSession(const char *senderHost = "127.0.0.1", FNBindAddress bindAddress = FNBindAddress::Any,
                        std::shared_ptr<SVSRTPAudioPacketConsumer> player = nullptr)
        : owner(senderHost)
    {
        owner.bindAddress = bindAddress;
        consumer = std::make_shared<RecordingConsumer>();
        audio = SVSRTPAudioConnection::connectionWithOwner(&owner, player ? player : consumer, 0);
        control = SVSRTPControlConnection::connectionWithOwner(&owner, 0);
        owner.audio = audio.get();
        owner.control = control.get();
        if (audio && control) {
            control->setRemoteAddress(senderControl.port());
            audio->run();
            control->run();
        }
    }
    ~RTPSession()
    {
        owner.signaler->signalClose();
        if (audio)
            audio->stop();
        if (control)
            control->stop();
    }

    /// The sender's sync from its control socket, as senders send the first: the stream's first
    /// packet, `first`, is to play a quarter second on.
    bool startStream(uint32_t first)
    {
        const int before = owner.syncs;
        return senderControl.sendTo(uint16_t(control->port()), syncPacket(first - 11025, 1765600000.0, first))
            && testenv::waitUntil([&] { return owner.syncs > before; }, 10s);
    }

    /// Answers the resend requests that come to the sender's control socket within `wait` with
    /// `packetFor` of each number (the sender's copy: it keeps what it sent); whether any came.
    bool answerRequests(const std::function<QByteArray(uint16_t)> &packetFor, std::chrono::milliseconds wait)
    {
        bool any = false;
        while (const auto request = senderControl.receive(any ? 0ms : wait)) {
            any = true;
            const auto first = qFromBigEndian<uint16_t>(request->constData() + 4);
            const auto count = qFromBigEndian<uint16_t>(request->constData() + 6);
            // What it never sent, a sender does not send again (empty).
            for (uint16_t i = 0; i < count; ++i)
                if (const QByteArray packet = packetFor(uint16_t(first + i)); !packet.isEmpty())
                    senderControl.sendTo(uint16_t(control->port()), QByteArray::fromHex("80d60001") + packet);
        }
        return any;
    }
    /// The sender's first audio packet, after its first sync: the session asks the sender for it
    /// again before it takes the socket as the sender's, and the sender resends it.
    bool sendFirstPacket(const QByteArray &packet)
    {
        return senderAudio.sendTo(uint16_t(audio->port()), packet) && answerRequests([&](uint16_t) { return packet; }, 10s)
            && testenv::waitUntil([&] { return audio->packetsReceived() >= 1; }, 10s);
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
    RTPSession session;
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
            EXPECT_EQ(session.owner.lastSyncTimestamp, 1000);
            EXPECT_TRUE(logged(session.owner, QStringLiteral("Received sync header, timestamp 1000  nowPlaying 1765600000.500000  "
                                                             "nextTimestamp 12025  latency 11025")));
        }
    }
    // The sync told the player when to play and that it may start. The sync is counted before
    // the player hears of it, so a busy machine can look in between: wait for the start itself.
    ASSERT_TRUE(testenv::waitUntil([&] {
        std::lock_guard guard(session.consumer->lock);
        return session.consumer->starts > 0;
    }, 10s));
    std::lock_guard guard(session.consumer->lock);
    EXPECT_EQ(session.consumer->starts, 1);
    ASSERT_FALSE(session.consumer->timeDeltas.empty());
    EXPECT_NEAR(session.consumer->timeDeltas.back(), 1000 / 44100.0 - 1765600000.5, 1e-3);
}

TEST(SVSRTPAudioConnection, AsksForGapsAndTakesRetransmissionsFromTheControlPort)
{
    RTPSession session;
    ASSERT_TRUE(session.audio && session.control);
    ASSERT_TRUE(session.startStream(10 * 352u));
    const uint16_t audioPort = uint16_t(session.audio->port());
    ASSERT_TRUE(session.sendFirstPacket(datagram(audioPacket(10, 10 * 352u))));
    for (uint16_t number : {11, 14})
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
    const auto rerequestLines = [&] {
        return session.owner.logCopy().filter(QStringLiteral("Rerequesting packets")).size();
    };
    EXPECT_EQ(rerequestLines(), 2) << "the first packet, asked for once, and the gap";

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

TEST(SVSRTPAudioConnection, TakesEveryPacketOfABurstAndWhatComesWhileItGathers)
{
    // The audio thread takes the packets that gathered since it last looked, several at once:
    // more than one read holds, a retransmission and a stranger's packet among them, packets
    // that come while it waits, and a pause after which it waits for the next one.
    RTPSession session;
    ASSERT_TRUE(session.audio && session.control);
    ASSERT_TRUE(session.startStream(100 * 352u));
    const uint16_t audioPort = uint16_t(session.audio->port());
    ASSERT_TRUE(session.sendFirstPacket(datagram(audioPacket(100, 100 * 352u))));
    LoopbackUDPSocket neighbour;
    for (uint16_t number = 101; number <= 130; ++number) {
        if (number == 110)
            continue; // lost, and sent again below
        ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(number, number * 352u))));
        if (number % 7 == 0) {
            ASSERT_TRUE(neighbour.sendTo(audioPort, datagram(audioPacket(uint16_t(number + 1000), 0))));
            ASSERT_TRUE(session.senderAudio.sendTo(audioPort, QByteArray()));
        }
        if (number == 120)
            ASSERT_TRUE(session.senderControl.sendTo(uint16_t(session.control->port()), resentPacket(audioPacket(110, 110 * 352u))));
        if (number % 10 == 5)
            std::this_thread::sleep_for(7ms);
    }
    ASSERT_TRUE(testenv::waitUntil([&] { return session.audio->packetsReceived() == 31; }, 10s));
    // After a pause the stream goes on.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(131, 131 * 352u))));
    ASSERT_TRUE(testenv::waitUntil([&] { return session.audio->packetsReceived() == 32; }, 10s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(session.audio->packetsReceived(), 32u) << "nothing but the sender's packets";
    for (uint16_t number = 100; number <= 131; ++number)
        EXPECT_TRUE(session.consumer->hasSequenceNumber(number)) << number;
    std::lock_guard guard(session.owner.rtpLock);
    std::vector<uint16_t> fresh;
    for (const auto &[number, missing] : session.owner.newNumbers)
        fresh.push_back(number);
    std::vector<uint16_t> expected;
    for (uint16_t number = 100; number <= 131; ++number)
        if (number != 110)
            expected.push_back(number);
    EXPECT_EQ(fresh, expected) << "in the order sent";
    EXPECT_EQ(session.owner.oldNumbers, (std::vector<uint16_t>{110}));
    EXPECT_TRUE(session.owner.errors.empty());
}

TEST(SVSRTPAudioConnection, AsksForGapsWithoutALogLineWhenNobodyReadsTheLog)
{
    RTPSession session;
    ASSERT_TRUE(session.audio && session.control);
    session.owner.logging = false;
    ASSERT_TRUE(session.startStream(10 * 352u));
    const uint16_t audioPort = uint16_t(session.audio->port());
    ASSERT_TRUE(session.sendFirstPacket(datagram(audioPacket(10, 10 * 352u))));
    for (uint16_t number : {11, 14})
        ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(number, number * 352u))));
    const auto request = session.senderControl.receive(10s);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->toHex(), "80d50001000c0002");
    EXPECT_TRUE(session.owner.logCopy().filter(QStringLiteral("Rerequesting packets")).isEmpty());
}

TEST(SVSRTPAudioConnection, DecryptsOnlyOnceTheSessionHasKeyAndIV)
{
    RTPSession session;
    ASSERT_TRUE(session.audio && session.control);
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray iv = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
    const std::vector<uint8_t> plain = verbatimALAC(352, 0, kSample);
    const std::vector<uint8_t> encrypted = encrypt(key, iv, plain);
    ASSERT_TRUE(session.startStream(0));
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
        const QByteArray packet = datagram(rtpPacket(0x60, number, 0, *step.payload));
        if (number == 100)
            ASSERT_TRUE(session.sendFirstPacket(packet));
        else
            ASSERT_TRUE(session.senderAudio.sendTo(port, packet));
        ASSERT_TRUE(testenv::waitUntil([&] { return session.consumer->hasSequenceNumber(number); }, 10s)) << step.name;
        const auto packets = session.consumer->packetsCopy();
        ASSERT_EQ(packets.back().samples.size(), 704u) << step.name;
        for (size_t i = 0; i < 704; ++i)
            ASSERT_EQ(packets.back().samples[i], float(kSample(int(i))) / 32768.0f) << step.name << " " << i;
        ++number;
    }
}

TEST(SVSRTPConnection, TakesNothingFromAnotherHostAndIsNotEndedByAnEmptyDatagram)
{
    RTPSession session;
    ASSERT_TRUE(session.audio && session.control);
    LoopbackUDPSocket stranger("127.0.0.2");
    const uint16_t audioPort = uint16_t(session.audio->port());
    const uint16_t controlPort = uint16_t(session.control->port());
    ASSERT_TRUE(stranger.sendTo(audioPort, datagram(audioPacket(500))));
    ASSERT_TRUE(stranger.sendTo(controlPort, syncPacket(1, 1.0, 2)));
    ASSERT_TRUE(stranger.sendTo(controlPort, resentPacket(audioPacket(501))));
    // An empty datagram, from anyone, once stopped the connection's reading as if the sender had
    // hung up, and with it the session.
    for (LoopbackUDPSocket *from : {&stranger, &session.senderAudio, &session.senderControl})
        for (const uint16_t port : {audioPort, controlPort})
            ASSERT_TRUE(from->sendTo(port, QByteArray()));
    // The sender's own packets after them arrive; the stranger's never counted.
    // Asked for its first packet again, the sender resends it: that makes its socket the stream's.
    ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(7))));
    ASSERT_TRUE(session.senderControl.sendTo(controlPort, syncPacket(3, 2.0, 4)));
    ASSERT_TRUE(session.answerRequests([](uint16_t) { return datagram(audioPacket(7)); }, 10s));
    ASSERT_TRUE(testenv::waitUntil([&] { return session.audio->packetsReceived() == 1 && session.owner.syncs == 1; }, 10s));
    EXPECT_EQ(session.owner.lastSyncTimestamp, 3);
    EXPECT_EQ(session.owner.resentPackets, 1);
    EXPECT_FALSE(session.consumer->hasSequenceNumber(500));
    EXPECT_EQ(session.owner.packets, 3);
    std::lock_guard guard(session.owner.rtpLock);
    EXPECT_TRUE(session.owner.errors.empty()) << session.owner.errors.front().debugDescription().toStdString();
}

TEST(SVSRTPConnection, TakesNothingFromAnotherSocketOfTheSendersHostWhenEverItSpeaksAndEmptyDatagramsEndNothing)
{
    RTPSession session("127.0.0.1", FNBindAddress::Loopback);
    ASSERT_TRUE(session.audio && session.control);
    const uint16_t audioPort = uint16_t(session.audio->port());
    const uint16_t controlPort = uint16_t(session.control->port());
    // The sockets listen where the server does, here on 127.0.0.1 alone: the same port on
    // another address is free.
    for (uint16_t port : {audioPort, controlPort}) {
        const int other = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(0x7F000002);
        EXPECT_EQ(::bind(other, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << port;
        ::close(other);
    }

    // Another program on the sender's host speaks first: a stream of its own, a sync and a
    // retransmission. Taking the first socket heard from as the sender's once shut the sender out.
    LoopbackUDPSocket neighbour;
    for (uint16_t number = 0; number < 20; ++number)
        ASSERT_TRUE(neighbour.sendTo(audioPort, datagram(audioPacket(uint16_t(1000 + number), 5000000u + number * 352u))));
    ASSERT_TRUE(neighbour.sendTo(controlPort, syncPacket(4988975, 1.0, 5000000)));
    ASSERT_TRUE(neighbour.sendTo(controlPort, resentPacket(audioPacket(999, 5000000u - 352u))));
    std::this_thread::sleep_for(100ms); // read before the sender's

    // The sender's first packets: its audio, then its sync from the control port it named.
    ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(7))));
    ASSERT_TRUE(session.senderControl.sendTo(controlPort, syncPacket(3, 2.0, 4)));
    // The neighbour's packets are asked about too: the sender resends only what it sent.
    ASSERT_TRUE(testenv::waitUntil([&] {
        session.answerRequests([](uint16_t n) { return n == 7 ? datagram(audioPacket(7)) : QByteArray(); }, 0ms);
        return session.audio->packetsReceived() == 1 && session.owner.syncs == 1;
    }, 10s));

    // Empty datagrams from it and from the sender, and packets near the sender's: the next number
    // with the last one's timestamp, a sync off the sender's timeline, an earlier number resent.
    for (const LoopbackUDPSocket *from : {&neighbour, &session.senderAudio, &session.senderControl}) {
        ASSERT_TRUE(from->sendTo(audioPort, QByteArray()));
        ASSERT_TRUE(from->sendTo(controlPort, QByteArray()));
    }
    ASSERT_TRUE(neighbour.sendTo(audioPort, datagram(audioPacket(8))));
    ASSERT_TRUE(neighbour.sendTo(controlPort, syncPacket(900000, 3.0, 911025)));
    ASSERT_TRUE(neighbour.sendTo(controlPort, resentPacket(audioPacket(6))));

    // The sender goes on and is heard; nothing else was.
    ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(9, 704))));
    ASSERT_TRUE(session.senderControl.sendTo(controlPort, syncPacket(5, 4.0, 6)));
    ASSERT_TRUE(testenv::waitUntil([&] { return session.audio->packetsReceived() >= 2 && session.owner.syncs >= 2; }, 10s));
    std::this_thread::sleep_for(100ms); // anything that was going to be taken has been by now
    EXPECT_EQ(session.audio->packetsReceived(), 2u);
    EXPECT_EQ(session.owner.syncs, 2);
    EXPECT_EQ(session.owner.lastSyncTimestamp, 5);
    EXPECT_EQ(session.owner.resentPackets, 1) << "the sender's first packet, asked for";
    for (uint16_t number : {6, 8, 999, 1000, 1019})
        EXPECT_FALSE(session.consumer->hasSequenceNumber(number)) << number;
    EXPECT_TRUE(session.consumer->hasSequenceNumber(7));
    EXPECT_TRUE(session.consumer->hasSequenceNumber(9));
    EXPECT_EQ(session.owner.packets, 5) << "only the sender's packets count for the session's health";
    EXPECT_TRUE(session.owner.errors.empty()) << session.owner.errors.front().debugDescription().toStdString();
}

TEST(SVSRTPConnection, FollowsASenderWhoseSocketsMoveWhenWhatItSendsProvesItIsTheSameStream)
{
    // Half way through, the sender's audio and control sockets move (a restarted socket, a NAT
    // that bound it anew: what went to the old ports is lost from then on), with 5 % of its audio
    // lost on the way. The stream plays on from the new sockets, the gaps are asked for where the
    // sender now is, and what it resends from there is taken: every packet arrives.
    RTPSession session;
    ASSERT_TRUE(session.audio && session.control);
    const uint16_t audioPort = uint16_t(session.audio->port());
    const uint16_t controlPort = uint16_t(session.control->port());
    constexpr int kPackets = 250, kMoveAt = 125;
    constexpr uint16_t kFirstNumber = 65500; // the numbers wrap on the way
    constexpr uint32_t kFirstTimestamp = 3000000;
    const auto timestampOf = [](uint16_t number) { return kFirstTimestamp + uint16_t(number - kFirstNumber) * 352u; };
    LoopbackUDPSocket movedAudio, movedControl;
    const LoopbackUDPSocket *audioFrom = &session.senderAudio;
    const LoopbackUDPSocket *controlFrom = &session.senderControl;
    int requestsAfterMove = 0, resentAfterMove = 0;
    const auto answerRequests = [&](bool moved) {
        while (const auto request = controlFrom->receive(0ms)) {
            ASSERT_EQ(request->size(), 8);
            requestsAfterMove += moved;
            const auto first = qFromBigEndian<uint16_t>(request->constData() + 4);
            const auto count = qFromBigEndian<uint16_t>(request->constData() + 6);
            for (uint16_t i = 0; i < count; ++i) {
                const auto number = uint16_t(first + i);
                ASSERT_TRUE(controlFrom->sendTo(controlPort, resentPacket(audioPacket(number, timestampOf(number)))));
                resentAfterMove += moved;
            }
        }
    };
    // Syncs as senders send them, the packet sent next to play a quarter second after the one
    // playing now (more often than senders do, so that several come after the move).
    const auto sync = [&](uint16_t next) {
        return controlFrom->sendTo(controlPort, syncPacket(timestampOf(next) - 11025, 1765600000.0, timestampOf(next)));
    };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPackets; ++i) {
        const auto number = uint16_t(kFirstNumber + i);
        // The stream's own pace, which its syncs follow.
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 352 * 1000000 / 44100));
        if (i == kMoveAt) {
            // Nothing reaches the old sockets any more.
            audioFrom = &movedAudio;
            controlFrom = &movedControl;
        }
        if (i % 50 == 0)
            ASSERT_TRUE(sync(number));
        if (i % 20 != 7)
            ASSERT_TRUE(audioFrom->sendTo(audioPort, datagram(audioPacket(number, timestampOf(number)))));
        ASSERT_NO_FATAL_FAILURE(answerRequests(i >= kMoveAt));
    }
    const auto allArrived = [&] {
        for (int i = 0; i < kPackets; ++i)
            if (!session.consumer->hasSequenceNumber(uint16_t(kFirstNumber + i)))
                return false;
        return true;
    };
    testenv::waitUntil([&] {
        answerRequests(true);
        return allArrived();
    }, 5s);
    for (int i = 0; i < kPackets; ++i)
        EXPECT_TRUE(session.consumer->hasSequenceNumber(uint16_t(kFirstNumber + i))) << "packet " << i;
    EXPECT_GT(requestsAfterMove, 0) << "no gap was asked for at the sender's new control socket";
    EXPECT_GT(resentAfterMove, 0);
    // The syncs from the new control socket set the timeline once the old one was gone: the
    // audio moved after it last spoke.
    EXPECT_GE(session.owner.syncs, 4);
    std::lock_guard guard(session.owner.rtpLock);
    EXPECT_TRUE(session.owner.errors.empty()) << session.owner.errors.front().debugDescription().toStdString();
}

namespace {

/// What another socket of the sender's host does to a session while the sender plays. It sees
/// the stream (numbers, timestamps, the sender's timeline) but holds no session key.
enum class Attack {
    SpeaksFirst,            // 20 packets just before the sender's first, a sync and a retransmission
    SpeaksFirstAsTheSender, // the same with the sender's own first numbers
    NextThenJump,           // the sender's next packet before it, then one far ahead
    Syncs,                  // a sync on the sender's timeline from its own port, every second
    LaterTimelineSyncs,     // syncs that claim a timeline half a second later
    CopiesFirst,            // every packet, numbered and stamped as the sender's, before the sender's
};

struct HostileCase
{
    Attack attack;
    bool encrypted;
    uint16_t jump = 0;
};

std::string hostileCaseName(const testing::TestParamInfo<HostileCase> &info)
{
    static const char *const names[] = {"SpeaksFirst", "SpeaksFirstAsTheSender", "NextThenJump", "Syncs", "LaterTimelineSyncs", "CopiesFirst"};
    return std::string(names[int(info.param.attack)]) + (info.param.jump ? std::to_string(info.param.jump) : "")
           + (info.param.encrypted ? "Encrypted" : "Clear");
}

class HostileSocket : public testing::TestWithParam<HostileCase>
{
};

} // namespace

TEST_P(HostileSocket, TheSendersSignalPlaysBitForBitAndNothingElse)
{
    // The sender plays 250 packets at its pace, syncs once a second and answers resend requests;
    // 5 % of its audio is lost on the way. Another socket of its host attacks meanwhile. Whatever
    // it does, every packet the player gets is the sender's, every one of the sender's reaches
    // it, no more count as lost than were, every request reaches the sender and only the
    // sender's syncs set the timeline.
    const HostileCase c = GetParam();
    RTPSession session;
    ASSERT_TRUE(session.audio && session.control);
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray otherKey = QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    const QByteArray iv = QByteArray::fromHex("ffeeddccbbaa99887766554433221100");
    if (c.encrypted) {
        session.audio->setAESKey(key);
        session.audio->setAESIV(iv);
    }
    const uint16_t audioPort = uint16_t(session.audio->port());
    const uint16_t controlPort = uint16_t(session.control->port());
    constexpr int kPackets = 250;
    constexpr uint16_t kFirst = 65450; // the numbers wrap on the way
    constexpr uint32_t kFirstTimestamp = 7000000;
    constexpr double kSenderTime = 1765600000.0;
    const auto timestampOf = [](uint16_t number) { return uint32_t(kFirstTimestamp + int16_t(uint16_t(number - kFirst)) * 352); };
    const auto senderSample = [](uint16_t number, int i) { return int16_t((int(number) * 7919 + i * 523) % 30000 - 15000); };
    const auto injectedSample = [](int i) { return int16_t(i % 2 ? 12345 : -12345); };
    const auto packet = [&](uint16_t number, bool injected) {
        const std::vector<uint8_t> plain =
            injected ? verbatimALAC(352, 0, injectedSample) : verbatimALAC(352, 0, [&](int i) { return senderSample(number, i); });
        return datagram(rtpPacket(0x60, number, timestampOf(number), c.encrypted ? encrypt(injected ? otherKey : key, iv, plain) : plain));
    };
    // The sender's timeline: the packet sent next plays a quarter second after what plays now.
    const auto sync = [&](uint16_t next, int32_t shift = 0) {
        const double time = kSenderTime + double(uint16_t(next - kFirst)) * 352 / 44100.0;
        return syncPacket(timestampOf(next) - 11025 + uint32_t(shift), time, timestampOf(next) + uint32_t(shift));
    };
    LoopbackUDPSocket neighbour, neighbourControl;
    std::set<uint16_t> requested;
    int sentUpTo = 0; // the sender has what it sent (or lost on the way) and nothing else
    const auto answerRequests = [&] {
        while (const auto request = session.senderControl.receive(0ms)) {
            ASSERT_EQ(request->size(), 8);
            const auto from = qFromBigEndian<uint16_t>(request->constData() + 4);
            const auto count = qFromBigEndian<uint16_t>(request->constData() + 6);
            for (uint16_t i = 0; i < count; ++i) {
                const auto number = uint16_t(from + i);
                requested.insert(number);
                if (uint16_t(number - kFirst) < sentUpTo) {
                    ASSERT_TRUE(session.senderControl.sendTo(controlPort, QByteArray::fromHex("80d60001") + packet(number, false)));
                }
            }
        }
    };

    if (c.attack == Attack::SpeaksFirst || c.attack == Attack::SpeaksFirstAsTheSender) {
        const uint16_t from = c.attack == Attack::SpeaksFirst ? uint16_t(kFirst - 20) : kFirst;
        for (uint16_t i = 0; i < 20; ++i)
            ASSERT_TRUE(neighbour.sendTo(audioPort, packet(uint16_t(from + i), true)));
        ASSERT_TRUE(neighbourControl.sendTo(controlPort, sync(from)));
        ASSERT_TRUE(neighbourControl.sendTo(controlPort, QByteArray::fromHex("80d60001") + packet(uint16_t(kFirst + 1), true)));
        std::this_thread::sleep_for(50ms);
    }
    std::set<uint16_t> lost;
    int senderSyncs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPackets; ++i) {
        const auto number = uint16_t(kFirst + i);
        std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 352 * 1000000 / 44100));
        if (i % 125 == 0) {
            ASSERT_TRUE(session.senderControl.sendTo(controlPort, sync(number)));
            ++senderSyncs;
        }
        if (i % 125 == 60 && (c.attack == Attack::Syncs || c.attack == Attack::LaterTimelineSyncs)) {
            ASSERT_TRUE(neighbourControl.sendTo(controlPort, sync(number, c.attack == Attack::Syncs ? 0 : 22050)));
        }
        if (c.attack == Attack::CopiesFirst || (c.attack == Attack::NextThenJump && i == 100)) {
            ASSERT_TRUE(neighbour.sendTo(audioPort, packet(number, true)));
        }
        if (c.attack == Attack::NextThenJump && i == 100) {
            ASSERT_TRUE(neighbour.sendTo(audioPort, packet(uint16_t(number + c.jump), true)));
        }
        if (i % 20 == 7) {
            lost.insert(number);
        } else {
            ASSERT_TRUE(session.senderAudio.sendTo(audioPort, packet(number, false)));
        }
        sentUpTo = i + 1;
        ASSERT_NO_FATAL_FAILURE(answerRequests());
    }
    const auto allArrived = [&] {
        for (int i = 0; i < kPackets; ++i)
            if (!session.consumer->hasSequenceNumber(uint16_t(kFirst + i)))
                return false;
        return true;
    };
    testenv::waitUntil([&] {
        answerRequests();
        return allArrived();
    }, 5s);
    for (int i = 0; i < kPackets; ++i)
        EXPECT_TRUE(session.consumer->hasSequenceNumber(uint16_t(kFirst + i))) << "packet " << i << " never played";
    // Bit for bit, and nothing of the other socket's.
    int wrong = 0;
    for (const auto &played : session.consumer->packetsCopy()) {
        bool same = played.samples.size() == 704 && played.timestamp == timestampOf(played.sequenceNumber);
        for (size_t k = 0; same && k < 704; ++k)
            same = played.samples[k] == float(senderSample(played.sequenceNumber, int(k))) / 32768.0f;
        wrong += !same;
    }
    EXPECT_EQ(wrong, 0) << "packets played that are not the sender's";
    EXPECT_EQ(session.audio->packetsLost(), lost.size()) << "counted lost beyond the loss itself";
    for (uint16_t number : lost)
        EXPECT_TRUE(requested.count(number)) << number << " was not asked of the sender";
    EXPECT_FALSE(neighbourControl.receive(0ms)) << "a request went to the other socket";
    EXPECT_EQ(session.owner.syncs, senderSyncs) << "a sync from elsewhere set the timeline";
    std::lock_guard guard(session.owner.rtpLock);
    EXPECT_TRUE(session.owner.errors.empty()) << session.owner.errors.front().debugDescription().toStdString();
}

INSTANTIATE_TEST_SUITE_P(SVSRTPConnection, HostileSocket,
                         testing::Values(HostileCase{Attack::SpeaksFirst, false}, HostileCase{Attack::SpeaksFirst, true},
                                         HostileCase{Attack::SpeaksFirstAsTheSender, false},
                                         HostileCase{Attack::SpeaksFirstAsTheSender, true},
                                         HostileCase{Attack::NextThenJump, false, 20000}, HostileCase{Attack::NextThenJump, true, 20000},
                                         HostileCase{Attack::NextThenJump, false, 600}, HostileCase{Attack::NextThenJump, true, 600},
                                         HostileCase{Attack::Syncs, false}, HostileCase{Attack::Syncs, true},
                                         HostileCase{Attack::LaterTimelineSyncs, false}, HostileCase{Attack::LaterTimelineSyncs, true},
                                         HostileCase{Attack::CopiesFirst, false}, HostileCase{Attack::CopiesFirst, true}),
                         hostileCaseName);

TEST(SVSRTPControlConnection, AsksOnlyTheNamedPortWhileItSyncsThroughLossAndLateSyncsAndFollowsItOnceItIsGone)
{
    // The sender plays at its pace, syncs once a second from the port it named and answers
    // resend requests; one audio packet in 20 is lost. Another socket of its host replays every
    // sync the sender sends, on the sender's timeline. Two syncs lost in a row (at 5 % loss, one
    // pair in 400), or one lost and the next held up, leave the named port quiet for over three
    // seconds while the sender plays on: no request may go elsewhere (after two lost in a row,
    // requests once did). Only a named port that stays quiet longer than loss explains while
    // another keeps the timeline (the sender's control socket bound anew) is left for the other.
    struct Case
    {
        const char *what;
        std::vector<int> senderSyncs; // the packets before which the sender syncs
        std::set<int> lostSyncs;      // those of its syncs lost on the way from the named port
        int movesAt;                  // from this packet on, the sender syncs from a new port (-1: never)
        int packets;
    };
    const int quietPackets = int(std::ceil(SVSRTPControlConnection::kNamedQuietSeconds * 44100 / 352));
    std::vector<int> everySecond;
    for (int i = 0; i < 2 * quietPackets + 250; i += 125)
        everySecond.push_back(i);
    const Case cases[] = {
        {"two syncs lost in a row", everySecond, {125, 250}, -1, 500},
        {"a sync lost and the next 1.2 s late", {0, 125, 400, 525}, {125}, -1, 560},
        {"the control socket bound anew", everySecond, {}, 250, 250 + quietPackets + 125},
    };
    constexpr uint16_t kFirst = 65450;
    constexpr uint32_t kFirstTimestamp = 7000000;
    constexpr double kSenderTime = 1765600000.0;
    const auto timestampOf = [](uint16_t number) { return uint32_t(kFirstTimestamp + int16_t(uint16_t(number - kFirst)) * 352); };
    const auto packet = [&](uint16_t number) { return datagram(audioPacket(number, timestampOf(number))); };
    const auto sync = [&](uint16_t next) {
        const double time = kSenderTime + double(uint16_t(next - kFirst)) * 352 / 44100.0;
        return syncPacket(timestampOf(next) - 11025, time, timestampOf(next));
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RTPSession session;
        ASSERT_TRUE(session.audio && session.control);
        const uint16_t audioPort = uint16_t(session.audio->port());
        const uint16_t controlPort = uint16_t(session.control->port());
        LoopbackUDPSocket other;
        bool moved = false;
        int sentUpTo = 0;
        // The sender answers on its audio socket, as the system's own does: the named port then
        // speaks only when it syncs.
        const auto answerFrom = [&](const LoopbackUDPSocket &socket, int *requests) {
            while (const auto request = socket.receive(0ms)) {
                ASSERT_EQ(request->size(), 8);
                ++*requests;
                const auto from = qFromBigEndian<uint16_t>(request->constData() + 4);
                const auto count = qFromBigEndian<uint16_t>(request->constData() + 6);
                for (uint16_t k = 0; k < count; ++k) {
                    if (const auto number = uint16_t(from + k); uint16_t(number - kFirst) < sentUpTo) {
                        ASSERT_TRUE(session.senderAudio.sendTo(audioPort, packet(number)));
                    }
                }
            }
        };
        int toNamed = 0, toOther = 0;
        std::chrono::steady_clock::time_point lastNamedSync, firstRequestToOther;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < c.packets; ++i) {
            const auto number = uint16_t(kFirst + i);
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 352 * 1000000 / 44100));
            moved = c.movesAt >= 0 && i >= c.movesAt;
            if (std::find(c.senderSyncs.begin(), c.senderSyncs.end(), i) != c.senderSyncs.end()) {
                if (!moved && !c.lostSyncs.count(i)) {
                    ASSERT_TRUE(session.senderControl.sendTo(controlPort, sync(number)));
                    lastNamedSync = std::chrono::steady_clock::now();
                }
                // Seen on the way and sent again from the other socket at once; or the sender's
                // own, from its new socket.
                if (c.movesAt < 0 || moved) {
                    ASSERT_TRUE(other.sendTo(controlPort, sync(number)));
                }
            }
            if (i % 20 != 7) {
                ASSERT_TRUE(session.senderAudio.sendTo(audioPort, packet(number)));
            }
            sentUpTo = i + 1;
            // What reaches the old control socket once it moved is lost there; the sender hears
            // requests at its new one.
            if (moved) {
                while (session.senderControl.receive(0ms))
                    ++toNamed;
            } else {
                ASSERT_NO_FATAL_FAILURE(answerFrom(session.senderControl, &toNamed));
            }
            const int before = toOther;
            if (moved) {
                ASSERT_NO_FATAL_FAILURE(answerFrom(other, &toOther));
            } else {
                while (other.receive(0ms))
                    ++toOther;
            }
            if (before == 0 && toOther > 0)
                firstRequestToOther = std::chrono::steady_clock::now();
        }
        EXPECT_GT(toNamed, 0);
        if (c.movesAt < 0) {
            EXPECT_EQ(toOther, 0) << "requests went to another socket while the named port synced";
            // Whatever the syncs did, every packet came, asked for at the named port.
            EXPECT_TRUE(testenv::waitUntil([&] {
                answerFrom(session.senderControl, &toNamed);
                for (int i = 0; i < c.packets; ++i)
                    if (!session.consumer->hasSequenceNumber(uint16_t(kFirst + i)))
                        return false;
                return true;
            }, 5s)) << "packets missing";
        } else {
            EXPECT_GT(toOther, 0) << "no request reached the sender's new control socket";
            // Not before the named port was quiet that long (a busy machine only delays it).
            if (toOther > 0) {
                EXPECT_GE(std::chrono::duration<double>(firstRequestToOther - lastNamedSync).count(),
                          SVSRTPControlConnection::kNamedQuietSeconds - 0.05);
            }
        }
    }
}

TEST(SVSRTPControlConnection, AStreamWhoseFirstTimestampIsBelowTheSendersLatencyPlaysFromItsFirstPacket)
{
    // The first sync says what plays now: the sender's latency (77,175 frames here) before the
    // first packet, so below timestamp 0 for a stream that begins below it. Placed on another
    // timeline than the packets', such a session once played nothing at all.
    constexpr double kOrigin = 1000.0; // the output's time 0 on our clock
    constexpr uint32_t kLatency = 77175;
    constexpr int kPackets = 40;
    for (const uint32_t first : {0u, 1000u, 70000u, 80000u}) {
        SCOPED_TRACE(first);
        const auto clock = std::make_shared<LMVirtualClock>();
        const auto player = SVSRTPAudioPacketPlayer::playerWithOutput(SVSAudioOutputOptions::waveFile({}, 10).withVirtualClock(clock, kOrigin));
        ASSERT_TRUE(player);
        RTPSession session("127.0.0.1", FNBindAddress::Any, player);
        ASSERT_TRUE(session.audio && session.control);
        session.audio->setClockDelta(0.0);
        // The first packet is to sound the latency after half a second, and a quarter second later here.
        ASSERT_TRUE(session.senderControl.sendTo(uint16_t(session.control->port()), syncPacket(first - kLatency, kOrigin + 0.5, first)));
        ASSERT_TRUE(testenv::waitUntil([&] { return session.owner.syncs == 1; }, 10s));
        for (int i = 0; i < kPackets; ++i) {
            ASSERT_TRUE(session.senderAudio.sendTo(uint16_t(session.audio->port()),
                                                   datagram(audioPacket(uint16_t(i), first + uint32_t(i) * 352u))));
            std::this_thread::sleep_for(1ms);
        }
        // The sender resends the first packet asked for.
        ASSERT_TRUE(session.answerRequests([&](uint16_t n) { return datagram(audioPacket(n, first + uint32_t(n) * 352u)); }, 10s));
        ASSERT_TRUE(testenv::waitUntil([&] { return session.audio->packetsReceived() == kPackets; }, 10s));
        const int64_t at = std::llround((0.5 + kLatency / 44100.0 + SVSRTPAudioPacketPlayer::latency()) * 44100.0);
        const int64_t end = at + kPackets * 352 + 1000;
        ASSERT_TRUE(clock->advance(uint64_t(end / 512 + 1)));
        EXPECT_EQ(player->firstFrameTimestamp(), int64_t(first));
        const std::vector<float> recording = player->waveRecording();
        ASSERT_GE(recording.size(), size_t(end) * 2);
        for (int64_t frame = at - 1000; frame < end; ++frame)
            for (int c = 0; c < 2; ++c) {
                const int64_t k = frame - at;
                const float want = k < 0 || k >= kPackets * 352 ? 0.0f : float(kSample(int(k % 352) * 2 + c)) / 32768.0f;
                ASSERT_EQ(recording[size_t(frame) * 2 + size_t(c)], want) << "frame " << frame;
            }
        session.owner.signaler->signalClose();
        player->stop();
    }
}

TEST(SVSRTPAudioConnection, ASenderThatSendsASecondBeforeItsFirstSyncPlaysFromItsFirstPacket)
{
    // A sender may send a second of audio before its first sync (the system's own sender does),
    // here after another socket of its host sent twenty packets of its own; and it may answer
    // resend requests on its control socket, or send the packets again from its audio socket (the
    // system's own sender does, at times a packet of its previous stream under the number asked
    // for). Asking the sender about the first packets only once a sync came once lost them, with
    // nothing to wake the session when a sender sent no more; a copy sent again from the audio
    // socket that is not the packet it sent started the socket's run of packets anew each time,
    // and the stream waited seconds for a run long enough to prove it, or for ever.
    enum class Resends { OnItsControlSocket, OnItsAudioSocket, AnotherStreamsOnItsAudioSocket };
    for (const Resends resends : {Resends::OnItsControlSocket, Resends::OnItsAudioSocket, Resends::AnotherStreamsOnItsAudioSocket}) {
        SCOPED_TRACE(int(resends));
        RTPSession session;
        ASSERT_TRUE(session.audio && session.control);
        const uint16_t audioPort = uint16_t(session.audio->port());
        constexpr int kPackets = 250, kBeforeSync = 128;
        constexpr uint16_t kFirst = 40000;
        constexpr uint32_t kFirstTimestamp = 1000;
        const auto packetOf = [](uint16_t number) {
            return datagram(audioPacket(number, kFirstTimestamp + uint32_t(uint16_t(number - kFirst)) * 352u));
        };
        LoopbackUDPSocket neighbour;
        for (uint16_t i = 0; i < 20; ++i)
            ASSERT_TRUE(neighbour.sendTo(audioPort, datagram(audioPacket(uint16_t(900 + i), 5000000u + i * 352u))));
        int sent = 0;
        const auto answer = [&] {
            while (const auto request = session.senderControl.receive(0ms)) {
                const auto from = qFromBigEndian<uint16_t>(request->constData() + 4);
                const auto count = qFromBigEndian<uint16_t>(request->constData() + 6);
                for (uint16_t i = 0; i < count; ++i) {
                    const auto number = uint16_t(from + i);
                    if (uint16_t(number - kFirst) >= sent)
                        continue; // never sent: nothing to send again
                    if (resends == Resends::OnItsAudioSocket)
                        session.senderAudio.sendTo(audioPort, packetOf(number));
                    else if (resends == Resends::AnotherStreamsOnItsAudioSocket)
                        session.senderAudio.sendTo(audioPort, datagram(audioPacket(number, uint32_t(uint16_t(number - kFirst)) * 352u)));
                    else
                        session.senderControl.sendTo(uint16_t(session.control->port()), resentPacket(audioPacket(number, kFirstTimestamp + uint32_t(uint16_t(number - kFirst)) * 352u)));
                }
            }
        };
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPackets; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(int64_t(i) * 352 * 1000000 / 44100));
            if (i == kBeforeSync)
                ASSERT_TRUE(session.senderControl.sendTo(uint16_t(session.control->port()),
                                                         syncPacket(kFirstTimestamp + uint32_t(i) * 352u - 77175, 1765600000.0,
                                                                    kFirstTimestamp + uint32_t(i) * 352u)));
            ASSERT_TRUE(session.senderAudio.sendTo(audioPort, packetOf(uint16_t(kFirst + i))));
            sent = i + 1;
            answer();
        }
        // The first sync came a second before the last packet: the socket is proven by then, or
        // never (nothing comes after it that could prove it).
        testenv::waitUntil([&] {
            answer();
            return session.consumer->hasSequenceNumber(uint16_t(kFirst + kPackets - 1));
        }, 10s);
        for (int i = 0; i < kPackets; ++i)
            EXPECT_TRUE(session.consumer->hasSequenceNumber(uint16_t(kFirst + i))) << "packet " << i;
        for (uint16_t i = 0; i < 20; ++i)
            EXPECT_FALSE(session.consumer->hasSequenceNumber(uint16_t(900 + i)));
        EXPECT_EQ(session.audio->packetsLost(), 0u);
    }
}

TEST(SVSRTPAudioConnection, APacketThatDoesNotDecodeCountsAsLost)
{
    RTPSession session;
    ASSERT_TRUE(session.audio && session.control);
    const uint16_t audioPort = uint16_t(session.audio->port());
    const auto sample = [](int i) { return int16_t(i); };
    ASSERT_TRUE(session.startStream(0));
    ASSERT_TRUE(session.sendFirstPacket(datagram(audioPacket(7))));
    // Its header promises a packet's samples; a hundred frames' worth follow.
    ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(rtpPacket(0x60, 8, 352, verbatimALAC(100, 352, sample, false)))));
    ASSERT_TRUE(session.senderAudio.sendTo(audioPort, datagram(audioPacket(9, 704))));
    ASSERT_TRUE(testenv::waitUntil([&] { return session.audio->packetsReceived() == 3; }, 10s));
    ASSERT_TRUE(testenv::waitUntil([&] { return session.consumer->hasSequenceNumber(9); }, 10s));
    EXPECT_FALSE(session.consumer->hasSequenceNumber(8));
    EXPECT_EQ(session.audio->packetsLost(), 1u);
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
    // A well-formed answer from another socket on the sender's host: the sender answers from the
    // timing port it named.
    LoopbackUDPSocket neighbour;
    ASSERT_TRUE(neighbour.sendTo(port, reply(ping->mid(24), 1765600400.0, 1765600400.0)));
    // Our request answered: the first measurement is the delta, (r + x) / 2 - (o + n) / 2.
    ASSERT_TRUE(senderTiming.sendTo(port, reply(ping->mid(24), 1765600010.0, 1765600010.0)));
    ASSERT_TRUE(testenv::waitUntil([&] { return owner.clockDeltas == 1; }, 10s));
    EXPECT_NEAR(timing->clockDelta(), 10.0, 1e-6);
    EXPECT_NEAR(owner.clockDelta, 10.0, 1e-6);
    EXPECT_TRUE(logged(owner, QStringLiteral("bad timing packet")));

    // Later replies: the delta is the offset measured by the reply with the shortest round trip
    // (its error bound, half the round trip, growing by 15 µs a second of age).
    const auto answerNextPing = [&](double replyAfter, double received, double sent) {
        timing->sendInitialPings();
        std::optional<QByteArray> next;
        while ((next = senderTiming.receive(10s)) && next->mid(24) == ping->mid(24)) {
        }
        if (!next)
            return false;
        // Drain the rest of the burst: each reply answers the one request it names.
        while (senderTiming.receive(50ms)) {
        }
        const double sentAt = now.load();
        now = sentAt + replyAfter;
        return senderTiming.sendTo(port, reply(next->mid(24), received, sent));
    };
    struct Step
    {
        const char *what;
        double at, replyAfter, received, sent;
        double delta;
    };
    // Offsets: (r + x) / 2 - (o + n) / 2 with o the request's time and n = o + replyAfter.
    const Step steps[] = {
        // 4 ms there and back: measures 20.0 - 0.002 but may be off by 2 ms; the first (exact) stays.
        {"a slow reply", 1765600002.0, 0.004, 1765600022.0, 1765600022.0, 10.0},
        // The sender held it 1 ms: a round trip of 0.2 ms, bound 0.1 ms against the first's 60 µs.
        {"a reply held by the sender", 1765600004.0, 0.0012, 1765600014.0, 1765600014.001, 10.0},
        // A reply that says the sender held it 4 ms longer than the round trip: as unsure as a
        // 4 ms round trip, left out.
        {"a reply held longer than its round trip", 1765600005.0, 0.0, 1765600025.0, 1765600025.004, 10.0},
        // An exact reply 6 s later is better than the first by its age: taken.
        {"a newer exact reply", 1765600006.0, 0.0, 1765600016.5, 1765600016.5, 10.5},
        // A round trip of 40 µs measuring 10.50001: better than the last (bound 30 µs by now), but
        // the delta lies within its 20 µs and stays.
        {"a better reply that agrees with the delta", 1765600008.0, 0.00004, 1765600018.50003, 1765600018.50003, 10.5},
        // The same 2 s later measuring 10.6: outside its bound, taken.
        {"a better reply that disagrees", 1765600010.0, 0.00004, 1765600020.60002, 1765600020.60002, 10.6},
        // 30 s on (the best bound has grown to about 0.47 ms), 2 ms there and back of which the
        // sender held it 1.9 ms: a round trip of 0.1 ms, the best now, measuring 10.9. Counted
        // with the hold added it would be 3.9 ms and left out.
        {"a reply mostly held by the sender", 1765600040.0, 0.002, 1765600050.90005, 1765600050.90195, 10.9},
    };
    int replies = 1;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        now = step.at;
        ASSERT_TRUE(answerNextPing(step.replyAfter, step.received, step.sent));
        ++replies;
        ASSERT_TRUE(testenv::waitUntil([&] { return owner.clockDeltas == replies; }, 10s));
        EXPECT_NEAR(timing->clockDelta(), step.delta, 1e-6);
        EXPECT_NEAR(owner.clockDelta, step.delta, 1e-6);
    }
}

TEST(SVSRTPTimingConnection, AReplyIsTimedByWhenItCameNotByWhenItsThreadGotToIt)
{
    RTPTestOwner owner;
    LoopbackUDPSocket senderTiming;
    auto timing = SVSRTPTimingConnection::connectionWithAddress(senderTiming.port(), &owner, 0);
    ASSERT_TRUE(timing);
    // The first delta holds the reading thread, as a loaded machine holds a thread that is not a
    // real-time one, while the sender answers the next request at once.
    std::atomic<bool> held{false}, released{false};
    owner.afterClockDelta = [&, first = true]() mutable {
        if (!std::exchange(first, false))
            return;
        held = true;
        testenv::waitUntil([&] { return released.load(); }, 10s);
    };
    const auto closeFirst = qScopeGuard([&] {
        released = true;
        owner.signaler->signalClose();
        timing->stop();
    });
    // The sender keeps the same clock as the receiver (one process): the true offset is 0. It says
    // it sends its answer now, having received the request at `received` (its NTP form).
    const auto reply = [](const QByteArray &originate, const QByteArray &received) {
        QByteArray packet(32, '\0');
        packet[0] = char(0x80);
        packet[1] = char(0xD3);
        packet[3] = 0x07;
        packet.replace(8, 8, originate);
        packet.replace(16, 8, received);
        const uint64_t now = RTPFromTime(au_now());
        packet.replace(24, 8, QByteArray(reinterpret_cast<const char *>(&now), 8));
        return packet;
    };
    const auto now = [] {
        const uint64_t time = RTPFromTime(au_now());
        return QByteArray(reinterpret_cast<const char *>(&time), 8);
    };
    timing->run();
    const auto first = senderTiming.receive(10s);
    ASSERT_TRUE(first);
    const uint16_t port = uint16_t(timing->port());
    // A slow first answer, received and sent 200 ms after the request: measured as +0.1 s within
    // 0.1 s.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(senderTiming.sendTo(port, reply(first->mid(24), now())));
    ASSERT_TRUE(testenv::waitUntil([&] { return held.load(); }, 10s));
    EXPECT_NEAR(owner.clockDelta, 0.1, 0.05);

    timing->sendInitialPings();
    std::optional<QByteArray> next;
    while ((next = senderTiming.receive(10s)) && next->mid(24) == first->mid(24)) {
    }
    ASSERT_TRUE(next);
    // Received the moment it was sent (however long this test took to read it), answered now.
    ASSERT_TRUE(senderTiming.sendTo(port, reply(next->mid(24), next->mid(24))));
    // The answer waits unread while the thread is held.
    std::this_thread::sleep_for(300ms);
    released = true;
    ASSERT_TRUE(testenv::waitUntil([&] { return owner.clockDeltas >= 2; }, 10s));
    // Timed by when it came, it is a round trip of a few milliseconds at most and the best reply:
    // its offset, near 0, is the delta. Timed by when it was read, it would be a 300 ms round trip,
    // no better than the first, and the first's 0.1 s would stay.
    EXPECT_NEAR(timing->clockDelta(), 0.0, 0.005);
}

} // namespace

namespace {

TEST(SVSRTPSyncFilter, KeepsTheTimelineThroughJitterAndFollowsRealMoves)
{
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char *what;
        std::vector<double> syncs; // timestamp deltas, ms
        std::vector<double> taken; // what the filter answers after each, ms
    };
    const Case cases[] = {
        {"the first is taken, a second near it keeps it", {100.0, 100.3}, {100.0, 100.0}},
        {"one sync stamped 2.6 ms late is left out", {100.0, 100.1, 100.0, 97.4, 100.1, 100.0}, {100.0, 100.0, 100.0, 100.0, 100.0, 100.0}},
        {"syncs between two levels 0.6 ms apart keep one", {100.0, 100.6, 100.0, 100.6, 100.6, 100.0, 100.6}, {100.0, 100.0, 100.0, 100.0, 100.0, 100.0, 100.0}},
        {"a steady drift is followed once three syncs lie past the delta", {100.0, 99.3, 98.6, 97.9, 97.2, 96.5}, {100.0, 100.0, 100.0, 98.6, 98.6, 97.2}},
        {"a step of 5 ms is followed at the second sync after it", {100.0, 100.0, 100.0, 105.0, 105.0, 105.0}, {100.0, 100.0, 100.0, 100.0, 105.0, 105.0}},
        {"a timeline running away is followed a sync behind", {100.0, 82.0, 64.0, 46.0}, {100.0, 100.0, 82.0, 64.0}},
        {"a new timeline is taken at once", {100.0, 100.0, 100.0, 900.0, 900.1}, {100.0, 100.0, 100.0, 900.0, 900.0}},
        {"a new timeline behind the last is taken at once too", {100.0, 100.0, 100.0, 40.0, 40.1}, {100.0, 100.0, 100.0, 40.0, 40.0}},
        {"a step back just short of a new timeline waits for a second sync", {100.0, 100.0, 100.0, 51.0, 51.0}, {100.0, 100.0, 100.0, 100.0, 51.0}},
        {"a sync that is not a number changes nothing", {kNaN, 100.0, kNaN, 100.2}, {kNaN, 100.0, 100.0, 100.0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SVSRTPSyncFilter filter;
        for (size_t i = 0; i < c.syncs.size(); ++i) {
            const double taken = filter.add(c.syncs[i] / 1000.0) * 1000.0;
            if (std::isnan(c.taken[i]))
                EXPECT_TRUE(std::isnan(taken)) << "sync " << i;
            else
                EXPECT_NEAR(taken, c.taken[i], 1e-9) << "sync " << i;
        }
    }

    // After a flush the next sync starts the timeline again, however close it is.
    SVSRTPSyncFilter filter;
    for (double ms : {100.0, 100.0, 100.0})
        filter.add(ms / 1000.0);
    filter.reset();
    EXPECT_NEAR(filter.add(0.1040), 0.1040, 1e-12);
}

} // namespace
