// The RTP connection and its transmitter against a plain UDP socket on loopback: order, payload
// forms, the BYE, sealing, and what happens when the receiver is gone.
#include "FirewallRules.h"
#include "NetworkTestSupport.h"
#include "TestEnv.h"

#include "engine/CWRTPConnection.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRemoteSpeakerPersonality.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <thread>


using namespace std::chrono_literals;
using enginetest::LoopbackUDPSocket;
using enginetest::makePacket;
using enginetest::makePackets;
using enginetest::sequenceOf;

namespace {

// Collects what the connection reports. The vector has no lock: the report is expected on the main
// thread, which is also the thread that reads it in the tests.
class HaltRecorder : public CWRTPConnectionDelegate
{
public:
    void rtpConnection(CWRTPConnection &, const Error &error) override
    {
        EXPECT_TRUE(QThread::currentThread() == QCoreApplication::instance()->thread()) << "reported on the main thread";
        errors.push_back(error);
    }
    std::vector<Error> errors;
};

CWRTPStartState stateFor(uint16_t port)
{
    CWRTPStartState state;
    state.networkPort = port;
    return state;
}

// True only for a datagram of exactly these twelve bytes: eight fixed ones, then the source ID in
// network byte order. The resize must come before the write, because the hex literal fills only
// bytes 0 to 7 and the ID goes into bytes 8 to 11.
bool isBye(const QByteArray &datagram, uint32_t sourceID)
{
    QByteArray expected = QByteArray::fromHex("24010008" "80cb0001");
    expected.resize(12);
    qToBigEndian(sourceID, expected.data() + 8);
    return datagram == expected;
}

/// A sealer that marks its work: the packet with 0x5E after the header and 24 bytes of tail.
class MarkingSealer : public CWRTPPacketSealer
{
public:
    // Works on a copy and leaves the 12 header bytes as they were. It returns -1 without writing
    // when there is no payload byte after the header or no room for the tail; otherwise it returns
    // the new length, so a 44-byte packet comes back as 68.
    long sealPacket(const uint8_t *packet, long length, uint8_t *into, long capacity) override
    {
        if (length < 13 || capacity < length + 24)
            return -1;
        std::memmove(into, packet, size_t(length));
        // The XOR keeps the form of the payload recognisable after sealing: 0x5A becomes 0x04 and
        // 0x16 becomes 0x48, so a test can tell which form was sealed.
        into[12] ^= 0x5E;
        std::memset(into + length, 0x24, 24);
        return length + 24;
    }
};

} // namespace

TEST(CWRTPConnection, SendsPacketsInOrderInThePersonalitysFormAndTheByeLast)
{
    struct Case
    {
        int32_t format;
        uint8_t firstPayloadByte;
    };
    // Each format is recognised by the first payload byte on the wire, so a packet sent in another
    // format's form fails at its first check.
    for (const Case c : {Case{CWAudioFormatALAC, 0x5A}, Case{CWAudioFormatEncryptedALAC, 0xEE}, Case{CWAudioFormatL16, 0x16}}) {
        SCOPED_TRACE(c.format);
        LoopbackUDPSocket receiver;
        CWRemoteSpeakerPersonality personality;
        personality.setAudioFormat(c.format);
        auto delegate = std::make_shared<HaltRecorder>();
        // The port in this address is not where the packets go. They reach the receiver through
        // the network port of the start state, so 9 is a mere filler here.
        auto connection = std::make_shared<CWRTPConnection>(enginetest::loopbackAddress(9), &personality, delegate);
        ASSERT_FALSE(connection->openWithState(stateFor(receiver.port())));

        // Sixty packets from 0xFFF0 cross the 16-bit wrap: 16 run up to 0xFFFF, then come 0 to 43.
        // The cast in the comparison below wraps in the same way.
        connection->sendPacketList(makePackets(0xFFF0, 60));
        std::vector<uint16_t> received;
        while (received.size() < 60) {
            const auto datagram = receiver.receive(2s);
            ASSERT_TRUE(datagram) << received.size() << " packets came";
            ASSERT_EQ(uint8_t(datagram->at(12)), c.firstPayloadByte);
            received.push_back(sequenceOf(*datagram));
        }
        for (size_t i = 0; i < received.size(); ++i)
            ASSERT_EQ(received[i], uint16_t(0xFFF0 + i));

        // The close follows at once, so some of these 200 packets may never leave. The loop
        // therefore asks for no count, only for a run without gaps that starts at 100.
        connection->sendPacketList(makePackets(100, 200));
        connection->close();
        // Whatever of the last batch went out before the close came in order, and the BYE last.
        std::optional<QByteArray> last;
        uint16_t expected = 100;
        while (const auto datagram = receiver.receive(300ms)) {
            // `last` still holds the datagram before this one, so anything that arrives after a
            // BYE fails here. A silence of 300 ms ends the loop.
            ASSERT_FALSE(last && isBye(*last, connection->rtpSourceID())) << "nothing after the BYE";
            if (!isBye(*datagram, connection->rtpSourceID())) {
                ASSERT_EQ(sequenceOf(*datagram), expected++);
            }
            last = datagram;
        }
        ASSERT_TRUE(last);
        EXPECT_TRUE(isBye(*last, connection->rtpSourceID()));
        EXPECT_FALSE(connection->isOpen());
        connection->sendPacketList(makePackets(400, 3));
        EXPECT_FALSE(receiver.receive(200ms)) << "a closed connection drops its packets";
        connection->close(); // again: harmless
        EXPECT_TRUE(delegate->errors.empty());
    }
}

