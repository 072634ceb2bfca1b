// The shared timing and control listeners on loopback: timing replies, counting, the listening
// lifecycle, the recovery list and resends, and sync packets.
#include "FirewallRules.h"
#include "NetworkTestSupport.h"
#include "TestEnv.h"

#include "zirorez/au_time.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRTSPTimingListener.h"
#include "shell/CWRecoveryPacketsStatisticsStorage.h"
#include "shell/CWStatisticsCollector.h"
#include "shell/CWStatisticsManager.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using enginetest::LoopbackUDPSocket;
using enginetest::makePacket;
using enginetest::makePackets;

namespace {

constexpr double kSecondsFrom1900To1970 = 2208988800.0;

double ntpSeconds(const QByteArray &bytes, int offset)
{
    const auto seconds = qFromBigEndian<uint32_t>(bytes.constData() + offset);
    const auto fraction = qFromBigEndian<uint32_t>(bytes.constData() + offset + 4);
    return double(seconds) + double(fraction) / 4294967296.0 - kSecondsFrom1900To1970;
}

QByteArray timingRequest(uint8_t type = 0xD2, int size = 32)
{
    QByteArray request(size, '\0');
    request[0] = char(0x80);
    request[1] = char(type);
    request[3] = 0x07;
    for (int i = 24; i < 32 && i < size; ++i)
        request[i] = char(0xA0 + i); // the requester's send time, to come back as the origin
    return request;
}

class RecordingDelegate : public CWRTSPControlConnectionDelegate
{
public:
    void controlConnection(CWRTSPControlConnection &, const CWRTPPacketRef &packet) override
    {
        std::lock_guard lock(mutex);
        resent.push_back(packet->sequenceNumber());
    }
    float controlConnectionLatencyAdjustment(CWRTSPControlConnection &) override { return adjustment; }

    std::vector<uint16_t> takeResent()
    {
        std::lock_guard lock(mutex);
        return std::exchange(resent, {});
    }

    std::mutex mutex;
    std::vector<uint16_t> resent;
    float adjustment = 0.0f;
};

QByteArray resendRequest(uint16_t first, uint16_t count, uint8_t type = 0xD5)
{
    QByteArray request(8, '\0');
    request[0] = char(0x80);
    request[1] = char(type);
    qToBigEndian(first, request.data() + 4);
    qToBigEndian(count, request.data() + 6);
    return request;
}

/// A listener of the test's own with one client registered while it lives: listening.
template <class Listener>
struct Listening
{
    Listening() { listener.addUDPConnection(this); }
    ~Listening() { listener.removeUDPConnection(this); }
    Listener listener;
};

} // namespace

TEST(CWRTSPTimingListener, AnswersTimingRequestsWithOurClockAndCountsThemPerHost)
{
    Listening<CWRTSPTimingListener> listening;
    CWRTSPTimingListener &listener = listening.listener;
    ASSERT_NE(listener.listenPort(), 0);
    // A loopback host of this test's own: a receiver of another test beside this one, on
    // 127.0.0.1, may still send timing requests to the port this listener now has.
    LoopbackUDPSocket receiver("127.0.0.71");

    listener.beginCountingForAddress(enginetest::loopbackAddress(7000, "127.0.0.71")); // the RTSP port: only the host counts
    const double before = au_now();
    ASSERT_TRUE(receiver.sendTo(listener.listenPort(), timingRequest()));
    uint16_t from = 0;
    const auto reply = receiver.receive(2s, &from);
    const double after = au_now();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 32);
    EXPECT_EQ(from, listener.listenPort()) << "answered from the socket the request came in on";
    EXPECT_EQ(uint8_t(reply->at(0)), 0x80);
    EXPECT_EQ(uint8_t(reply->at(1)), 0xD3);
    EXPECT_EQ(reply->mid(2, 6), timingRequest().mid(2, 6));
    EXPECT_EQ(reply->mid(8, 8), timingRequest().mid(24, 8)) << "the requester's send time comes back";
    const double received = ntpSeconds(*reply, 16), sent = ntpSeconds(*reply, 24);
    EXPECT_GE(received, before - 0.001);
    EXPECT_LE(sent, after + 0.001);
    EXPECT_LE(received, sent);

    // Wrong sizes and types get no answer and are not counted.
    for (const QByteArray &bad : {timingRequest(0xD2, 31), timingRequest(0xD2, 33), timingRequest(0xD3)}) {
        ASSERT_TRUE(receiver.sendTo(listener.listenPort(), bad));
        EXPECT_FALSE(receiver.receive(200ms)) << bad.size() << " bytes of type " << int(uint8_t(bad[1]));
    }
    ASSERT_TRUE(receiver.sendTo(listener.listenPort(), timingRequest()));
    ASSERT_TRUE(receiver.receive(2s));
    EXPECT_EQ(listener.endCountingForAddress(enginetest::loopbackAddress(7000, "127.0.0.71")), 2u);
    EXPECT_EQ(listener.endCountingForAddress(enginetest::loopbackAddress(7000, "127.0.0.71")), 0u) << "forgotten once ended";
}

