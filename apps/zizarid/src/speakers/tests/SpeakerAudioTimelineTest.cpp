// The timeline the speaker audio processor's syncs describe, when its thread is held up: each
// sync pairs an RTP time with the time that audio was captured, not with the moment it is sent.

#include "SpeakerAudioTestSupport.h"
#include "engine/CWRTSPControlConnection.h"
#include "speakers/CWSpeakerAudioProcessor.h"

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

} // namespace

TEST(SpeakerAudioProcessorTimeline, AStalledThreadDoesNotMoveTheTimelineTheSyncsDescribe)
{
    CWRTSPControlConnection control;
    CWSpeakerAudioProcessor processor{&control};
    ASSERT_TRUE(processor.isValid());
    int client = 0;
    control.addUDPConnection(&client);
    SyncReceiver receiver;
    auto delegate = std::make_shared<NoAdjustment>();
    control.addAddress(receiver.address(), delegate);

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
    control.removeUDPConnection(&client);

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