// A second open reports no error and changes nothing: packet 7 still goes to the first receiver.
// The expired delegate pointers also show that a connection works without a delegate.
TEST(CWRTPConnection, OpenIsDoneOnceAndANeverOpenedConnectionSendsNoBye)
{
    LoopbackUDPSocket receiver, other;
    CWRemoteSpeakerPersonality personality;
    personality.setAudioFormat(CWAudioFormatALAC);
    auto connection = std::make_shared<CWRTPConnection>(enginetest::loopbackAddress(9), &personality,
                                                        std::weak_ptr<CWRTPConnectionDelegate>());
    ASSERT_FALSE(connection->openWithState(stateFor(receiver.port())));
    EXPECT_FALSE(connection->openWithState(stateFor(other.port()))) << "open again: no error";
    connection->sendPacket(makePacket(7));
    const auto datagram = receiver.receive(2s);
    ASSERT_TRUE(datagram) << "still the first socket";
    EXPECT_EQ(sequenceOf(*datagram), 7);
    EXPECT_FALSE(other.receive(100ms));

    // Given the receiver's own address, so that a stray packet or BYE would land where the test is
    // listening.
    auto unopened = std::make_shared<CWRTPConnection>(receiver.address(), &personality, std::weak_ptr<CWRTPConnectionDelegate>());
    unopened->sendPacket(makePacket(8));
    unopened->close();
    EXPECT_FALSE(receiver.receive(200ms)) << "no packets and no BYE without a socket";

    auto badAddress = std::make_shared<CWRTPConnection>(QByteArray("nonsense"), &personality, std::weak_ptr<CWRTPConnectionDelegate>());
    // An ErrorOr that tests true holds an error. An address that cannot be parsed is reported by
    // the open, not by the constructor.
    const ErrorOr error = badAddress->openWithState(stateFor(receiver.port()));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), NSPOSIXErrorDomain);
    EXPECT_EQ(error->title(), "RTP Connection Error");
}

/// A connection to a port nobody listens on: every other send is refused.
class ReceiverGone : public ::testing::Test
{
protected:
    // Takes a port that was free a moment ago by binding a socket and destroying it at the end of
    // the inner block. With nothing bound there, the loopback answers a datagram with "port
    // unreachable", which a later send on the connected socket reports as ECONNREFUSED.
    void SetUp() override
    {
        uint16_t closedPort;
        {
            LoopbackUDPSocket gone;
            closedPort = gone.port();
        }
        personality.setAudioFormat(CWAudioFormatALAC);
        connection = std::make_shared<CWRTPConnection>(enginetest::loopbackAddress(9), &personality, delegate);
        ASSERT_FALSE(connection->openWithState(stateFor(closedPort)));
    }

    // Declared before the connection, which gets a pointer to it: members are destroyed in reverse
    // order, so the fixture lets go of the connection first.
    CWRemoteSpeakerPersonality personality;
    std::shared_ptr<HaltRecorder> delegate = std::make_shared<HaltRecorder>();
    std::shared_ptr<CWRTPConnection> connection;
};

TEST_F(ReceiverGone, TheTransmitterBacksOffAndHaltsTheConnectionOnce)
{
    // Packets at the pace of the audio: 12 every 93 ms.
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (uint16_t sequence = 0; feeding; sequence += 12) {
            connection->sendPacketList(makePackets(sequence, 12));
            std::this_thread::sleep_for(93ms);
        }
    });
    QElapsedTimer elapsed;
    elapsed.start();
    // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that is still
    // joinable, and that ends the whole process.
    EXPECT_TRUE(testenv::waitUntil([&] { return !delegate->errors.empty(); }, 10s));
    const qint64 haltedAfter = elapsed.elapsed();
    // The waits add up to 1023 ms. The bound is lower because the feeder starts before the clock,
    // so part of the back-off may already be over.
    EXPECT_GE(haltedAfter, 900) << "the retries back off (1 + 2 + … + 512 ms) before giving up";
    // The condition is never true, so this simply waits half a second. The feeder is still
    // running, which gives a second report the chance to show up.
    testenv::waitUntil([] { return false; }, 500ms);
    feeding = false;
    feeder.join();
    ASSERT_EQ(delegate->errors.size(), 1u) << "told once";
    const Error &error = delegate->errors.front();
    EXPECT_EQ(error.domain(), CWZizaridErrorDomain);
    EXPECT_EQ(error.code(), -1600);
    EXPECT_EQ(error.title(), "RTP Connection Lost");
    EXPECT_EQ(error.localizedDescription(),
              QStringLiteral("The connection to the remote speakers was lost (errno: %1 %2). Check the remote speaker and try again.")
                  .arg(ECONNREFUSED)
                  .arg(QString::fromLocal8Bit(std::strerror(ECONNREFUSED))));
    EXPECT_TRUE(connection->isDone());
}