TEST(CWRTSPTimingListener, RequestsFromASecondHostAreNotCountedForTheFirst)
{
    Listening<CWRTSPTimingListener> listening;
    CWRTSPTimingListener &listener = listening.listener;
    ASSERT_NE(listener.listenPort(), 0);
    LoopbackUDPSocket first("127.0.0.72"), second("127.0.0.73"); // hosts of this test's own (above)

    listener.beginCountingForAddress(first.address());
    listener.beginCountingForAddress(enginetest::loopbackAddress(7000, "127.0.0.3")); // counted, never asks
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(second.sendTo(listener.listenPort(), timingRequest()));
        ASSERT_TRUE(second.receive(2s)) << "the second host is answered all the same";
    }
    ASSERT_TRUE(first.sendTo(listener.listenPort(), timingRequest()));
    ASSERT_TRUE(first.receive(2s));
    EXPECT_EQ(listener.endCountingForAddress(first.address()), 1u) << "only its own request";
    EXPECT_EQ(listener.endCountingForAddress(enginetest::loopbackAddress(7000, "127.0.0.3")), 0u);
    EXPECT_EQ(listener.endCountingForAddress(second.address()), 0u) << "never counted: it was not asked for";
}

TEST(CWRTSPTimingListener, AReplyTheLocalFirewallRefusesIsSentAgainAtOnceAFewTimesAtMost)
{
    // The receiver takes no sync before its first reply and asks again only later: a refused
    // reply goes again at once, but a rule that refuses everything is not fought for long.
    Listening<CWRTSPTimingListener> listening;
    CWRTSPTimingListener &listener = listening.listener;
    ASSERT_NE(listener.listenPort(), 0);
    LoopbackUDPSocket receiver("127.0.0.74"); // a host of this test's own (above)
    {
        testenv::RefusedSends firewall({receiver.port()}, 0, 2);
        ASSERT_TRUE(firewall.isInPlace()) << qPrintable(firewall.error());
        ASSERT_TRUE(receiver.sendTo(listener.listenPort(), timingRequest()));
        const auto reply = receiver.receive(2s);
        ASSERT_TRUE(reply) << "the refused reply was not sent again";
        EXPECT_EQ(uint8_t(reply->at(1)), 0xD3);
        EXPECT_LE(ntpSeconds(*reply, 16), ntpSeconds(*reply, 24));
        EXPECT_EQ(firewall.refused(), 2u);
        EXPECT_FALSE(receiver.receive(200ms)) << "one reply, not one for each try";
    }
    {
        testenv::RefusedSends firewall({receiver.port()}, 100);
        ASSERT_TRUE(firewall.isInPlace()) << qPrintable(firewall.error());
        ASSERT_TRUE(receiver.sendTo(listener.listenPort(), timingRequest()));
        EXPECT_FALSE(receiver.receive(300ms));
        EXPECT_EQ(firewall.refused(), 4u) << "four tries for one request";
    }
    // With the rule gone it answers as before.
    ASSERT_TRUE(receiver.sendTo(listener.listenPort(), timingRequest()));
    EXPECT_TRUE(receiver.receive(2s));
}

TEST(CWUDPListener, ListensWhileItHasClientsAndRebindsForTheNextSession)
{
    CWRTSPTimingListener listener;
    int first = 0, second = 0;
    EXPECT_EQ(listener.listenPort(), 0);
    listener.addUDPConnection(&first);
    listener.addUDPConnection(&first); // the same client counts once
    listener.addUDPConnection(&second);
    const uint16_t port = listener.listenPort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(listener.isListening());

    listener.removeUDPConnection(&first);
    EXPECT_TRUE(listener.isListening()) << "one client is left";
    listener.removeUDPConnection(&second);
    ASSERT_TRUE(testenv::waitUntil([&] { return listener.listenPort() == 0 && !listener.isListening(); }, 2s));

    LoopbackUDPSocket receiver;
    ASSERT_TRUE(receiver.sendTo(port, timingRequest()));
    EXPECT_FALSE(receiver.receive(200ms)) << "nothing answers once the last client left";

    // The last client leaving and a new one arriving at once: the new one gets a working port
    // right away, never 0.
    for (int round = 0; round < 20; ++round) {
        listener.addUDPConnection(&first);
        const uint16_t bound = listener.listenPort();
        ASSERT_NE(bound, 0) << "round " << round;
        ASSERT_TRUE(receiver.sendTo(bound, timingRequest()));
        ASSERT_TRUE(receiver.receive(2s)) << "round " << round;
        listener.removeUDPConnection(&first);
    }
}

