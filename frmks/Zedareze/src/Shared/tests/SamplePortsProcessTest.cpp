// The sample ports between two processes: the other end is the test peer program, which answers,
// stalls, stays mute, or sends under another uid.

#include "Shared/KSAUMessagePortRecieve.h"
#include "Shared/KSAUMessagePortSend.h"
#include "Shared/KSAUPortAddress.h"
#include "Shared/KSAUSampleRegion.h"

#include "SamplePortTestSupport.h"
#include "Shared/KSAUSampleBlockSocket.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using namespace samplePortTest;

namespace {

// Exercises ports by name across a process boundary. A test starts a PeerReceiver, whose
// constructor returns after the child has reported ready, then reaches the same name through a
// sender or a bare socket. Results are seen from two sides: in the samples, which the peer
// doubles, and in the lines it prints, collected in m_output. The uid test swaps the roles, with
// the receiver here and the child connecting. Each test uses a unique name, so no two meet on one
// port.
QString peerProgram()
{
    return testenv::binaryDir() + QStringLiteral("/bin/ksau_sample_port_peer");
}

// A peer receiver, running until the test ends it by closing its input.
class PeerReceiver
{
public:
    explicit PeerReceiver(const QStringList &arguments)
    {
        m_process.start(peerProgram(), arguments);
        EXPECT_TRUE(m_process.waitForStarted(10000));
        // The child prints this line only once its name is registered, so a sender made after the
        // constructor has a port to find.
        EXPECT_TRUE(waitForLine("ready")) << m_output.constData();
    }
    ~PeerReceiver() { stop(); }

    // End of input is the peer's signal to leave its loop and clean up its port. Only one that has
    // not ended after 10 seconds is stopped from outside; one already gone needs nothing.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            testenv::stopProcess(m_process);
    }

    bool waitForLine(const QByteArray &start, std::chrono::milliseconds timeout = 20s)
    {
        return testenv::waitUntil([&] {
            // Output accumulates and is searched from the beginning, so a line printed before the
            // call is found too. Only the start of a line is compared: "block 2 64 44100 1" also
            // fits a first sample of 10.
            m_output += m_process.readAllStandardOutput();
            for (const QByteArray &line : m_output.split('\n'))
                if (line.startsWith(start))
                    return true;
            return false;
        }, timeout);
    }
    // Counts what has arrived so far without waiting, so call waitForLine first for the block in
    // question.
    int blocks()
    {
        m_output += m_process.readAllStandardOutput();
        return int(m_output.count("block "));
    }
    const QByteArray &output() const { return m_output; }

private:
    QProcess m_process;
    QByteArray m_output;
};

} // namespace

TEST(SamplePortsProcesses, RoundTripAndOneWayToAnotherProcess)
{
    const QString name = uniqueName("peer");
    PeerReceiver peer({QStringLiteral("receive"), name, QStringLiteral("double")});
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    ASSERT_TRUE(sender);
    std::vector<float> samples = ramp(2 * 512);
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(10, samples.data(), 2, 512, 48000));
    EXPECT_EQ(samples.front(), 2.0f);
    // The ramp runs from 1 to 1024, so doubling in place ends at 2048.
    EXPECT_EQ(samples.back(), 2048.0f);

    // Without a time-out: the samples stay, the peer still processes the block.
    std::vector<float> oneWay = ramp(8 * 128, 40);
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(0, oneWay.data(), 8, 128, 44100));
    EXPECT_EQ(oneWay, ramp(8 * 128, 40));
    // The peer prints the first sample as it was before doubling, hence 40 and not 80.
    EXPECT_TRUE(peer.waitForLine("block 8 128 44100 40")) << peer.output().constData();
}

TEST(SamplePortsProcesses, MuteReceiverTimesOutAndKeepsTheSender)
{
    const QString name = uniqueName("mute");
    PeerReceiver peer({QStringLiteral("mute"), name});
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    ASSERT_TRUE(sender);
    std::vector<float> samples = ramp(2 * 128);
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(0.1, samples.data(), 2, 128, 44100));
    EXPECT_EQ(samples, ramp(2 * 128));
    // A time-out alone leaves the sender valid, unlike the lost peer in RestartedPeerIsFoundAgain.
    EXPECT_TRUE(sender->isValid());
}

TEST(SamplePortsProcesses, StaleReplyFromAStalledPeerIsDropped)
{
    const QString name = uniqueName("stall");
    PeerReceiver peer({QStringLiteral("receive"), name, QStringLiteral("stall-first"), QStringLiteral("300")});
    const auto sender = KSAUMessagePortSend::initWithPortName(name);
    ASSERT_TRUE(sender);
    std::vector<float> first = ramp(2 * 64, 1);
    // The 50 ms limit ends well inside the peer's 300 ms hold.
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(0.05, first.data(), 2, 64, 44100));
    EXPECT_EQ(first, ramp(2 * 64, 1));
    // The peer prints this after its hold and the doubling, so the first block is already
    // processed when the second is sent, and its answer comes too late for the call that asked.
    ASSERT_TRUE(peer.waitForLine("block 2 64 44100 1"));
    std::vector<float> second = ramp(2 * 64, 100);
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(10, second.data(), 2, 64, 44100));
    EXPECT_EQ(second.front(), 200.0f) << "the late answer (2) must not be taken for this block";
    // The last of 128 samples is 100 + 127 = 227, doubled to 454.
    EXPECT_EQ(second.back(), 2.0f * (100 + 127));
}

