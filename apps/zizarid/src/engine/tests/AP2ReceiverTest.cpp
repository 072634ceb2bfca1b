// The AirPlay 2 test receiver (tests/airplay2receiver) driven by our pairing, channel and audio
// sealing over RTSP on loopback: a whole transient session whose sealed ALAC audio it decodes
// bit-exact, PIN pairing followed by pair-verify, and each fault it can inject.
#include "AP2HAPPeer.h"
#include "AP2TestReceiver.h"

#include "crypto/CommonRandom.h"
#include "engine/CWALACEncoder.h"
#include "engine/CWAP2AudioSealer.h"
#include "engine/CWAP2PairSetup.h"
#include "engine/CWAP2PairVerify.h"
#include "foundation/PropertyListSerialization.h"
#include "TestEnv.h"

#include <QFile>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

namespace {

using TestReceiver = AP2TestReceiver;

QByteArray binaryPlist(const QVariantMap &map)
{
    return PropertyListSerialization::dataWithPropertyList(map, PropertyListFormat::Binary);
}

// A reply that is no dictionary becomes an empty map, so a port looked up in it reads as 0 and the
// caller's check on that port fails there instead of at a later socket call.
QVariantMap plistOf(const QByteArray &data)
{
    return PropertyListSerialization::propertyListWithData(data).toMap();
}

/// Transient pair-setup with the fixed code; the session key on success, empty otherwise.
QByteArray transientPairing(PeerConnection &rtsp, ErrorOr &error, int *status = nullptr)
{
    // A transient pairing ends at M4 and exchanges no lasting identity, so the identifier and the
    // seed stay empty. The same object has to take part in all the steps, since M3 and the check
    // of M4 build on what M1 began.
    CWAP2PairSetup setup(kCWAP2TransientPairingCode, true, {}, {});
    const auto [status2, m2] = rtsp.request("POST", "/pair-setup", setup.m1Data(), "X-Apple-HKP: 4\r\n",
                                            "application/octet-stream");
    // Stored before the early return, so a caller can tell a refusal such as 470 from a failed
    // exchange: on a refusal the key is empty and error is left untouched.
    if (status)
        *status = status2;
    if (status2 != 200)
        return {};
    const auto m3 = setup.m3DataFromM2(m2, error);
    if (!m3)
        return {};
    // The status of this reply is not looked at; the proof inside M4 decides whether the pairing
    // holds.
    const auto [status4, m4] = rtsp.request("POST", "/pair-setup", *m3, "X-Apple-HKP: 4\r\n", "application/octet-stream");
    if (!setup.verifyM4(m4, error))
        return {};
    return setup.sessionKey();
}

// Interleaved stereo with a different signal in each channel, so swapped or shifted samples would
// show in a byte comparison. The left channel is a sine with a period of 100 frames (44100 / 441),
// the right one a ramp in steps of 37 that wraps in 16 bits: frame 885 gives 32745, frame 886
// gives 32782, stored as -32754.
std::vector<int16_t> tone(int frames)
{
    std::vector<int16_t> samples(size_t(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] = int16_t(12000 * std::sin(2 * M_PI * 441.0 * i / 44100));
        samples[2 * i + 1] = int16_t(i * 37);
    }
    return samples;
}

} // namespace