namespace {

/// A listener whose binding can be held up, to stand for a session starting at the moment the
/// audio queue sends.
class GatedListener : public CWUDPListener
{
public:
    GatedListener() : CWUDPListener(QStringLiteral("GatedListener")) {}
    ~GatedListener() override { stopListeningForGood(); }
    using CWUDPListener::withSockets;

    std::atomic<bool> gated{false};
    mutable std::binary_semaphore binding{0};
    mutable std::binary_semaphore release{0};

protected:
    int defaultPort() const override
    {
        if (gated) {
            binding.release();
            release.acquire();
        }
        return 6002;
    }
    std::size_t packetSize() const override { return 8; }
    void receivedPacket(const uint8_t *, int, const struct sockaddr *, socklen_t, double) override {}
};

bool isBoundDatagramSocket(int socket, uint16_t port)
{
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM
        || ::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &localLength) != 0)
        return false;
    const auto *address = reinterpret_cast<const sockaddr_in *>(&local); // the port sits alike in both families
    return port == 0 || qFromBigEndian(address->sin_port) == port;
}

/// A listener whose handling of its first datagram takes a while, as a thread held up on a loaded
/// machine does; it keeps the time it was given for each datagram.
class StallingListener : public CWUDPListener
{
public:
    StallingListener() : CWUDPListener(QStringLiteral("StallingListener")) {}
    ~StallingListener() override { stopListeningForGood(); }

    std::mutex lock;
    std::vector<double> times;

protected:
    int defaultPort() const override { return 6004; }
    std::size_t packetSize() const override { return 8; }
    void receivedPacket(const uint8_t *, int, const struct sockaddr *, socklen_t, double time) override
    {
        bool first = false;
        {
            std::lock_guard guard(lock);
            first = times.empty();
            times.push_back(time);
        }
        if (first)
            std::this_thread::sleep_for(300ms);
    }
};

} // namespace

TEST(CWUDPListener, ADatagramReadLateCarriesTheTimeItArrived)
{
    StallingListener listener;
    int client = 0;
    listener.addUDPConnection(&client);
    const uint16_t port = listener.listenPort();
    ASSERT_NE(port, 0);
    LoopbackUDPSocket sender;
    const QByteArray datagram(8, '\x01');
    ASSERT_TRUE(sender.sendTo(port, datagram));
    ASSERT_TRUE(testenv::waitUntil([&] { std::lock_guard guard(listener.lock); return listener.times.size() == 1; }, 2s));
    // Sent while the first is still being handled: it waits in the socket until the thread is back.
    const double sent = au_now();
    ASSERT_TRUE(sender.sendTo(port, datagram));
    ASSERT_TRUE(testenv::waitUntil([&] { std::lock_guard guard(listener.lock); return listener.times.size() == 2; }, 2s));
    const double read = au_now();
    listener.removeUDPConnection(&client);
    std::lock_guard guard(listener.lock);
    EXPECT_GT(read - sent, 0.2) << "the second datagram was read before the first was handled";
    EXPECT_NEAR(listener.times[1], sent, 0.05) << "the second datagram's time is when it was read, not when it came";
}

TEST(CWUDPListener, SendersReadTheSocketsWithoutWaitingForABindingInProgress)
{
    GatedListener listener;
    int client = 0;
    listener.gated = true;
    auto adding = std::async(std::launch::async, [&] { listener.addUDPConnection(&client); });
    listener.binding.acquire(); // the binding holds the listener's lock from here

    auto sending = std::async(std::launch::async, [&] {
        int seen4 = 0, seen6 = 0;
        listener.withSockets([&](int socket4, int socket6) { seen4 = socket4, seen6 = socket6; });
        return std::pair{seen4, seen6};
    });
    const bool sentAtOnce = sending.wait_for(2s) == std::future_status::ready;
    listener.gated = false;
    listener.release.release();
    adding.get();
    ASSERT_TRUE(sentAtOnce) << "a sender waited for the binding";
    EXPECT_EQ(sending.get(), (std::pair{-1, -1})) << "nothing is bound yet";

    listener.withSockets([&](int socket4, int) { EXPECT_TRUE(isBoundDatagramSocket(socket4, listener.listenPort())); });
    listener.removeUDPConnection(&client);
}