TEST(SamplePortsProcesses, RestartedPeerIsFoundAgain)
{
    const QString name = uniqueName("restart");
    // The peer is destroyed as the lambda returns, so the sender outlives the process it was
    // connected to.
    const auto sender = [&] {
        PeerReceiver peer({QStringLiteral("receive"), name, QStringLiteral("double")});
        auto made = KSAUMessagePortSend::initWithPortName(name);
        std::vector<float> samples = ramp(4);
        EXPECT_TRUE(made && made->sendMessageWithTimeoutSeconds(10, samples.data(), 2, 2, 44100));
        return made;
    }();
    ASSERT_TRUE(sender);
    PeerReceiver successor({QStringLiteral("receive"), name, QStringLiteral("double")});
    std::vector<float> samples = ramp(4);
    // The sender still holds the connection to the first peer, so this send fails although a
    // successor is listening. The wait that follows sends nothing: the sender has to become valid
    // again by itself.
    EXPECT_FALSE(sender->sendMessageWithTimeoutSeconds(10, samples.data(), 2, 2, 44100));
    EXPECT_TRUE(testenv::waitUntil([&] { return sender->isValid(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(sender->sendMessageWithTimeoutSeconds(10, samples.data(), 2, 2, 44100));
    // Exactly one doubling of 1 to 4, which also shows that the failed send left the samples
    // alone.
    EXPECT_EQ(samples, (std::vector<float>{2, 4, 6, 8}));
}

TEST(SamplePortsProcesses, BadHeaderFromARawPeerIsNotProcessed)
{
    const QString name = uniqueName("raw");
    PeerReceiver peer({QStringLiteral("receive"), name, QStringLiteral("double")});
    const int fd = connectByHand(name);
    ASSERT_GE(fd, 0);
    KSAUSampleRegion region;
    ASSERT_EQ(region.create(), 0);
    std::fill_n(region.slotSamples(0), 2 * 64, 5.0f);

    // The region's descriptor goes with the first message only. That block is dropped for its
    // size, yet the third, sent without a descriptor, is processed from the same region, so the
    // receiver must keep the region even when it refuses the block.
    auto sendBlock = [&](int32_t channels, uint32_t bytesField, uint64_t sequence, bool passRegion) {
        KSAUSampleBlockMessage block = goodBlock(0, channels, 64, sequence);
        block.sampleBytes = bytesField;
        return KSAUSendSampleBlock(fd, block, passRegion ? region.fd() : -1, MSG_NOSIGNAL) == ssize_t(KSAUSampleBlockMessageSize);
    };
    // A size that claims more than channels x frames x 4, and 100 channels: both dropped.
    ASSERT_TRUE(sendBlock(2, 1 << 20, 1, true));
    // The size field agrees with 100 channels here, so the channel count alone has to cause the
    // refusal.
    ASSERT_TRUE(sendBlock(100, 100 * 64 * 4, 2, false));
    ASSERT_TRUE(sendBlock(2, 2 * 64 * 4, 3, false));
    uint8_t reply[KSAUSampleBlockReceiveBufferSize];
    pollfd wait{fd, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 20000), 1);
    const ssize_t received = recv(fd, reply, sizeof reply, 0);
    ASSERT_EQ(received, ssize_t(KSAUSampleBlockMessageSize));
    // Packets arrive in order, so a first reply with sequence 3 means that blocks 1 and 2 got
    // none.
    EXPECT_EQ(KSAUSampleBlockMessage::decode(std::span<const uint8_t>(reply, size_t(received)))->sequence, 3u);
    // 5 doubled once; a dropped block that was processed anyway would have raised it further.
    EXPECT_EQ(region.slotSamples(0)[0], 10.0f);
    EXPECT_TRUE(peer.waitForLine("block 2 64 44100 5"));
    EXPECT_EQ(peer.blocks(), 1) << peer.output().constData();
    close(fd);
}

TEST(SamplePortsProcesses, PeerOfAnotherUidIsRefused)
{
    // The peer connects with another effective uid; the private folder is still entered with
    // ours, so only the receiver's credential check stands between them. Switching uids needs
    // root, as the environment runs.
    ASSERT_EQ(geteuid(), 0u) << "switching uids needs root";
    const QString name = uniqueName("uid");
    const auto receiver = KSAUMessagePortRecieve::initWithPortName(name);
    ASSERT_TRUE(receiver);
    std::atomic<int> blocks{0};
    receiver->resume([&](float *, int32_t, int32_t, double) { ++blocks; });

    const testenv::ProcessResult foreign = testenv::run(peerProgram(), {QStringLiteral("raw-send"), name, QStringLiteral("65534")});
    EXPECT_EQ(foreign.exitCode, 0) << foreign.out.constData() << foreign.err.constData();
    // "hung up" means the connection was closed; a receiver that merely ignored the block would
    // give "silent".
    EXPECT_EQ(foreign.out.trimmed(), QByteArray("hung up"));
    EXPECT_EQ(blocks, 0);

    // The same connection under our own uid is answered.
    const testenv::ProcessResult own = testenv::run(peerProgram(), {QStringLiteral("raw-send"), name, QStringLiteral("0")});
    // Under uid 0 the same steps succeed, so the refusal above came from the uid and not from a
    // badly made block.
    EXPECT_EQ(own.out.trimmed(), QByteArray("answered"));
    EXPECT_EQ(blocks, 1);

    // Our own sender, run under another uid, does not even use a ports folder it does not own.
    const testenv::ProcessResult sender = testenv::run(peerProgram(),
        {QStringLiteral("send"), name, QStringLiteral("2"), QStringLiteral("64"), QStringLiteral("1"), QStringLiteral("65534")});
    // The child prints this when initWithPortName gives null, so no block was sent and the count
    // stays at 1.
    EXPECT_EQ(sender.out.trimmed(), QByteArray("no sender"));
    EXPECT_EQ(blocks, 1);
}