TEST(AP2TestReceiver, OpensAndDecodesOurSealedAudioBitExactAfterATransientPairing)
{
    TestReceiver receiver({});
    ASSERT_NE(receiver.port, 0);
    PeerConnection rtsp(receiver.port, "RTSP/1.0");
    ASSERT_TRUE(rtsp.connected());

    const auto [infoStatus, info] = rtsp.request("GET", "/info", {});
    ASSERT_EQ(infoStatus, 200);
    EXPECT_EQ(plistOf(info).value("statusFlags").toLongLong(), 0);

    ErrorOr error;
    const QByteArray sessionKey = transientPairing(rtsp, error);
    ASSERT_EQ(sessionKey.size(), 64) << (error ? error->debugDescription().toStdString() : "");
    // The channel goes in only once M4 has been verified, because the pairing requests themselves
    // travel in the clear. Later requests on this connection are encrypted with keys that come
    // from the session key.
    rtsp.installChannel(sessionKey);
    receiver.waitForEvent("encrypted");

    // The first SETUP describes the session and brings back the event and timing ports; the audio
    // port comes from a second SETUP that carries the stream.
    const auto [setupStatus, setupReply] =
        rtsp.request("SETUP", "rtsp://127.0.0.1/1", binaryPlist({{"timingProtocol", "NTP"}, {"timingPort", 0}}), {},
                     "application/x-apple-binary-plist");
    ASSERT_EQ(setupStatus, 200);
    const int eventPort = plistOf(setupReply).value("eventPort").toInt();
    ASSERT_GT(eventPort, 0);

    // Its timing port answers an NTP-style request with our send time as the origin time.
    const int timingPort = plistOf(setupReply).value("timingPort").toInt();
    ASSERT_GT(timingPort, 0);
    {
        const int timing = ::socket(AF_INET, SOCK_DGRAM, 0);
        // Bounds the wait for the reply to 30 seconds, so a silent receiver fails the recv check
        // below instead of hanging the test.
        timeval timeout{30, 0};
        ::setsockopt(timing, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(quint16(timingPort));
        // A 32-byte request of type 0xD2, answered by type 0xD3. Our send time fills the last 8
        // bytes (24 to 31) and must come back at bytes 8 to 15 of the reply.
        uint8_t request[32] = {0x80, 0xD2, 0x00, 0x07};
        const uint8_t sendTime[8] = {0xE8, 1, 2, 3, 4, 5, 6, 7};
        std::memcpy(request + 24, sendTime, 8);
        ASSERT_EQ(::sendto(timing, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 32);
        uint8_t reply[64];
        ASSERT_EQ(::recv(timing, reply, sizeof reply, 0), 32);
        EXPECT_EQ(reply[1], 0xD3);
        EXPECT_EQ(std::memcmp(reply + 8, sendTime, 8), 0);
        ::close(timing);
    }
    // The event connection is made before the stream is set up and stays open until the end of the
    // test. Its address structure is used again for the audio, with only the port changed.
    const int events = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(eventPort));
    ASSERT_EQ(::connect(events, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    receiver.waitForEvent("event-connected");

    // The audio key is the first half of the 64-byte session key. The receiver gets it as shk and
    // the sealer below is built from the same bytes; if the two differed, the receiver could not
    // open the packets.
    const QByteArray audioKey = sessionKey.left(32);
    const QVariantMap stream{{"type", 96}, {"ct", 2}, {"spf", 352}, {"audioFormat", 0x40000}, {"shk", audioKey},
                             {"controlPort", 0}};
    const auto [streamStatus, streamReply] = rtsp.request("SETUP", "rtsp://127.0.0.1/1",
                                                          binaryPlist({{"streams", QVariantList{stream}}}), {},
                                                          "application/x-apple-binary-plist");
    ASSERT_EQ(streamStatus, 200);
    // A missing or empty streams list falls through to 0 here, which the next check catches.
    const int dataPort = plistOf(streamReply).value("streams").toList().value(0).toMap().value("dataPort").toInt();
    ASSERT_GT(dataPort, 0);
    ASSERT_EQ(rtsp.request("RECORD", "rtsp://127.0.0.1/1", {}).first, 200);

    // 200 packets of 352 frames, ALAC-encoded, sealed and sent as realtime RTP (type 96).
    constexpr int kPackets = 200;
    const std::vector<int16_t> samples = tone(kPackets * 352);
    auto encoder = CWALACEncoder::encoderWithSampleRate(44100);
    ASSERT_TRUE(encoder);
    CWAP2AudioSealer sealer(std::span(reinterpret_cast<const uint8_t *>(audioKey.constData()), 32));
    const int data = ::socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_port = htons(quint16(dataPort));
    // The 12-byte RTP header is written by hand: 0x80 is version 2, 0x60 is payload type 96 with
    // the marker bit clear. Sequence numbers run from 0xFFF0, so packet 15 carries 0xFFFF and
    // packet 16 carries 0.
    for (int i = 0; i < kPackets; ++i) {
        uint8_t packet[4096] = {0x80, 0x60};
        const uint16_t sequence = uint16_t(0xFFF0 + i); // across the wrap
        const uint32_t timestamp = uint32_t(i * 352), ssrc = 0x1234;
        packet[2] = uint8_t(sequence >> 8), packet[3] = uint8_t(sequence);
        // Both fields go out in network byte order, highest byte first: packet 1 has timestamp 352
        // (0x160), written as 00 00 01 60.
        for (int b = 0; b < 4; ++b) {
            packet[4 + b] = uint8_t(timestamp >> (24 - 8 * b));
            packet[8 + b] = uint8_t(ssrc >> (24 - 8 * b));
        }
        // Enters as the size of the PCM input, 352 frames of two 16-bit samples or 1408 bytes, and
        // is read afterwards as the length of the encoded data.
        uint32_t bytes = 352 * 4;
        // One packet takes 704 interleaved samples, hence the step; the encoded audio lands right
        // behind the header.
        ASSERT_EQ(encoder->encodeData(reinterpret_cast<const uint8_t *>(samples.data() + i * 704), packet + 12, &bytes), 0);
        // Seals in place. The result is longer than the input, which is why the whole buffer size
        // is passed, and the returned length is what goes on the wire.
        const int sealed = sealer.sealPacket(packet, int(12 + bytes), packet, sizeof packet);
        ASSERT_GT(sealed, 0);
        ASSERT_EQ(::sendto(data, packet, size_t(sealed), 0, reinterpret_cast<sockaddr *>(&address), sizeof address), sealed);
        if (i % 20 == 19)
            ::usleep(20000); // keep the receiver's socket buffer from overflowing
    }
    ::close(data);

    EXPECT_EQ(rtsp.request("POST", "/feedback", {}).first, 200);
    EXPECT_EQ(rtsp.request("TEARDOWN", "rtsp://127.0.0.1/1", {}).first, 200);
    // The packet counts and the decoded file are examined only after TEARDOWN and this event, when
    // the receiver has reported on the stream.
    const QJsonObject audio = receiver.waitForEvent("audio");
    EXPECT_EQ(audio.value("packets").toInt(), kPackets);
    EXPECT_EQ(audio.value("refused").toInt(), 0);
    QFile file(receiver.audioFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray decoded = file.readAll();
    // 200 packets of 352 stereo frames make 140800 samples, or 281600 bytes. The size must match
    // before the comparison below, which would otherwise read past the shorter buffer.
    ASSERT_EQ(decoded.size(), qsizetype(samples.size() * 2));
    EXPECT_EQ(std::memcmp(decoded.constData(), samples.data(), size_t(decoded.size())), 0);
    ::close(events);
}

TEST(AP2TestReceiver, PairsWithTheShownPINThenVerifiesAndEncrypts)
{
    // Status flag 0x8 (a PIN every time): transient pairing is refused with 470.
    TestReceiver receiver({QStringLiteral("--status-flags"), QStringLiteral("0x8"), QStringLiteral("--pin"),
                           QStringLiteral("4711")});
    PeerConnection rtsp(receiver.port, "RTSP/1.0");
    ASSERT_TRUE(rtsp.connected());
    ErrorOr error;
    int status = 0;
    EXPECT_TRUE(transientPairing(rtsp, error, &status).isEmpty());
    EXPECT_EQ(status, 470);

    // The refused transient attempt leaves the connection usable. This request makes the receiver
    // show its PIN, and the lasting pairing then uses HKP type 3 where the transient one used 4.
    ASSERT_EQ(rtsp.request("POST", "/pair-pin-start", {}, "X-Apple-HKP: 3\r\n").first, 200);
    const QString pin = receiver.waitForEvent("pin").value("pin").toString();
    EXPECT_EQ(pin, "4711");

    // The seed and the identifier together are our lasting identity. Pair-verify further down must
    // be given the same two, because the receiver knows us by what pair-setup registered.
    QByteArray seed(32, '\0');
    CCRandomGenerateBytes(seed.data(), 32);
    const QString identifier = QStringLiteral("B5A3C7D1-0000-4000-8000-00000000AB12");
    CWAP2PairSetup setup(pin, false, identifier, seed);
    // Drops the status and returns the body alone, so each step is judged by whether its message
    // can be processed.
    const auto post = [&](const char *path, const QByteArray &body) {
        return rtsp.request("POST", path, body, "X-Apple-HKP: 3\r\n", "application/octet-stream").second;
    };
    const auto m3 = setup.m3DataFromM2(post("/pair-setup", setup.m1Data()), error);
    ASSERT_TRUE(m3);
    ASSERT_TRUE(setup.verifyM4(post("/pair-setup", *m3), error));
    // M5 and M6 exchange the lasting identities. The accessory's identifier and public key, which
    // pair-verify needs, are taken from the setup object after this step.
    ASSERT_TRUE(setup.processM6(post("/pair-setup", setup.m5Data().value()), error))
        << error->debugDescription().toStdString();
    EXPECT_EQ(setup.accessoryIdentifier(), "7E:57:AA:02:00:01");

    CWAP2PairVerify verify(identifier, seed, setup.accessoryIdentifier(), setup.accessoryLTPK());
    const auto verifyM3 = verify.m3DataFromM2(post("/pair-verify", verify.m1Data().value()), error);
    ASSERT_TRUE(verifyM3) << error->debugDescription().toStdString();
    ASSERT_TRUE(verify.verifyM4(post("/pair-verify", *verifyM3), error));
    EXPECT_EQ(receiver.waitForEvent("pair-verify").value("result").toString(), "verified");
    // After pair-verify the channel is keyed from the shared secret of that exchange, not from the
    // pair-setup session key.
    rtsp.installChannel(verify.sharedSecret().value());
    EXPECT_EQ(rtsp.request("POST", "/feedback", {}).first, 200);
}

TEST(AP2TestReceiver, EachInjectedFaultGivesItsError)
{
    // One injected fault and the point where it must surface. A pairing error or a 470 ends the
    // case after pair-setup and a 403 at /info; the others pair normally and fail at SETUP.
    struct Case
    {
        const char *inject;
        const char *flags;
        qint64 code;      // the pairing error, 0 for none
        int status;       // the status of the request that fails, 0 for a halted channel
        const char *text; // part of the error's description
    };
    const std::vector<Case> cases = {
        {"wrong-proof", "0", -1402, 200, "The remote speaker's pairing proof did not match."},
        {"setup-error", "0", -1500, 200, "wait 300 seconds before pairing again. (pair-setup M2)"},
        {"refuse-transient", "0", 0, 470, ""},
        {"info-403", "0", 0, 403, ""},
        {"refuse-setup", "0", 0, 500, ""},
        {"bad-tag", "0", 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.inject);
        TestReceiver receiver({QStringLiteral("--inject"), QString::fromLatin1(c.inject), QStringLiteral("--status-flags"),
                               QString::fromLatin1(c.flags)});
        PeerConnection rtsp(receiver.port, "RTSP/1.0");
        ASSERT_TRUE(rtsp.connected());
        const int infoStatus = rtsp.request("GET", "/info", {}).first;
        if (std::string(c.inject) == "info-403") {
            EXPECT_EQ(infoStatus, 403);
            continue;
        }
        ASSERT_EQ(infoStatus, 200);
        ErrorOr error;
        int status = 0;
        const QByteArray key = transientPairing(rtsp, error, &status);
        // The injected fault must be reported by the pairing itself, so no channel is set up in
        // these cases.
        if (c.code) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), c.code);
            EXPECT_TRUE(error->localizedDescription().contains(QLatin1String(c.text)))
                << error->localizedDescription().toStdString();
            continue;
        }
        if (c.status == 470) {
            EXPECT_EQ(status, 470);
            continue;
        }
        ASSERT_EQ(key.size(), 64);
        rtsp.installChannel(key);
        const auto [setupStatus, body] = rtsp.request("SETUP", "rtsp://127.0.0.1/1",
                                                      binaryPlist({{"timingProtocol", "NTP"}}), {},
                                                      "application/x-apple-binary-plist");
        EXPECT_EQ(setupStatus, c.status);
        if (c.status == 0) {
            // The reply's tag was flipped: our channel halts and stays halted.
            EXPECT_GT(rtsp.channel()->encryptionCounter(), 0u);
            EXPECT_EQ(rtsp.channel()->decryptionCounter(), 0u);
            QByteArray out;
            EXPECT_FALSE(rtsp.channel()->decryptBytes(nullptr, 0, out));
        }
    }

    // A receiver that names another device in pair-verify.
    TestReceiver receiver({QStringLiteral("--inject"), QStringLiteral("verify-other-id"), QStringLiteral("--pin"),
                           QStringLiteral("1111"), QStringLiteral("--status-flags"), QStringLiteral("0x8")});
    PeerConnection rtsp(receiver.port, "RTSP/1.0");
    ASSERT_EQ(rtsp.request("POST", "/pair-pin-start", {}).first, 200);
    const QByteArray seed(32, 'q');
    CWAP2PairSetup setup(QStringLiteral("1111"), false, QStringLiteral("ME"), seed);
    ErrorOr error;
    const auto post = [&](const char *path, const QByteArray &body) {
        return rtsp.request("POST", path, body, "X-Apple-HKP: 3\r\n", "application/octet-stream").second;
    };
    const auto m3 = setup.m3DataFromM2(post("/pair-setup", setup.m1Data()), error);
    // The order matters: m3 is dereferenced only once it is known to hold a value.
    ASSERT_TRUE(m3 && setup.verifyM4(post("/pair-setup", *m3), error));
    ASSERT_TRUE(setup.processM6(post("/pair-setup", setup.m5Data().value()), error));
    CWAP2PairVerify verify(QStringLiteral("ME"), seed, setup.accessoryIdentifier(), setup.accessoryLTPK());
    EXPECT_FALSE(verify.m3DataFromM2(post("/pair-verify", verify.m1Data().value()), error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(),
              "The remote speaker identified itself as a different device than the one we paired with.");
}