TEST(CWUDPListener, ASenderNeverGetsASocketThatWasClosedMeanwhile)
{
    // Sessions come and go while the audio queue sends; other files opened meanwhile would take
    // the number of a socket closed under a sender. Every thread of the test shares one core, as on
    // a small machine: the listening thread (real-time) that closes the sockets as it leaves must
    // let the sender (not real-time) finish meanwhile, or each round lasts until the kernel
    // throttles real-time threads, a second at a time.
    cpu_set_t before;
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    int core = 0;
    while (!CPU_ISSET(core, &before))
        ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    GatedListener listener;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, used{0};
    std::thread sender([&] {
        while (!done) {
            listener.withSockets([&](int socket4, int socket6) {
                for (int socket : {socket4, socket6}) {
                    if (socket < 0)
                        continue;
                    ++used;
                    std::this_thread::yield(); // a closer gets its chance while the socket is in use
                    if (!isBoundDatagramSocket(socket, 0))
                        ++bad;
                }
            });
        }
    });
    std::thread opener([&] {
        while (!done) {
            const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (other >= 0)
                ::close(other);
        }
    });
    // Each round's sockets go once the sender is using them (on one core it may otherwise get no
    // turn while they are there): the close meets a sender in the middle of its send.
    int client = 0;
    int roundsUsed = 0;
    for (int round = 0; round < 200; ++round) {
        listener.addUDPConnection(&client);
        const int before = used.load();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (used.load() == before && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        roundsUsed += used.load() != before;
        listener.removeUDPConnection(&client);
    }
    done = true;
    sender.join();
    opener.join();
    ::sched_setaffinity(0, sizeof before, &before);
    EXPECT_GE(roundsUsed, 150) << "the sender seldom had a socket when it was closed: the test showed little";
    EXPECT_EQ(bad.load(), 0);
}

TEST(CWRTSPControlConnection, RecoveryListKeepsTheLastThousandButNeverCutsABatch)
{
    CWRTSPControlConnection control;
    control.addPacketList(makePackets(0, 1200), 1200 * 352);
    EXPECT_EQ(control.recoveryListCount(), 1200u) << "a single batch is kept whole";
    control.addPacketList(makePackets(1200, 10), 1210 * 352);
    EXPECT_EQ(control.recoveryListCount(), 1000u);
    control.addPacketList(makePackets(1210, 5), 1215 * 352);
    EXPECT_EQ(control.recoveryListCount(), 1000u);
}

class ControlConnectionResend : public ::testing::Test
{
protected:
    void SetUp() override
    {
        control.addUDPConnection(this);
        ASSERT_NE(control.listenPort(), 0);
        control.addAddress(receiver.address(), delegate);
    }
    void TearDown() override { control.removeUDPConnection(this); }

    /// Sends a request and collects what the delegate was asked to resend.
    std::vector<uint16_t> request(const QByteArray &datagram, const LoopbackUDPSocket &from, size_t expected)
    {
        EXPECT_TRUE(from.sendTo(control.listenPort(), datagram));
        testenv::waitUntil([&] { std::lock_guard lock(delegate->mutex); return delegate->resent.size() >= expected; }, 1s);
        if (expected == 0)
            std::this_thread::sleep_for(100ms);
        return delegate->takeResent();
    }

    CWRTSPControlConnection control;
    LoopbackUDPSocket receiver;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(ControlConnectionResend, FindsRequestedPacketsAcrossTheSequenceWrap)
{
    control.addPacketList(makePackets(0xFFF0, 40), 0x10000000); // 0xFFF0 … 0xFFFF, 0 … 23
    EXPECT_EQ(request(resendRequest(0xFFFE, 4), receiver, 4), (std::vector<uint16_t>{0xFFFE, 0xFFFF, 0, 1}));
    EXPECT_EQ(request(resendRequest(5, 1), receiver, 1), std::vector<uint16_t>{5});
    EXPECT_TRUE(request(resendRequest(100, 3), receiver, 0).empty()) << "not in the list";
}

TEST_F(ControlConnectionResend, ACountBeyondTheListIsClampedToIt)
{
    control.addPacketList(makePackets(100, 10), 0x10000000);
    const auto resent = request(resendRequest(100, 0xFFFF), receiver, 10);
    EXPECT_EQ(resent.size(), 10u);
    EXPECT_EQ(resent.front(), 100);
    EXPECT_EQ(resent.back(), 109);
}

TEST_F(ControlConnectionResend, ResendsAllOfTheRangeAskedForThatTheListHoldsAndNothingElse)
{
    control.addPacketList(makePackets(100, 10), 0x10000000);
    control.addPacketList(makePackets(0x8005, 1), 0x10000000); // half the sequence space from 5
    std::vector<uint16_t> kept(10);
    std::iota(kept.begin(), kept.end(), uint16_t(100));
    EXPECT_EQ(request(resendRequest(95, 20), receiver, 10), kept) << "a range that starts before the list";
    EXPECT_TRUE(request(resendRequest(5, 0), receiver, 0).empty()) << "a request for none";
}

TEST_F(ControlConnectionResend, IgnoresUnknownSendersAndOtherTypes)
{
    control.addPacketList(makePackets(0, 10), 0x10000000);
    LoopbackUDPSocket stranger;
    EXPECT_TRUE(request(resendRequest(0, 2), stranger, 0).empty()) << "the receiver's host, another port";
    LoopbackUDPSocket otherHost("127.0.0.2", receiver.port());
    EXPECT_TRUE(request(resendRequest(0, 2), otherHost, 0).empty()) << "the receiver's port, another host";
    EXPECT_TRUE(request(resendRequest(0, 2, 0xD6), receiver, 0).empty());
    EXPECT_TRUE(request(resendRequest(0, 2, 0x55), receiver, 0).empty()) << "the type without the marker bit";
    QByteArray longer = resendRequest(0, 2);
    longer.append('\0');
    EXPECT_TRUE(request(longer, receiver, 0).empty()) << "9 bytes is not a resend request";

    control.removeAddress(receiver.address());
    EXPECT_TRUE(request(resendRequest(0, 2), receiver, 0).empty()) << "removed receivers are strangers";
}

namespace {

/// The listener's entry point, called directly with the receive time a test chooses.
class DirectControlConnection : public CWRTSPControlConnection
{
public:
    using CWRTSPControlConnection::receivedPacket;

    std::vector<uint16_t> request(const QByteArray &datagram, const QByteArray &from, double time,
                                  RecordingDelegate &delegate)
    {
        receivedPacket(reinterpret_cast<const uint8_t *>(datagram.constData()), -1,
                       reinterpret_cast<const sockaddr *>(from.constData()), socklen_t(from.size()), time);
        return delegate.takeResent();
    }
};

std::vector<uint16_t> sequence(uint16_t first, int count)
{
    std::vector<uint16_t> numbers;
    for (int i = 0; i < count; ++i)
        numbers.push_back(uint16_t(first + i));
    return numbers;
}

} // namespace

TEST(CWRTSPControlConnectionResend, ServesExactlyTheRequestedSequenceNumbersAroundTheWrap)
{
    DirectControlConnection control;
    const QByteArray receiver = enginetest::loopbackAddress(6001);
    auto delegate = std::make_shared<RecordingDelegate>();
    control.addAddress(receiver, delegate);
    control.addPacketList(makePackets(0xFFF0, 40), 0x10000000); // 0xFFF0 … 0xFFFF, 0 … 0x17

    struct Case
    {
        uint16_t first, count;
        std::vector<uint16_t> resent;
    };
    const Case cases[] = {
        {0xFFFE, 4, {0xFFFE, 0xFFFF, 0, 1}},
        {0xFFF0, 1, {0xFFF0}},
        {0xFFEE, 3, {0xFFF0}},           // starts before the oldest kept
        {0x0016, 5, {0x16, 0x17}},       // runs past the newest
        {0xFFFF, 1, {0xFFFF}},
        {0x0000, 1, {0x0000}},
        {0xFFF0, 40, sequence(0xFFF0, 40)},
        // A count of 0 asks for nothing, whatever lies half the sequence space away.
        {0x7FF0, 0, {}},
        {0x8005, 0, {}},
        {0x8000, 0, {}},
        {0x0005, 0, {}},
        {0x7FF0, 1, {}},                 // half the space away: not kept
        {0x7FF0, 2, {}},
        {0x8018, 0xFFFF, {}},            // the newest + 1 + 0x8000: nothing kept lies after it
    };
    double time = 0.0;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "first " << c.first << " count " << c.count);
        time += 1.0; // a fresh second each: the budget plays no part here
        EXPECT_EQ(control.request(resendRequest(c.first, c.count), receiver, time, *delegate), c.resent);
    }
}