TEST_F(ReceiverGone, CloseWhileTheTransmitterBacksOffReturnsWithinASecond)
{
    // Fifty batches at 10 ms take at least half a second: long enough for refusals to start the
    // back-off, but short of the 1023 ms after which the connection would halt by itself.
    for (uint16_t sequence = 0; sequence < 600; sequence += 12) {
        connection->sendPacketList(makePackets(sequence, 12));
        std::this_thread::sleep_for(10ms);
    }
    QElapsedTimer elapsed;
    elapsed.start();
    connection->close();
    EXPECT_LT(elapsed.elapsed(), 1000);
    testenv::waitUntil([] { return false; }, 200ms);
    EXPECT_TRUE(delegate->errors.empty()) << "closing is not a failure";
}

TEST(CWRTPConnection, AFirewallRuleDroppingSomePacketsLosesThosePacketsNotTheSession)
{
    LoopbackUDPSocket receiver;
    testenv::RefusedSends rule({receiver.port()}, 5);
    // Without the rule no send would fail, and the loop below would pass without having tried a
    // retry.
    ASSERT_TRUE(rule.isInPlace()) << qPrintable(rule.error());
    CWRemoteSpeakerPersonality personality;
    personality.setAudioFormat(CWAudioFormatALAC);
    auto delegate = std::make_shared<HaltRecorder>();
    auto connection = std::make_shared<CWRTPConnection>(enginetest::loopbackAddress(9), &personality, delegate);
    ASSERT_FALSE(connection->openWithState(stateFor(receiver.port())));

    // 40 batches of 12, each read before the next goes, so that the receiver's buffer never
    // overflows: every packet a send() failed for is tried again and arrives, in order.
    uint16_t expected = 0;
    for (uint16_t first = 0; first < 480; first += 12) {
        connection->sendPacketList(makePackets(first, 12));
        for (int i = 0; i < 12; ++i) {
            // Five seconds per packet is well above the 1023 ms of a full back-off, so a packet
            // that is being retried is not mistaken for a lost one.
            const auto datagram = receiver.receive(5s);
            ASSERT_TRUE(datagram) << "packet " << expected << " never came; halted: " << connection->isDone();
            ASSERT_EQ(sequenceOf(*datagram), expected++);
        }
    }
    EXPECT_GT(rule.refused(), 0u) << "the rule dropped nothing: the test showed nothing";
    testenv::waitUntil([] { return false; }, 200ms); // a halt report would arrive meanwhile
    EXPECT_TRUE(delegate->errors.empty());
    EXPECT_FALSE(connection->isDone());
    connection->close();
}

TEST(CWRTPTransmitter, SealsThePlainFormOnceAThirtyTwoByteKeyCame)
{
    int made = 0;
    // Counts how often a sealer is made and checks the key it is made from. Keys of another length
    // must be turned away before the factory is asked.
    const CWRTPTransmitter::SealerFactory factory = [&](const QByteArray &key) -> std::unique_ptr<CWRTPPacketSealer> {
        EXPECT_EQ(key.size(), 32);
        ++made;
        return std::make_unique<MarkingSealer>();
    };
    LoopbackUDPSocket receiver;
    CWRemoteSpeakerPersonality personality;
    personality.setAudioFormat(CWAudioFormatL16);
    auto connection = std::make_shared<CWRTPConnection>(enginetest::loopbackAddress(9), &personality,
                                                        std::weak_ptr<CWRTPConnectionDelegate>(), factory);
    ASSERT_FALSE(connection->openWithState(stateFor(receiver.port())));

    // One byte too few and one too many. Neither may install a sealer, and neither may use up the
    // one key that counts, since the 32-byte key below still has to work.
    for (const int length : {31, 33}) {
        connection->setAP2SharedKey(QByteArray(length, 'k'));
        EXPECT_FALSE(connection->transmitter().hasSealer()) << length;
    }
    connection->sendPacket(makePacket(1));
    auto datagram = receiver.receive(2s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->size(), 12 + 32);
    EXPECT_EQ(uint8_t(datagram->at(12)), 0x16) << "unsealed, in the personality's form";

    connection->setAP2SharedKey(QByteArray(32, 'k'));
    connection->setAP2SharedKey(QByteArray(32, 'j'));
    EXPECT_EQ(made, 1) << "only the first key counts";
    connection->sendPacket(makePacket(2));
    datagram = receiver.receive(2s);
    ASSERT_TRUE(datagram);
    EXPECT_EQ(datagram->size(), 12 + 32 + 24);
    // The personality asks for L16, whose first byte is 0x16, but the sealer was given the ALAC
    // form: 0x5A ^ 0x5E is 0x04, where sealed L16 would give 0x48.
    EXPECT_EQ(uint8_t(datagram->at(12)), 0x5A ^ 0x5E) << "the plain ALAC form, sealed";
}
