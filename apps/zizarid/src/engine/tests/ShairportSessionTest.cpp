// Whole AirPlay 1 sessions against shairport-sync, an independent receiver, inside the test
// environment: the RTSP session, the audio over RTP with timing, sync and resends, and what the
// receiver reports in its metadata pipe and plays.
#include "EngineTestSupport.h"
#include "FirewallRules.h"
#include "NetworkTestSupport.h"
#include "TestEnv.h"
#include "peers/ShairportReceiver.h"

#include "engine/CWAudioRTPPacketizer.h"
#include "zirorez/au_time.h"
#include "engine/CWRTPConnection.h"
#include "engine/CWRTSPConnection.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPTimingListener.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "engine/CWSocketAddress.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <atomic>
#include <optional>
#include <thread>


using namespace std::chrono_literals;

namespace {

// The three stretches below add up to 7 seconds, or 308700 frames: 66150 silent, 110250 of signal
// and 132300 silent.
constexpr int kSampleRate = 44100;
constexpr double kSilenceBefore = 1.5;
constexpr double kSignalSeconds = 2.5;
constexpr double kSilenceAfter = 3.0;
// One chunk is about 93 ms of audio. 308700 frames take 76 passes, the last with only 1500 frames.
constexpr int64_t kChunkFrames = 4096;

/// What the remote speaker will be to the session: the password, the resends, the halt report.
class TestSpeaker : public CWRTSPConnectionPasswordDelegate,
                    public CWRTSPControlConnectionDelegate,
                    public CWRTPConnectionDelegate
{
public:
    QString rtspConnectionNeedsPassword(CWRTSPConnection &) override { return password; }
    void controlConnection(CWRTSPControlConnection &, const CWRTPPacketRef &packet) override
    {
        // The count goes up before the connection is looked at, so it tells how many packets were
        // handed over for resending, even if there was no connection to send them on.
        ++resends;
        if (auto connection = std::atomic_load(&rtp))
            connection->sendPacket(packet);
    }
    /// Asked once for every sync packet built for this receiver.
    float controlConnectionLatencyAdjustment(CWRTSPControlConnection &) override
    {
        ++syncs;
        return 0.0f;
    }
    void rtpConnection(CWRTPConnection &, const Error &error) override { halts.push_back(error); }

    QString password;
    // Reached only through std::atomic_load and std::atomic_store, because a resend may be asked
    // for while runSession sets or clears it. It is empty before RTP is open and again after it is
    // closed.
    std::shared_ptr<CWRTPConnection> rtp;
    std::atomic<int> resends{0};
    std::atomic<int> syncs{0};
    std::vector<Error> halts;
};

/// 1x1 PNG.
const QByteArray kArtwork = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

// Builds one DMAP item: a four-character tag, a big-endian 32-bit length and the value. "minm"
// with the 17 bytes of "Engine Test Title" gives a length of 00 00 00 11 and 25 bytes in all.
// Items nest by passing joined items as the value, as the "mlit" container does. The tag must have
// at least four characters, since exactly four are read.
QByteArray dmapItem(const char *tag, const QByteArray &value)
{
    QByteArray item(tag, 4);
    char length[4];
    qToBigEndian(uint32_t(value.size()), length);
    item.append(length, 4);
    return item + value;
}

struct SessionOptions
{
    SessionOptions(int port, int udpPortBase, int32_t audioFormat)
        : port(port), udpPortBase(udpPortBase), audioFormat(audioFormat)
    {
    }
    int port;
    int udpPortBase;
    int32_t audioFormat;
    QString password;
    double dropFraction = 0.0;
    /// Sends to the receiver's UDP ports the local firewall refuses (EPERM): a share at random,
    /// and to each port its first ones.
    int refusedPercent = 0;
    // With this and refusedPercent both zero, runSession sets up no firewall rule at all.
    int refusedFirstPerPort = 0;
};

struct SessionResult
{
    std::vector<int16_t> sent;  // interleaved, as packetized
    std::vector<int16_t> played;
    QList<peers::ShairportMetadataItem> metadata;
    uint32_t timingRequests = 0;
    // RTP timestamp of the chunk sent just before the progress request, kept to compare with what
    // the receiver reports.
    uint32_t progressTimestamp = 0;
    int resends = 0;
    int syncs = 0;
    uint64_t refusedSends = 0;
    size_t halts = 0;
    QByteArray log;
};

// Takes the bytes as 16-bit samples in the host's byte order. Copying avoids any demand on the
// alignment of the byte array, and an odd last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> pcm(const QByteArray &bytes)
{
    std::vector<int16_t> samples(size_t(bytes.size()) / 2);
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

/// The sent signal: from its first sound (on a frame boundary), kSignalSeconds long.
std::span<const int16_t> sentSignal(const SessionResult &result)
{
    const auto firstSound = std::find_if(result.sent.begin(), result.sent.end(), [](int16_t s) { return s != 0; });
    // Dividing and multiplying by 2 rounds down to a left sample. If the left channel starts at
    // zero and the first sound is at index 132301, the signal starts at 132300. Should everything
    // sent be silent, the start is the end of the data and the span comes out empty, which the
    // callers catch by its size.
    const auto signalStart = size_t(firstSound - result.sent.begin()) / 2 * 2;
    // The silence is 66150 frames, or 132300 samples. One frame less is let through.
    EXPECT_GE(signalStart, size_t(kSilenceBefore * kSampleRate * 2) - 2);
    const size_t length = std::min(size_t(kSignalSeconds * kSampleRate * 2), result.sent.size() - signalStart);
    return std::span<const int16_t>(result.sent).subspan(signalStart, length);
}

// Holds only if the receiver played the signal from its first frame to its last without a gap or a
// changed sample. The fatal checks leave just this helper, so the calling test goes on with its
// own expectations.
void expectSignalPlayedWhole(const SessionResult &result)
{
    const auto signal = sentSignal(result);
    ASSERT_EQ(signal.size(), size_t(kSignalSeconds * kSampleRate * 2)) << "less than the whole signal was sent";
    const auto join = enginetest::joinPlayedToSignal(result.played, signal);
    ASSERT_TRUE(join) << "the signal is not in the " << result.played.size() / 2 << " frames played\n"
                      << result.log.right(3000).toStdString();
    EXPECT_EQ(join->signalFrame, 0u) << "it started part-way into the signal";
    // The match has to run to the end of the signal: 110250 frames when it starts at frame 0.
    EXPECT_EQ(join->matchedFrames, signal.size() / 2 - join->signalFrame)
        << "first difference at frame " << join->signalFrame + join->matchedFrames << " of the signal\n"
        << result.log.right(3000).toStdString();
}

// Keeps the order in which the receiver reported the items, so last() is its latest word on a type
// and code.
QList<QByteArray> itemsOf(const SessionResult &result, const char *type, const char *code)
{
    QList<QByteArray> data;
    for (const auto &item : result.metadata)
        if (item.type == type && item.code == code)
            data.append(item.data);
    return data;
}

/// Runs one whole session: OPTIONS, ANNOUNCE, SETUP, RECORD, volume, the stream in real time with
/// metadata, artwork, progress and a volume read-back on the way, then FLUSH and TEARDOWN.
SessionResult runSession(const SessionOptions &options)
{
    SessionResult result;
    peers::ShairportOptions receiverOptions;
    receiverOptions.name = QStringLiteral("ZZ Engine %1").arg(options.port);
    receiverOptions.port = options.port;
    receiverOptions.udpPortBase = options.udpPortBase;
    receiverOptions.password = options.password;
    receiverOptions.dropFraction = options.dropFraction;
    peers::ShairportReceiver receiver(receiverOptions);
    QString why;
    if (!receiver.start(&why)) {
        ADD_FAILURE() << "shairport-sync did not start: " << why.toStdString();
        return result;
    }
    // Declared at function scope so that the refusals stay in force for the whole session. They
    // are set up before RTP opens, because the first datagrams to each port are the ones to be
    // refused.
    std::optional<testenv::RefusedSends> refusals;
    if (options.refusedPercent > 0 || options.refusedFirstPerPort > 0) {
        QList<int> ports;
        for (int port = options.udpPortBase; port < options.udpPortBase + peers::kShairportUDPPortRange; ++port)
            ports << port;
        refusals.emplace(ports, options.refusedPercent, options.refusedFirstPerPort);
        // The result goes back empty, with refusedSends at 0, so a test that expects refusals
        // fails on that count.
        if (!refusals->isInPlace())
            return result;
    }

    CWRemoteSpeakerPersonality personality;
    personality.setAudioFormat(options.audioFormat);
    personality.setWantsAppleChallenge(1);
    personality.setWantsLowercaseAuthorization(1);
    personality.setAcceptsAlbumArt(2);
    personality.setAcceptsMetadata(2);
    personality.setAcceptsProgress(1);
    // One object serves as delegate to all three connections: the RTSP session asks it for the
    // password, the control connection hands it resends, and the RTP connection reports halts to
    // it.
    auto speaker = std::make_shared<TestSpeaker>();
    speaker->password = options.password;

    std::unique_ptr<CWAudioRTPPacketizer> packetizer = CWAudioRTPPacketizer::packetizer();
    if (!packetizer) {
        ADD_FAILURE() << "no packetizer";
        return result;
    }
    CWRTSPConnection rtsp(&personality, speaker, {}, {}, QStringLiteral("ZZ-INSTANCE"), 0, receiverOptions.name);
    rtsp.setAddress(enginetest::loopbackAddress(uint16_t(options.port)));
    // This must come before ANNOUNCE, which carries the key to the receiver. The packets come from
    // the same packetizer, so the receiver can decrypt them with it.
    rtsp.setAudioKey(packetizer->rsaAESKey(), packetizer->aesIV());

    // Records a failure without stopping and returns true on success. The handshake acts on the
    // result, while later calls ignore it so that the session still runs on to its teardown.
    const auto step = [&](const char *what, ErrorOr error) {
        EXPECT_FALSE(error) << what << ": " << (error ? error->debugDescription().toStdString() : "");
        return !error;
    };
    // The requests build on each other, and || stops at the first one that fails. The receiver's
    // log is still returned, to show why.
    if (!step("connect", rtsp.connect()) || !step("OPTIONS", rtsp.rtspOptions()) || !step("ANNOUNCE", rtsp.rtspAnnounce())
        || !step("SETUP", rtsp.rtspSetup()) || !step("RECORD", rtsp.rtspRecord(CWRTPTimeSignature{0.0f, 1234, 0}))) {
        result.log = receiver.log();
        return result;
    }
    EXPECT_EQ(personality.supportsGetParameter(), 1);

    auto rtp = std::make_shared<CWRTPConnection>(enginetest::loopbackAddress(uint16_t(options.port)), &personality, speaker);
    // The initial state comes from the RTSP session, so RTP can open only after the handshake.
    step("open RTP", rtp->openWithState(rtsp.rtpInitialState()));
    // Published only after the open call, so that a resend does not reach a connection still being
    // opened.
    std::atomic_store(&speaker->rtp, rtp);
    CWRTSPControlConnection &control = CWRTSPControlConnection::sharedListener();
    // The receiver's host with its control port in place of the RTSP port. The same bytes are
    // needed again to remove the address at the end.
    const QByteArray controlAddress = CWSocketAddress::fromBytes(enginetest::loopbackAddress(uint16_t(options.port))).withPort(rtsp.controlPort()).bytes();
    control.addAddress(controlAddress, speaker);
    CWRTSPTimingListener::sharedListener().beginCountingForAddress(enginetest::loopbackAddress(uint16_t(options.port)));
    step("volume", rtsp.rtspSetVolume(QStringLiteral("-15.000000")));

    const auto silenceFrames = int64_t(kSilenceBefore * kSampleRate);
    const auto signalFrames = int64_t(kSignalSeconds * kSampleRate);
    std::vector<float> stream(size_t(silenceFrames) * 2, 0.0f);
    const std::vector<float> signal = enginetest::musicLikeSignal(size_t(signalFrames));
    stream.insert(stream.end(), signal.begin(), signal.end());
    // The trailing silence keeps packets and syncs flowing while the receiver, which lags behind
    // by its latency, plays the end of the signal.
    stream.resize(stream.size() + size_t(kSilenceAfter * kSampleRate) * 2, 0.0f);

    CWAudioRTPPacketizer::PacketList packets;
    const double start = au_now();
    int64_t fed = 0;
    bool sentMetadata = false;
    const auto totalFrames = int64_t(stream.size() / 2);
    while (fed < totalFrames) {
        // Real time: the next chunk when its time has come.
        const double due = start + double(fed) / kSampleRate;
        // Due times are counted from the start, not from the previous chunk, so delays do not add
        // up. The chunk after 40960 frames is due at 0.929 s however long the earlier ones took,
        // and a late one goes out without sleeping.
        if (const double wait = due - au_now(); wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        const int64_t frames = std::min(kChunkFrames, totalFrames - fed);
        uint32_t timestamp = 0;
        uint16_t sequence = 0;
        packetizer->packetizeAudio(stream.data() + fed * 2, frames, packets, &timestamp, &sequence);
        fed += frames;
        for (const CWRTPPacketRef &packet : packets) {
            // Whatever format goes over the wire, the L16 form of each packet is recorded, past
            // its RTP header. ALAC is lossless, so these samples can be compared exactly with what
            // the receiver plays.
            const auto samples = enginetest::samplesOfL16Payload(packet->dataForPersonalityFormat(CWAudioFormatL16).subspan(CWRTPHeaderSize));
            result.sent.insert(result.sent.end(), samples.begin(), samples.end());
        }
        // The session needs the latest sequence number and timestamp before the requests further
        // down: the progress report is checked against this very timestamp.
        rtsp.setRTPLastSeqNum(sequence);
        rtsp.setRTPTimestamp(timestamp);
        rtp->sendPacketList(packets);
        // The control connection gets the same packets that were sent, which lets it hand them
        // back to the speaker when the receiver asks for a resend. The timestamp goes with them
        // ahead of the sync check.
        control.addPacketList(packets, timestamp);
        control.sendSyncIfNecessary();

        // Holds first after the sixth chunk, when 24576 frames have passed the mark of 22050,
        // which is still within the leading silence. The requests run on the streaming thread, so
        // slow replies delay the next chunk and the loop then catches up.
        if (!sentMetadata && fed >= kSampleRate / 2) {
            sentMetadata = true;
            const QByteArray items = dmapItem("minm", "Engine Test Title") + dmapItem("asar", "Engine Test Artist")
                + dmapItem("asal", "Engine Test Album");
            step("metadata", rtsp.rtspSetDAAPMetadata(dmapItem("mlit", items)));
            step("artwork", rtsp.rtspSetImageData(kArtwork));
            result.progressTimestamp = timestamp;
            step("progress", rtsp.rtspSetIndeterminateProgress());
            QString volume;
            step("GET_PARAMETER", rtsp.rtspGetVolume(&volume));
            // The receiver has to give back the volume set before the stream began.
            EXPECT_EQ(volume.trimmed().toDouble(), -15.0) << volume.toStdString();
        }
    }
    // Let the receiver play out what it holds (its latency is about two seconds).
    std::this_thread::sleep_for(2500ms);
    // Read before FLUSH and TEARDOWN, so the count covers the stream and its play-out only.
    result.timingRequests = CWRTSPTimingListener::sharedListener().endCountingForAddress(enginetest::loopbackAddress(uint16_t(options.port)));
    if (refusals)
        result.refusedSends = refusals->refused();
    step("poll", rtsp.rtspPoll());
    step("FLUSH", rtsp.rtspFlush());
    step("TEARDOWN", rtsp.rtspTeardown());
    // Taking the address off the control connection comes first, then RTP is closed and the
    // speaker's pointer cleared, so that a late resend finds no connection instead of a closed
    // one.
    control.removeAddress(controlAddress);
    rtp->close();
    std::atomic_store(&speaker->rtp, std::shared_ptr<CWRTPConnection>());
    rtsp.close();

    // The condition never holds, so this takes the full 300 ms. The counters are read only
    // afterwards.
    testenv::waitUntil([] { return false; }, 300ms); // the halt report, if any, and the pipes
    result.resends = speaker->resends;
    result.syncs = speaker->syncs;
    result.halts = speaker->halts.size();
    // Audio, metadata and log are collected after the stop, when the receiver can add nothing more
    // to them.
    receiver.stop();
    result.played = pcm(receiver.audio());
    result.metadata = receiver.metadata();
    result.log = receiver.log();
    return result;
}

} // namespace

TEST(ShairportSession, EncryptedALACWithVolumeMetadataArtworkAndProgress)
{
    const SessionResult result = runSession(SessionOptions(7300, 7400, CWAudioFormatEncryptedALAC));
    expectSignalPlayedWhole(result);
    EXPECT_GT(result.timingRequests, 0u) << "the receiver asked us for the time";
    // The stream is fed in real time over 7 seconds, so six syncs leave room for one fewer than a
    // sync a second would give.
    EXPECT_GE(result.syncs, 6) << "a sync for every second of the stream";
    EXPECT_EQ(result.halts, 0u);

    const auto volumes = itemsOf(result, "ssnc", "pvol");
    ASSERT_FALSE(volumes.isEmpty());
    // Only the start is compared, because the item goes on with further values after the volume.
    EXPECT_TRUE(volumes.last().startsWith("-15.00")) << volumes.last().toStdString();
    const auto progress = itemsOf(result, "ssnc", "prgr");
    ASSERT_FALSE(progress.isEmpty());
    // Indeterminate progress gives one timestamp as start, position and end, so 5000 would read
    // "5000/5000/5000".
    EXPECT_EQ(progress.last(), QStringLiteral("%1/%1/%1").arg(result.progressTimestamp).toUtf8());
    EXPECT_TRUE(itemsOf(result, "core", "minm").contains("Engine Test Title"));
    EXPECT_TRUE(itemsOf(result, "core", "asar").contains("Engine Test Artist"));
    EXPECT_TRUE(itemsOf(result, "core", "asal").contains("Engine Test Album"));
    EXPECT_TRUE(itemsOf(result, "ssnc", "PICT").contains(kArtwork));
}

TEST(ShairportSession, PlainALACWithAPasswordTheReceiverAccepts)
{
    SessionOptions options(7310, 7420, CWAudioFormatALAC);
    // runSession gives this one password to both the receiver and the speaker, so the session gets
    // through only if the authorization works.
    options.password = QStringLiteral("engine-pw");
    const SessionResult result = runSession(options);
    expectSignalPlayedWhole(result);
    EXPECT_GT(result.timingRequests, 0u);
}

TEST(ShairportSession, ResendsFillThePacketsTheReceiverDropped)
{
    SessionOptions options(7320, 7440, CWAudioFormatEncryptedALAC);
    // Two packets in a hundred are dropped on the receiver's side, after they were sent, so only
    // resends can fill the gaps.
    options.dropFraction = 0.02;
    const SessionResult result = runSession(options);
    EXPECT_GT(result.resends, 0) << "the receiver asked for no resend\n" << result.log.right(2000).toStdString();

    // Its drop simulation eats sync and timing packets as well, and when it loses the first ones
    // it starts late, part-way into the signal: what it played from there on must be whole.
    const auto signal = sentSignal(result);
    ASSERT_EQ(signal.size(), size_t(kSignalSeconds * kSampleRate * 2)) << "less than the whole signal was sent";
    const auto join = enginetest::joinPlayedToSignal(result.played, signal);
    ASSERT_TRUE(join) << "what the receiver played is not the signal\n" << result.log.right(3000).toStdString();
    EXPECT_EQ(join->matchedFrames, signal.size() / 2 - join->signalFrame)
        << "first difference at frame " << join->signalFrame + join->matchedFrames << " of the signal\n"
        << result.log.right(3000).toStdString();
    // Of 110250 frames the start may be at most 66150 in, which leaves at least one second of
    // signal to compare. Without this limit a very short match at the end would pass.
    EXPECT_LE(join->signalFrame, signal.size() / 2 * 6 / 10) << "it played less than 40 % of the signal";
}

TEST(ShairportSession, SendsTheLocalFirewallRefusesAtTheStartAreNotLost)
{
    // The receiver's first datagrams of each kind (audio, sync, timing replies) are refused, and
    // one in twenty after them: the whole signal still plays, from its first frame.
    SessionOptions options(7340, 7480, CWAudioFormatEncryptedALAC);
    options.refusedPercent = 5;
    options.refusedFirstPerPort = 2;
    const SessionResult result = runSession(options);
    EXPECT_GT(result.refusedSends, 0u) << "the firewall refused nothing: the test showed nothing";
    expectSignalPlayedWhole(result);
    EXPECT_EQ(result.halts, 0u);
    // Its first timing replies were refused too: were they not sent again at once, it would throw
    // away the first sync that reached it, and its start would hang on the next one.
    EXPECT_FALSE(result.log.contains("Sync packet received before we got a timing packet back"))
        << result.log.right(3000).toStdString();
}

TEST(ShairportSession, AWrongPasswordIsRefused)
{
    peers::ShairportOptions options;
    options.name = QStringLiteral("ZZ Engine Password");
    options.port = 7330;
    options.udpPortBase = 7460;
    options.password = QStringLiteral("right");
    peers::ShairportReceiver receiver(options);
    QString why;
    ASSERT_TRUE(receiver.start(&why)) << why.toStdString();

    CWRemoteSpeakerPersonality personality;
    personality.setAudioFormat(CWAudioFormatALAC);
    personality.setWantsLowercaseAuthorization(1);
    auto speaker = std::make_shared<TestSpeaker>();
    speaker->password = QStringLiteral("wrong");
    CWRTSPConnection rtsp(&personality, speaker, {}, {}, {}, 0, options.name);
    rtsp.setAddress(enginetest::loopbackAddress(uint16_t(options.port)));
    // Connecting must succeed even with the wrong password, since nothing has been asked of the
    // receiver yet. The refusal has to show on the first request.
    ASSERT_FALSE(rtsp.connect());
    const ErrorOr error = rtsp.rtspOptions();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), CWZizaridErrorDomain);
    EXPECT_EQ(error->code(), -1401);
    rtsp.close();
}