TEST(CWRTSPControlConnectionResend, ServesTwoSecondsARequestAndABudgetAReceiverASecond)
{
    static_assert(CWRTSPControlConnection::kMaximumResendCount == 250, "two seconds of 352-frame packets");
    static_assert(CWRTSPControlConnection::kResendBudgetPerSecond == 501, "four times the packet rate");
    DirectControlConnection control;
    const QByteArray receiver = enginetest::loopbackAddress(6001), other = enginetest::loopbackAddress(6003);
    auto delegate = std::make_shared<RecordingDelegate>();
    control.addAddress(receiver, delegate);
    control.addAddress(other, delegate);
    control.addPacketList(makePackets(0, 1000), 0x10000000);

    // The receiver's statistics: the refusals are counted there.
    static int speaker = 0;
    CWStatisticsManager &statistics = CWStatisticsManager::sharedManager();
    statistics.registerSpeaker(&speaker);
    statistics.registerObject(CWStatisticsObject::address(receiver.constData(), std::size_t(receiver.size())), &speaker);
    const auto audio = std::dynamic_pointer_cast<CWRecoveryPacketsStatisticsStorage>(
        statistics.collectorForSpeaker(&speaker)->storageForKey(kCWStatisticsAudioKey));
    ASSERT_TRUE(audio);

    struct Step
    {
        const QByteArray *from;
        double time;
        uint16_t first, count;
        std::size_t resent;      // packets served
        uint64_t refused;        // refusals counted so far for the receiver
        uint64_t attempted;      // recoveries counted so far for the receiver
    };
    const Step steps[] = {
        {&receiver, 100.0, 0, 0xFFFF, 250, 0, 250},  // a request never asks for more than two seconds
        {&receiver, 100.1, 250, 250, 250, 0, 500},
        {&receiver, 100.2, 500, 5, 1, 1, 501},       // the budget of this second runs out
        {&receiver, 100.3, 600, 1, 0, 2, 501},       // spent: dropped without a look at the list
        {&other, 100.3, 600, 3, 3, 2, 501},          // every receiver has its own budget
        {&receiver, 100.999, 700, 1, 0, 3, 501},
        {&receiver, 101.0, 700, 2, 2, 3, 503},       // a new second, a new budget
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(::testing::Message() << "at " << step.time << ": " << step.count << " from " << step.first);
        const auto resent = control.request(resendRequest(step.first, step.count), *step.from, step.time, *delegate);
        EXPECT_EQ(resent.size(), step.resent);
        if (!resent.empty()) {
            EXPECT_EQ(resent.front(), step.first);
        }
        EXPECT_EQ(audio->refusedCount(), step.refused);
        EXPECT_EQ(audio->receivedCount(), step.attempted);
    }
    statistics.deregisterSpeaker(&speaker);
}

