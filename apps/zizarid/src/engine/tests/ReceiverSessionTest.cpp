// The system's own AirPlay sender engine against the system's own receiver engine, on loopback
// inside the test environment: a whole encrypted session with a password, volume, DAAP
// metadata, artwork and audio. Every request gets the receiver's answer, the receiver unwraps
// exactly the key and IV the packets are sealed with, and every Apple-Response it sends
// verifies with the public half of the test key (the sender does not check it).
#include "NetworkTestSupport.h"
#include "RSATestKeyPair.h"
#include "TestEnv.h"
#include "TestReceiver.h"

#include "dezovurodarazar/SVSReceiverRSAKey.h"
#include "engine/CWAudioRTPPacketizer.h"
#include "engine/CWRTPConnection.h"
#include "engine/CWRTSPConnection.h"
#include "engine/CWRemoteSpeakerPersonality.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <thread>

using namespace std::chrono_literals;
using receivertest::Exchange;
using receivertest::TestReceiver;
using receivertest::describe;

namespace {

// Plays one sender session into a receiver in the same process and then inspects what the receiver
// recorded. The key pair is split: the private half goes to the receiver, the public half to the
// packetizer, whose wrapped AES key and IV the RTSP connection gets before it connects. The sender
// thread runs the RTSP handshake, opens RTP with the state the handshake produced, sends audio and
// the parameter requests, and tears down. The main thread waits for `done`, joins, and only then
// reads the failures and the recorded exchanges.
class Speaker : public CWRTSPConnectionPasswordDelegate, public CWRTPConnectionDelegate
{
public:
    QString rtspConnectionNeedsPassword(CWRTSPConnection &) override { return password; }
    void rtpConnection(CWRTPConnection &, const Error &) override {}
    QString password;
};

// Builds one DMAP item: a four-byte tag, a big-endian 32-bit length, then the value.
// `dmapItem("minm", "Engine Title")` has length 12 and takes 20 bytes in all. A container is made
// by passing joined items as the value. The tag must have at least four characters, because four
// bytes are copied unchecked.
QByteArray dmapItem(const char *tag, const QByteArray &value)
{
    char length[4];
    // The length bytes usually contain zeros, so the array is later copied with an explicit size
    // of 4 and not as a C string.
    qToBigEndian(uint32_t(value.size()), length);
    return QByteArray(tag, 4) + QByteArray(length, 4) + value;
}

/// 1x1 PNG.
const QByteArray kArtwork = QByteArray::fromBase64(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");

} // namespace

TEST(ReceiverSession, EncryptedSessionWithPasswordMetadataAndArtwork)
{
    const RSATestKeyPair key;
    auto receiver = TestReceiver::start(QStringLiteral("receiver-pw"), SVSRSAKeyDictionaryFromPEM(key.privateKeyPEM()));
    ASSERT_TRUE(receiver);
    const QByteArray address = enginetest::loopbackAddress(uint16_t(receiver->port()));

    CWRemoteSpeakerPersonality personality;
    personality.setAudioFormat(CWAudioFormatEncryptedALAC);
    personality.setWantsAppleChallenge(1);
    personality.setWantsLowercaseAuthorization(1);
    personality.setAcceptsAlbumArt(2);
    personality.setAcceptsMetadata(2);
    auto speaker = std::make_shared<Speaker>();
    // Must equal the password the receiver was started with, or the request repeated after the 401
    // would be refused too.
    speaker->password = QStringLiteral("receiver-pw");
    CWAudioKeyConfiguration keyConfiguration;
    keyConfiguration.receiverPublicKeyPEM = key.publicKeyPEM();
    std::unique_ptr<CWAudioRTPPacketizer> packetizer = CWAudioRTPPacketizer::packetizer(keyConfiguration);
    ASSERT_TRUE(packetizer);
    ASSERT_FALSE(packetizer->rsaAESKey().isEmpty());

    // The sender blocks on its replies, and the receiver takes its connections on the main
    // thread: the sender runs on a thread of its own.
    std::atomic<bool> done{false};
    // A plain list without a lock: the sender thread alone appends to it, and the main thread
    // reads it after the join.
    QStringList failures;
    std::thread sender([&] {
        // Records a failure under the name of its step and returns true on success, so that calls
        // can be chained with `&&`.
        const auto step = [&](const char *what, ErrorOr error) {
            if (error)
                failures.append(QStringLiteral("%1: %2").arg(QString::fromLatin1(what), error->debugDescription()));
            return !error;
        };
        CWRTSPConnection rtsp(&personality, speaker, {}, QStringLiteral("0123456789ABCDEF"), QStringLiteral("ZZ-INSTANCE"), 0,
                              QStringLiteral("Receiver Under Test"));
        rtsp.setAddress(address);
        rtsp.setAudioKey(packetizer->rsaAESKey(), packetizer->aesIV());
        // The chain stops at the first failure, since each request builds on the one before. The
        // steps inside the block are not chained: a failed volume request still lets metadata,
        // artwork and teardown run, and each failure is listed.
        if (step("connect", rtsp.connect()) && step("OPTIONS", rtsp.rtspOptions()) && step("ANNOUNCE", rtsp.rtspAnnounce())
            && step("SETUP", rtsp.rtspSetup()) && step("RECORD", rtsp.rtspRecord(CWRTPTimeSignature{0.0f, 1234, 0}))) {
            auto rtp = std::make_shared<CWRTPConnection>(address, &personality, speaker);
            step("open RTP", rtp->openWithState(rtsp.rtpInitialState()));
            // Interleaved stereo: 352 * 2 * 20 = 14080 floats, which the call below passes as
            // 14080 / 2 = 7040 frames.
            std::vector<float> silence(352 * 2 * 20, 0.0f);
            CWAudioRTPPacketizer::PacketList packets;
            uint32_t timestamp = 0;
            uint16_t sequence = 0;
            packetizer->packetizeAudio(silence.data(), int64_t(silence.size() / 2), packets, &timestamp, &sequence);
            // The packetizer returned both values through its pointers; the RTSP connection gets
            // them before the requests that follow, FLUSH included.
            rtsp.setRTPLastSeqNum(sequence);
            rtsp.setRTPTimestamp(timestamp);
            rtp->sendPacketList(packets);
            step("volume", rtsp.rtspSetVolume(QStringLiteral("-15.000000")));
            // The three inner items take 20, 21 and 20 bytes, so the enclosing `mlit` item carries
            // a length of 61.
            step("metadata", rtsp.rtspSetDAAPMetadata(dmapItem("mlit", dmapItem("minm", "Engine Title") + dmapItem("asar", "Engine Artist")
                                                                            + dmapItem("asal", "Engine Album"))));
            step("artwork", rtsp.rtspSetImageData(kArtwork));
            step("FLUSH", rtsp.rtspFlush());
            step("TEARDOWN", rtsp.rtspTeardown());
            rtp->close();
        }
        rtsp.close();
        // Set last, after the close, so that the main thread's wait covers the whole session.
        done = true;
    });
    // Joining at once would block the main thread, which the receiver needs to take the connection
    // the sender is waiting on.
    EXPECT_TRUE(testenv::waitUntil([&] { return done.load(); }, 120s));
    sender.join();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(QLatin1Char('\n')).toStdString() << "\n"
                                    << describe(receiver->allExchanges()).toStdString();

    // One session means that the 401 and the authorized requests after it belong together.
    ASSERT_EQ(receiver->sessions().size(), 1u);
    const receivertest::RecordingOwner &owner = *receiver->sessions().front().owner;
    const QList<Exchange> exchanges = owner.exchanges();
    // Guards `first()` and the loop over `mid(1)`: there must be the refused request and at least
    // one more.
    ASSERT_GE(exchanges.size(), 2);
    EXPECT_EQ(exchanges.first().status, 401) << "the password is asked for first";
    QStringList methods;
    int challenges = 0;
    for (const Exchange &exchange : exchanges.mid(1)) {
        methods.append(exchange.method);
        EXPECT_EQ(exchange.status, 200) << exchange.method.toStdString() << "\n" << describe(exchanges).toStdString();
        // Requests without a challenge have no signature to verify; the count checked after the
        // loop keeps the test from passing when none had one.
        if (exchange.appleChallenge.isEmpty())
            continue;
        ++challenges;
        const QByteArray expected = receivertest::expectedChallengeBlock(exchange.appleChallenge);
        const QByteArray signature = QByteArray::fromBase64(exchange.appleResponse.toLatin1());
        // 256 bytes is the signature size of a 2048-bit RSA key.
        EXPECT_EQ(signature.size(), 256);
        EXPECT_EQ(key.recover(signature).toHex(), expected.toHex());
    }
    EXPECT_GT(challenges, 0) << "the sender challenges the receiver";
    for (const char *method : {"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER", "FLUSH", "TEARDOWN"})
        EXPECT_TRUE(methods.contains(QLatin1String(method))) << method << "\n" << describe(exchanges).toStdString();

    // Audio travels apart from the RTSP replies, so packets may be counted after the teardown was
    // answered; hence a wait and not a single look.
    EXPECT_TRUE(testenv::waitUntil([&] { return owner.audioPackets.load() > 0; }, 20s)) << "audio reached the announced port";
    EXPECT_GT(owner.timingReplies.load(), 0) << "the sender answered the receiver's timing request";
    // The counters above are loaded atomically; the key, track info, images and parameters below
    // are plain fields and are read under the lock.
    std::lock_guard guard(owner.lock);
    // The sender transmitted only the wrapped form, so equality with the plain key shows that the
    // receiver unwrapped it with the private half.
    EXPECT_EQ(owner.audioKey, packetizer->audioAESKey()) << "the key the packets are sealed with";
    EXPECT_EQ(owner.audioIV, packetizer->audioAESIV());
    ASSERT_TRUE(owner.trackInfo);
    EXPECT_EQ(owner.trackInfo->title(), QStringLiteral("Engine Title"));
    EXPECT_EQ(owner.trackInfo->artist(), QStringLiteral("Engine Artist"));
    EXPECT_EQ(owner.trackInfo->album(), QStringLiteral("Engine Album"));
    ASSERT_FALSE(owner.images.isEmpty());
    EXPECT_EQ(owner.images.first().size(), QSize(1, 1));
    EXPECT_TRUE(owner.parameters.contains({QStringLiteral("volume"), QStringLiteral("-15.000000")}));
    ASSERT_TRUE(owner.client);
    // The same identifier that the sender's RTSP connection was constructed with.
    EXPECT_EQ(owner.client->dacpID(), QStringLiteral("0123456789ABCDEF"));
}
