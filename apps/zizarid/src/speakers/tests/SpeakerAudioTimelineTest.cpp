// The timeline the speaker audio processor's syncs describe: each sync pairs an RTP time with the
// time that audio was captured, not with the moment it is sent (also when the processor's thread
// is held up), and at every input rate (the resampler's delay counted).

#include "SpeakerAudioTestSupport.h"
#include "engine/CWRTSPControlConnection.h"
#include "speakers/CWSpeakerAudioProcessor.h"
#include "zirorez/au_time.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

using namespace std::chrono_literals;
using namespace speakeraudiotest;

namespace {

/// A UDP socket on 127.0.0.1 that collects the syncs sent to it.
class SyncReceiver
{
public:
    SyncReceiver()
    {
        m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address);
        socklen_t length = sizeof m_address;
        ::getsockname(m_socket, reinterpret_cast<sockaddr *>(&m_address), &length);
        timeval timeout{0, 200000};
        ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~SyncReceiver() { ::close(m_socket); }

    QByteArray address() const { return QByteArray(reinterpret_cast<const char *>(&m_address), sizeof m_address); }

    /// (RTP timestamp, NTP time in seconds) of every sync received until nothing comes for a while.
    std::vector<std::pair<uint32_t, double>> syncs()
    {
        std::vector<std::pair<uint32_t, double>> found;
        uint8_t datagram[64];
        for (;;) {
            const ssize_t length = ::recv(m_socket, datagram, sizeof datagram, 0);
            if (length < 0)
                break;
            if (length != 20 || datagram[1] != 0xD4)
                continue;
            const double ntp = double(qFromBigEndian<uint32_t>(datagram + 8)) +
                               double(qFromBigEndian<uint32_t>(datagram + 12)) / 4294967296.0;
            found.emplace_back(qFromBigEndian<uint32_t>(datagram + 16), ntp);
        }
        return found;
    }

private:
    int m_socket = -1;
    sockaddr_in m_address{};
};

class NoAdjustment : public CWRTSPControlConnectionDelegate
{
public:
    void controlConnection(CWRTSPControlConnection &, const CWRTPPacketRef &) override {}
    float controlConnectionLatencyAdjustment(CWRTSPControlConnection &) override { return 0.0f; }
};

/// A processor whose control connection sends its syncs to a receiver of the test.
class SpeakerAudioProcessorTimeline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(processor.isValid());
        control.addUDPConnection(&client);
        control.addAddress(receiver.address(), delegate);
    }
    /// Once everything was fed: no more syncs go out.
    void stopSending() { control.removeUDPConnection(&client); }

    CWRTSPControlConnection control;
    CWSpeakerAudioProcessor processor{&control};
    SyncReceiver receiver;

private:
    int client = 0;
    std::shared_ptr<NoAdjustment> delegate = std::make_shared<NoAdjustment>();
};

class SpeakerAudioProcessorRates : public SpeakerAudioProcessorTimeline, public ::testing::WithParamInterface<double>
{
};

} // namespace

TEST_F(SpeakerAudioProcessorTimeline, AStalledThreadDoesNotMoveTheTimelineTheSyncsDescribe)
{

    // A local speaker holds the processor's thread up for 150 ms on the buffer that crosses the
    // first second, so that the next sync is made while the thread catches up.
    auto remote = std::make_shared<RecordingAudioSpeaker>(true);
    auto staller = std::make_shared<RecordingAudioSpeaker>(false);
    uint64_t seen = 0;
    bool stalled = false;
    staller->onAudio = [&](uint32_t frames) {
        seen += frames;
        if (!stalled && seen >= 44100) {
            stalled = true;
            std::this_thread::sleep_for(150ms);
        }
    };
    processor.addSpeaker(remote);
    processor.addSpeaker(staller);

    // Buffers at the pace of a capture device, for 3.5 s.
    constexpr uint32_t kFrames = 1024;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kFrames / 44100.0));
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 150; ++i) {
        processor.processAudioBuffer(makeBuffer(2, kFrames, 44100, [](uint32_t, uint32_t) { return 0.0f; }));
        next += period;
        std::this_thread::sleep_until(next);
    }
    processor.waitUntilProcessed();
    EXPECT_TRUE(stalled);
    stopSending();

    const auto syncs = receiver.syncs();
    ASSERT_GE(syncs.size(), 3u) << "a sync each second of audio";
    // Every sync pairs its RTP time with the same timeline: time minus audio position is constant.
    double lowest = 1e300;
    double highest = -1e300;
    for (const auto &[timestamp, ntp] : syncs) {
        const double origin = ntp - double(uint32_t(timestamp - syncs.front().first)) / 44100.0;
        lowest = std::min(lowest, origin);
        highest = std::max(highest, origin);
    }
    std::cout << "sync timeline spread: " << (highest - lowest) * 1000.0 << " ms over " << syncs.size()
              << " syncs\n";
    EXPECT_LT(highest - lowest, 0.05) << "a sync carried the time it was sent instead of when its audio was captured";
}