TEST(CWRTSPControlConnectionResend, OnlyPacketsThatGoOutAreTakenFromTheBudget)
{
    DirectControlConnection control;
    const QByteArray receiver = enginetest::loopbackAddress(6001);
    auto delegate = std::make_shared<RecordingDelegate>();
    control.addAddress(receiver, delegate);
    control.addPacketList(makePackets(0, 1000), 0x10000000);

    // A flood of requests, one packet each, most for packets the list no longer holds (or never
    // held): in one second, what the budget grants is what is sent, and asking for what is gone
    // spends nothing of it.
    std::size_t sent = 0;
    for (int i = 0; i < 5000; ++i) {
        const uint16_t first = i % 4 == 0 ? uint16_t(i / 4 % 1000) : uint16_t(20000 + i);
        sent += control.request(resendRequest(first, 1), receiver, 200.0 + i * 1e-4, *delegate).size();
    }
    EXPECT_EQ(sent, CWRTSPControlConnection::kResendBudgetPerSecond)
        << "1250 requests were for packets the list holds; the second's budget serves 501 of them";

    // Requests reaching past the list are served what it holds, and charged that much.
    EXPECT_EQ(control.request(resendRequest(990, 250), receiver, 300.0, *delegate).size(), 10u);
    EXPECT_EQ(control.request(resendRequest(0, 250), receiver, 300.1, *delegate).size(), 250u);
    EXPECT_EQ(control.request(resendRequest(250, 250), receiver, 300.2, *delegate).size(), 241u)
        << "10 + 250 + 241 make the budget of 501";
}

TEST(CWRTSPControlConnectionResend, AFloodFromTheReceiversAddressIsServedOnlyItsBudget)
{
    Listening<CWRTSPControlConnection> listening;
    CWRTSPControlConnection &control = listening.listener;
    ASSERT_NE(control.listenPort(), 0);
    LoopbackUDPSocket receiver;
    auto delegate = std::make_shared<RecordingDelegate>();
    control.addAddress(receiver.address(), delegate);
    control.addPacketList(makePackets(0, 1000), 0x10000000);

    // 400 requests for everything, as fast as they go (the kernel may drop some of them).
    const double started = au_now();
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(receiver.sendTo(control.listenPort(), resendRequest(0, 0xFFFF)));
    std::size_t resent = 0;
    const auto collect = [&] { resent += delegate->takeResent().size(); };
    ASSERT_TRUE(testenv::waitUntil([&] { collect(); return resent >= CWRTSPControlConnection::kResendBudgetPerSecond; }, 5s));
    testenv::waitUntil([&] { collect(); return false; }, 300ms); // whatever else comes
    const double seconds = au_now() - started;
    // One budget for each second, or part of one, that the requests were served in.
    const auto windows = std::size_t(seconds) + 2;
    EXPECT_LE(resent, windows * CWRTSPControlConnection::kResendBudgetPerSecond)
        << "each request served in full would have been 250 resends";
}

TEST(CWRTSPControlConnection, ItsDestructorWaitsForTheResendBeingServed)
{
    // A speaker that takes its time to resend: the control connection is destroyed meanwhile.
    class SlowDelegate : public RecordingDelegate
    {
    public:
        void controlConnection(CWRTSPControlConnection &connection, const CWRTPPacketRef &packet) override
        {
            entered.release();
            // Until the recovery list lets go of the packets (it was destroyed under us), or long
            // enough for a destructor that does not wait to have done so.
            const auto deadline = std::chrono::steady_clock::now() + 500ms;
            while (watched.use_count() >= 2 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            if (watched.use_count() < 2)
                listGoneWhileServing = true;
            RecordingDelegate::controlConnection(connection, packet);
        }
        std::binary_semaphore entered{0};
        CWRTPPacketRef watched;
        std::atomic<bool> listGoneWhileServing{false};
    };

    auto control = std::make_unique<CWRTSPControlConnection>();
    int client = 0;
    control->addUDPConnection(&client);
    ASSERT_NE(control->listenPort(), 0);
    LoopbackUDPSocket receiver;
    auto delegate = std::make_shared<SlowDelegate>();
    control->addAddress(receiver.address(), delegate);
    const CWAudioRTPPacketizer::PacketList kept = makePackets(0, 4);
    delegate->watched = kept.back(); // held by this test and by the recovery list
    control->addPacketList(kept, 0x10000000);

    ASSERT_TRUE(receiver.sendTo(control->listenPort(), resendRequest(0, 1)));
    ASSERT_TRUE(delegate->entered.try_acquire_for(5s));
    control.reset(); // the client is still registered: a session torn down with the process
    EXPECT_FALSE(delegate->listGoneWhileServing) << "the listening thread served a resend from a destroyed list";
    EXPECT_EQ(delegate->takeResent(), std::vector<uint16_t>{0});
}

namespace {

struct Sync
{
    uint8_t first = 0;
    uint32_t playing = 0;
    double ntp = 0;
    uint32_t timestamp = 0;
};

std::optional<Sync> receiveSync(const LoopbackUDPSocket &receiver, std::chrono::milliseconds timeout = 500ms)
{
    const auto datagram = receiver.receive(timeout);
    if (!datagram)
        return std::nullopt;
    EXPECT_EQ(datagram->size(), 20);
    EXPECT_EQ(uint8_t(datagram->at(1)), 0xD4);
    EXPECT_EQ(qFromBigEndian<uint16_t>(datagram->constData() + 2), 7);
    return Sync{uint8_t(datagram->at(0)), qFromBigEndian<uint32_t>(datagram->constData() + 4), ntpSeconds(*datagram, 8),
                qFromBigEndian<uint32_t>(datagram->constData() + 16)};
}

} // namespace

TEST(CWRTSPControlConnectionSync, SendsASyncEachTimeTheStreamMovedOnMoreThanASecond)
{
    CWRTSPControlConnection control;
    int client = 0;
    control.addUDPConnection(&client);
    LoopbackUDPSocket receiver;
    auto delegate = std::make_shared<RecordingDelegate>();
    control.addAddress(receiver.address(), delegate);
    control.addAddress(receiver.address(), delegate); // registered twice: one entry

    control.sendSync();
    EXPECT_FALSE(receiveSync(receiver, 200ms)) << "nothing before a timestamp exists";

    uint32_t timestamp = 0x10000001; // inexact in single precision
    control.addPacketList(makePackets(0, 1), timestamp);
    control.sendSyncIfNecessary();
    const double now = au_now();
    auto sync = receiveSync(receiver);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->first, 0x90) << "the first sync to an address";
    EXPECT_EQ(sync->timestamp, timestamp);
    EXPECT_EQ(sync->playing, timestamp - 77175u) << "1.75 s of latency at 44.1 kHz, exact";
    EXPECT_NEAR(sync->ntp, now, 0.5);
    EXPECT_FALSE(receiveSync(receiver, 100ms)) << "one sync per receiver";

    timestamp += 44100;
    control.addPacketList(makePackets(1, 1), timestamp);
    control.sendSyncIfNecessary();
    EXPECT_FALSE(receiveSync(receiver, 200ms)) << "exactly a second later: not yet";
    timestamp += 1;
    control.addPacketList(makePackets(2, 1), timestamp);
    control.sendSyncIfNecessary();
    sync = receiveSync(receiver);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->first, 0x80);

    // Across the wrap of the 32-bit timestamp, with the speaker's sync offset added.
    delegate->adjustment = 0.25f;
    timestamp = 1000;
    control.addPacketList(makePackets(3, 1), timestamp);
    control.sendSyncIfNecessary();
    sync = receiveSync(receiver);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->timestamp, 1000u);
    EXPECT_EQ(sync->playing, uint32_t(1000 - 88200)) << "2.0 s of latency, modulo 2^32";

    // Forgotten and registered again: its next sync is a first one again.
    control.removeAddress(receiver.address());
    control.sendSync();
    EXPECT_FALSE(receiveSync(receiver, 200ms));
    control.addAddress(receiver.address(), delegate);
    control.sendSync();
    sync = receiveSync(receiver);
    ASSERT_TRUE(sync);
    EXPECT_EQ(sync->first, 0x90);

    control.removeUDPConnection(&client);
}