// A click captured at a known moment, at the parameter's input rate: the syncs the receivers get
// place the click's RTP time at that moment, to a fraction of a millisecond.
TEST_P(SpeakerAudioProcessorRates, TheSyncsPlaceAClickAtTheMomentItWasCaptured)
{
    const double rate = GetParam();
    auto remote = std::make_shared<RecordingAudioSpeaker>(true);
    processor.addSpeaker(remote);

    // Capture times stamped as a device would, without jitter: each buffer's end.
    constexpr uint32_t kFrames = 480;
    const uint64_t start = au_abstime();
    uint64_t fed = 0;
    const uint64_t clickFrame = uint64_t(2.0 * rate);
    const uint64_t clickLength = uint64_t(rate / 1000.0); // 1 ms, so that a resampled edge stays sharp
    const auto feed = [&] {
        auto buffer = makeBuffer(2, kFrames, rate, [&](uint32_t, uint32_t f) {
            const uint64_t at = fed + f;
            return at >= clickFrame && at < clickFrame + clickLength ? 0.5f : 0.0f;
        });
        fed += kFrames;
        processor.processAudioBuffer(buffer, start + au_nanoseconds_to_abstime(uint64_t(double(fed) / rate * 1e9)));
    };
    // Until the resampler for the rate is ready (the stream starts as silence while it is made).
    for (int i = 0; i < 200 && fed < clickFrame / 2; ++i) {
        const uint64_t silenced = processor.statistics().framesSilencedForNewRate;
        feed();
        processor.waitUntilProcessed();
        if (processor.statistics().framesSilencedForNewRate == silenced)
            break;
        std::this_thread::sleep_for(1ms);
    }
    for (int i = 1; fed < uint64_t(5.0 * rate); ++i) {
        feed();
        if (i % 100 == 0)
            processor.waitUntilProcessed(); // never more than the queue holds
    }
    processor.waitUntilProcessed();
    stopSending();
    ASSERT_EQ(processor.statistics().buffersDroppedQueueFull, 0u);

    const auto syncs = receiver.syncs();
    ASSERT_GE(syncs.size(), 3u);
    ASSERT_FALSE(remote->batches.empty());
    const uint32_t firstTimestamp = uint32_t(remote->batches.front().timestamp - remote->batches.front().packets * RTPFramesPerPacket);
    // The click's leading edge in the packets, between frames.
    std::optional<double> edge;
    for (size_t f = 1; f < remote->pcm.size() / 2 && !edge; ++f) {
        const double now = remote->pcm[f * 2] / 32768.0, before = remote->pcm[(f - 1) * 2] / 32768.0;
        if (now > 0.25)
            edge = double(f - 1) + (0.25 - before) / (now - before);
    }
    ASSERT_TRUE(edge) << "the click is not in the packets";
    // The last sync, made long after the resampler took over.
    const auto [syncTimestamp, syncTime] = syncs.back();
    const double clickRTP = double(firstTimestamp) + *edge;
    const double played = syncTime - 2208988800.0 + (clickRTP - double(syncTimestamp)) / 44100.0;
    // The edge of a click that starts at frame n lies half a frame before it.
    const double captured = au_abstime_to_seconds(start) + (double(clickFrame) - 0.5) / rate;
    std::cout << rate << " Hz: the syncs place the click " << (played - captured) * 1000.0 << " ms from its capture\n";
    EXPECT_NEAR(played, captured, 0.0001);
}

INSTANTIATE_TEST_SUITE_P(InputRates, SpeakerAudioProcessorRates, ::testing::Values(44100.0, 48000.0, 96000.0),
                         [](const ::testing::TestParamInfo<double> &info) {
                             return std::to_string(int(info.param)) + "Hz";
                         });