TEST(CWRTSPControlConnectionSync, ASyncTheLocalFirewallRefusedGoesAgainWithTheNextPackets)
{
    // A receiver plays nothing before its first sync, and the next regular one is a second away.
    CWRTSPControlConnection control;
    int client = 0;
    control.addUDPConnection(&client);
    LoopbackUDPSocket refusedReceiver;
    LoopbackUDPSocket otherReceiver;
    testenv::RefusedSends firewall({refusedReceiver.port()}, 0, 1);
    ASSERT_TRUE(firewall.isInPlace()) << qPrintable(firewall.error());
    auto delegate = std::make_shared<RecordingDelegate>();
    control.addAddress(refusedReceiver.address(), delegate);
    control.addAddress(otherReceiver.address(), delegate);

    uint32_t timestamp = 0x20000000;
    control.addPacketList(makePackets(0, 1), timestamp);
    control.sendSyncIfNecessary();
    auto other = receiveSync(otherReceiver);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->first, 0x90);
    EXPECT_FALSE(receiveSync(refusedReceiver, 200ms));
    EXPECT_EQ(firewall.refused(), 1u);

    timestamp += 352;
    control.addPacketList(makePackets(1, 1), timestamp);
    control.sendSyncIfNecessary();
    const auto again = receiveSync(refusedReceiver);
    ASSERT_TRUE(again) << "the refused sync was not sent again";
    EXPECT_EQ(again->first, 0x90) << "still the first sync this receiver got";
    EXPECT_EQ(again->timestamp, timestamp) << "with the stream's time now";
    EXPECT_FALSE(receiveSync(otherReceiver, 200ms)) << "only the receiver that missed it";

    timestamp += 352;
    control.addPacketList(makePackets(2, 1), timestamp);
    control.sendSyncIfNecessary();
    EXPECT_FALSE(receiveSync(refusedReceiver, 200ms)) << "nothing owed any more";
    EXPECT_FALSE(receiveSync(otherReceiver, 200ms));

    control.removeUDPConnection(&client);
}
