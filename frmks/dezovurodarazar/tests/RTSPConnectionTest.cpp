// The RTSP connection against a recording owner: the method and state status matrix, SETUP's
// Transport and the key and IV from the ANNOUNCE, RECORD's wait, SET_PARAMETER's three body
// kinds, GET_PARAMETER, Digest and the auth token, and the Apple-Challenge answer checked with
// OpenSSL's public-key operation.
#include "RecordingOwner.h"
#include "RSATestKeyPair.h"
#include "TestEnv.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSRTSPAuthorizer.h"
#include "dezovurodarazar/SVSReceiverRSAKey.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

using namespace std::chrono_literals;
using receivertest::RecordingOwner;

namespace {

// The 0x02 in the first byte marks a locally administered address, so it is no manufacturer's.
const uint8_t kTestMAC[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// Converted once and then reused. It comes from the same pair as `RSATestKeyPair::shared()`, so
// what the tests wrap with that pair can be unwrapped by the connection, and what the connection
// signs can be recovered by the tests.
QVariantMap testKeyDictionary()
{
    static const QVariantMap dictionary = SVSRSAKeyDictionaryFromPEM(RSATestKeyPair::shared().privateKeyPEM());
    return dictionary;
}

/// A connection on one end of a socket pair (or of a loopback TCP connection), answering
/// requests through `_processRequest`.
struct Session
{
    // The default of -2 asks for a socket pair; another value, -1 included, goes to the connection
    // as it is. With a descriptor from outside, `peer` stays -1 and the caller has to close the
    // sender's end itself.
    explicit Session(RecordingOwner::Timing timing = RecordingOwner::Timing::Immediate, int descriptor = -2)
        : owner(timing)
    {
        if (descriptor == -2) {
            int fds[2];
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
            descriptor = fds[0];
            peer = fds[1];
        }
        connection = std::make_unique<SVSRTSPConnection>(descriptor, &owner);
        // A fixed address in place of the machine's own, so the bytes under an Apple-Response can
        // be worked out in advance.
        connection->setMACAddressSource([](uint8_t bytes[6]) {
            std::memcpy(bytes, kTestMAC, 6);
            return true;
        });
    }
    ~Session()
    {
        // The connection goes first, while the owner it was given and the other end of the socket
        // still exist.
        connection.reset();
        if (peer >= 0)
            close(peer);
    }

    // Hands the request straight to `_processRequest` on the calling thread, so nothing passes
    // through the socket and the connection's own thread need not run. A null body (`{}`) is not
    // set at all, whereas an empty one that is not null (`""`) is; the tests for an empty ANNOUNCE
    // and empty artwork depend on that difference.
    SVSRTSPResponseRef send(const QString &method, QMap<QString, QString> headers = {}, const QByteArray &body = {},
                            const QString &uri = QStringLiteral("rtsp://127.0.0.1/1234"))
    {
        // Counted up before use, so the first request has CSeq 1. A CSeq passed in by the caller
        // is overwritten.
        headers.insert(QStringLiteral("CSeq"), QString::number(++cseq));
        auto request = SVSRTSPRequest::requestWithMethod(method, uri, headers);
        if (!body.isNull())
            request->setBody(body);
        auto response = connection->_processRequest(*request);
        EXPECT_EQ(response->CSeq(), cseq) << "every response carries the request's CSeq";
        return response;
    }
    QMap<QString, QString> session() const { return {{QStringLiteral("Session"), connection->sessionId()}}; }
    // A failed ASSERT here leaves this helper but not the test that called it. The test is still
    // marked as failed, but its following lines run in whatever state was reached.
    void setUp()
    {
        ASSERT_EQ(send(QStringLiteral("SETUP"), {{QStringLiteral("Transport"), kTransport}})->statusCode(), 200);
    }
    // Needs an owner that has timing data at once. With `Timing::Never` the RECORD would block for
    // its full wait and then fail.
    void record()
    {
        setUp();
        ASSERT_EQ(send(QStringLiteral("RECORD"), session())->statusCode(), 200);
    }

    // The ports here are the sender's: 6001 for control and 6002 for timing, which the SETUP test
    // expects to find at the owner.
    static inline const QString kTransport =
        QStringLiteral("RTP/AVP/UDP;unicast;interleaved=0-1;mode=record;control_port=6001;timing_port=6002");
    RecordingOwner owner;
    std::unique_ptr<SVSRTSPConnection> connection;
    int peer = -1;
    int cseq = 0;
};

} // namespace

// Each row brings a fresh connection to a starting state, sends one request and compares the
// status. The table also fixes which check wins: PLAY gets 405 after a matching ANNOUNCE but 454
// without one, so the session is checked before the method is looked up. Likewise RECORD in the
// idle state gets 455 for the wrong state only if an ANNOUNCE let it past the session check, and
// 454 otherwise.
TEST(SVSRTSPConnection, MethodAndStateStatusMatrix)
{
    const QMap<QString, QString> wrongSession{{QStringLiteral("Session"), QStringLiteral("NOT-IT")}};
    struct Row
    {
        const char *name;
        int state; // 0 idle, 1 set up, 3 recording, before the request
        bool announced; // an ANNOUNCE of the same media came first
        const char *method;
        bool wrongSessionHeader;
        int status;
    };
    // A wrong Session header is refused even where a matching ANNOUNCE would have let a request
    // without that header through, as the SET_PARAMETER row shows. SETUP differs from the others
    // in answering a wrong session with 459.
    const Row rows[] = {
        {"RECORD before SETUP", 0, true, "RECORD", false, 455},
        {"RECORD twice", 3, false, "RECORD", false, 455},
        {"ANNOUNCE while recording", 3, false, "ANNOUNCE", false, 455},
        {"SETUP while recording", 3, false, "SETUP", false, 455},
        {"SETUP with a wrong session", 1, false, "SETUP", true, 459},
        {"RECORD with a wrong session", 1, false, "RECORD", true, 454},
        {"FLUSH with a wrong session", 3, false, "FLUSH", true, 454},
        {"SET_PARAMETER with a session header before any SETUP", 0, true, "SET_PARAMETER", true, 454},
        {"FLUSH without session or ANNOUNCE", 0, false, "FLUSH", false, 454},
        {"RECORD without session or ANNOUNCE", 0, false, "RECORD", false, 454},
        {"unknown method", 0, true, "PLAY", false, 405},
        {"unknown method without session or ANNOUNCE", 0, false, "PLAY", false, 454},
        {"unknown method in a session", 1, false, "DESCRIBE", false, 405},
        {"OPTIONS anywhere", 3, false, "OPTIONS", false, 200},
        {"TEARDOWN", 3, false, "TEARDOWN", false, 200},
        {"SETUP again while set up", 1, false, "SETUP", false, 200},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        if (row.announced) {
            // The shortest body that is taken as a session description. It has no identity headers
            // and uses the default URI, so the row's own request matches it.
            ASSERT_EQ(s.send(QStringLiteral("ANNOUNCE"), {}, QByteArray("v=0\r\n"))->statusCode(), 200);
        }
        if (row.state == 1)
            s.setUp();
        if (row.state == 3)
            s.record();
        // Stops here if the preparation went wrong, since the status below would then say nothing
        // about the row.
        ASSERT_EQ(s.connection->connectionState(), row.state);
        // The wrong id takes precedence over the state. In the idle state no Session header is
        // sent at all, which leaves the ANNOUNCE as the one thing the request can be matched with.
        QMap<QString, QString> headers = row.wrongSessionHeader ? wrongSession
                                          : row.state == 0  ? QMap<QString, QString>()
                                                            : s.session();
        if (QLatin1String(row.method) == QLatin1String("SETUP"))
            headers.insert(QStringLiteral("Transport"), Session::kTransport);
        const auto response = s.send(QString::fromLatin1(row.method), headers);
        EXPECT_EQ(response->statusCode(), row.status);
        // A 405 names the methods that are supported, and repeats the Session header just when
        // there is a session: DESCRIBE after SETUP has it, PLAY in the idle state does not.
        if (row.status == 405) {
            EXPECT_EQ(response->headers().value(QStringLiteral("Allow")), SVSRTSPConnection::kSupportedMethods);
            EXPECT_EQ(response->headers().contains(QStringLiteral("Session")), row.state != 0);
        }
        // A refusal over the session gives nothing away, neither the right id nor the list of
        // methods.
        if (row.status == 454 || row.status == 459) {
            EXPECT_TRUE(response->headers().isEmpty());
        }
    }

    // TEARDOWN drops the session: its answer carries no Session, and the state is idle.
    Session s;
    s.record();
    const auto teardown = s.send(QStringLiteral("TEARDOWN"), s.session());
    EXPECT_EQ(teardown->statusCode(), 200);
    EXPECT_FALSE(teardown->headers().contains(QStringLiteral("Session")));
    EXPECT_EQ(s.connection->connectionState(), 0);
    EXPECT_TRUE(s.connection->sessionId().isEmpty());
    // One report to the owner for each change of state: SETUP, RECORD, TEARDOWN.
    EXPECT_EQ(s.owner.states, (QList<int>{1, 3, 0}));
}

// Three parts: a SETUP that succeeds and what the owner receives from it, remote-control ports
// that are dropped without harming the SETUP, and transports or owner failures that make it fail
// with 500 and leave the connection idle.
TEST(SVSRTSPConnection, SetupTakesTheTransportAndAnswersWithTheReceiverPorts)
{
    {
        Session s;
        const auto response = s.send(QStringLiteral("SETUP"), {{QStringLiteral("Transport"), Session::kTransport},
                                                               {QStringLiteral("X-Dodovevazu-Remote-Port"), QStringLiteral("4567")}});
        ASSERT_EQ(response->statusCode(), 200);
        EXPECT_EQ(s.owner.controlPort, 6001);
        EXPECT_EQ(s.owner.timingPort, 6002);
        EXPECT_EQ(s.owner.dodovevazuRemotePort, 4567);
        // The pattern is anchored at both ends, so the sender's `unicast`, `interleaved` and
        // `mode` fields must not be echoed. The numbers are left open because they are the owner's
        // to choose.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^RTP/AVP/UDP;server_port=\\d+;control_port=\\d+;timing_port=\\d+$"))
                        .match(response->headers().value(QStringLiteral("Transport")))
                        .hasMatch());
        EXPECT_EQ(response->headers().value(QStringLiteral("Audio-Jack-Status")), QStringLiteral("connected; type=digital"));
        EXPECT_EQ(response->headers().value(QStringLiteral("Session")), s.connection->sessionId());
        EXPECT_FALSE(s.connection->sessionId().isEmpty());
    }
    // A remote-control port that no connection could use is left out, with a log line; the
    // SETUP itself goes through.
    for (const char *port : {"0", "65536", "-1", "4294967297", "12abc", ""}) {
        // The values sit at the edges of parsing: 65536 is one above the highest port, 4294967297
        // is 2^32 + 1 and would turn into port 1 if cut to 32 bits, and 12abc would pass as 12
        // with a parser that stops at the first letter.
        Session s;
        const auto response = s.send(QStringLiteral("SETUP"), {{QStringLiteral("Transport"), Session::kTransport},
                                                               {QStringLiteral("X-Dodovevazu-Remote-Port"), QString::fromLatin1(port)}});
        EXPECT_EQ(response->statusCode(), 200) << port;
        EXPECT_FALSE(s.owner.calls.contains(QStringLiteral("setDodovevazuRemotePort"))) << port;
        EXPECT_EQ(s.owner.logLines.filter(QStringLiteral("Ignoring remote-control port")).size(), 1) << port;
    }
    // The two flags set what the owner returns. They are both true in the first four rows, so
    // there the header alone causes the refusal; the last two rows have a good header and an owner
    // that fails at one step.
    struct Row { const char *name; const char *transport; bool ownerAccepts; bool ownerHasPorts; };
    const Row refused[] = {
        {"no timing port", "RTP/AVP/UDP;control_port=6001", true, true},
        {"no control port", "RTP/AVP/UDP;timing_port=6002", true, true},
        {"port out of range", "RTP/AVP/UDP;control_port=70000;timing_port=6002", true, true},
        {"not a number", "RTP/AVP/UDP;control_port=abc;timing_port=6002", true, true},
        {"owner cannot start timing", "RTP/AVP/UDP;control_port=6001;timing_port=6002", false, true},
        {"owner has no ports", "RTP/AVP/UDP;control_port=6001;timing_port=6002", true, false},
    };
    for (const Row &row : refused) {
        Session s;
        s.owner.setControlPortResult = row.ownerAccepts;
        s.owner.getServerPortResult = row.ownerHasPorts;
        const auto response = s.send(QStringLiteral("SETUP"), {{QStringLiteral("Transport"), QString::fromLatin1(row.transport)}});
        // A refused SETUP must not leave the connection half set up, so the state is checked along
        // with the status.
        EXPECT_EQ(response->statusCode(), 500) << row.name;
        EXPECT_EQ(s.connection->connectionState(), 0) << row.name;
    }
}

// Follows a key from the sender's side to the owner: wrapped with the shared pair, written into an
// SDP, sent with ANNOUNCE and handed over at SETUP. After that come the logs, the ANNOUNCE bodies
// that are refused, a stream without encryption, and a SETUP that does not belong to the ANNOUNCE
// before it.
TEST(SVSRTSPConnection, AnnounceGivesTheUnwrappedKeyTheIVAndTheSenderAtSetup)
{
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray iv = QByteArray::fromHex("f0e0d0c0b0a090807060504030201000");
    QString wrapped = QString::fromLatin1(RSATestKeyPair::shared().wrap(key).toBase64());
    wrapped.remove(QLatin1Char('=')); // as senders write it
    QString ivText = QString::fromLatin1(iv.toBase64());
    // Sixteen bytes make 24 Base64 characters of which two are padding, so 22 are sent and the
    // receiver has to decode them without the padding.
    ivText.remove(QLatin1Char('='));
    const QByteArray sdp = "v=0\r\no=iTunes 3413821438 0 IN IP4 127.0.0.1\r\ns=iTunes\r\ni=Living Room Mac\r\n"
                           "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n"
                           "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\n"
                           "a=rsaaeskey:" + wrapped.toLatin1() + "\r\na=aesiv:" + ivText.toLatin1() + "\r\n";
    // Sent with both ANNOUNCE and SETUP, because the stored ANNOUNCE is used just when the SETUP
    // matches it; the last part of this test shows a differing DACP-ID breaking the match.
    const QMap<QString, QString> identity{{QStringLiteral("DACP-ID"), QStringLiteral("14413BE4996FEA4D")},
                                          {QStringLiteral("Active-Remote"), QStringLiteral("2543110914")},
                                          {QStringLiteral("User-Agent"), QStringLiteral("AirPlaySender/1.0")},
                                          {QStringLiteral("Client-instance-identifier"), QStringLiteral("56B29BB6-CB2F")}};

    Session s;
    s.connection->setRSAKey(testKeyDictionary());
    ASSERT_EQ(s.send(QStringLiteral("ANNOUNCE"), identity, sdp)->statusCode(), 200);
    EXPECT_TRUE(s.owner.audioKey.isEmpty()) << "nothing of the ANNOUNCE is used before SETUP";
    QMap<QString, QString> setup = identity;
    setup.insert(QStringLiteral("Transport"), Session::kTransport);
    ASSERT_EQ(s.send(QStringLiteral("SETUP"), setup)->statusCode(), 200);
    EXPECT_EQ(s.owner.audioKey, key);
    EXPECT_EQ(s.owner.audioIV, iv);
    ASSERT_TRUE(s.owner.client);
    EXPECT_EQ(s.owner.client->clientComputerName(), QStringLiteral("Living Room Mac")) << "from the SDP's i= line";
    EXPECT_EQ(s.owner.client->dacpID(), QStringLiteral("14413BE4996FEA4D"));
    EXPECT_EQ(s.owner.client->activeRemoteID(), QStringLiteral("2543110914"));
    EXPECT_EQ(s.owner.client->userAgent(), QStringLiteral("AirPlaySender/1.0"));
    EXPECT_EQ(s.owner.client->clientInstanceIdentifier(), QStringLiteral("56B29BB6-CB2F"));
    EXPECT_EQ(s.owner.client->URI(), QStringLiteral("rtsp://127.0.0.1/1234"));

    // Neither secret reaches a log line: only their lengths.
    for (const QString &line : s.owner.logLines) {
        EXPECT_FALSE(line.contains(QString::fromLatin1(key.toHex()), Qt::CaseInsensitive)) << line.toStdString();
        // The first 20 Base64 characters cover 15 of the 16 key bytes and stop before the padding,
        // so the search finds the key whether it was logged with padding or without.
        EXPECT_FALSE(line.contains(QString::fromLatin1(key.toBase64()).left(20))) << line.toStdString();
        EXPECT_FALSE(line.contains(QString::fromLatin1(iv.toHex()), Qt::CaseInsensitive)) << line.toStdString();
        EXPECT_FALSE(line.contains(ivText)) << line.toStdString();
        // Catches the IV's Base64 text logged as a hex dump of its characters, which the two
        // searches before this one would miss.
        EXPECT_FALSE(line.contains(QString::fromLatin1(ivText.toLatin1().toHex()))) << line.toStdString();
    }
    EXPECT_TRUE(s.owner.logLines.contains(QStringLiteral("Got AES key: 16 bytes")));

    // An ANNOUNCE whose stream could not be played is refused with the reason in the log (and
    // nothing of it reaches the session): a key this receiver cannot unwrap, or a body that is no
    // session description.
    const QByteArray head = "v=0\r\nm=audio 0 RTP/AVP 96\r\n";
    // A valid IV for the rows whose key is bad, so that the missing-IV reason cannot be what
    // refuses them.
    const QByteArray goodIV = "a=aesiv:" + ivText.toLatin1() + "\r\n";
    struct Row { const char *name; QVariantMap rsaKey; QByteArray body; const char *reason; };
    // Each row has one thing wrong. `RSATestKeyPair()` makes a new pair whose wrapping the shared
    // private key cannot undo, and the 15-byte key is wrapped with the right pair, so its size is
    // its one defect. The first row reuses the good SDP and takes the receiver's key away instead.
    const Row rows[] = {
        {"no receiver key", {}, sdp, "has no key to decrypt it"},
        {"another key's wrapping", testKeyDictionary(), head + "a=rsaaeskey:" + RSATestKeyPair().wrap(key).toBase64() + "\r\n" + goodIV,
         "cannot be decrypted"},
        {"not Base64", testKeyDictionary(), head + "a=rsaaeskey:***\r\na=aesiv:***\r\n", "cannot be decrypted"},
        {"a key of the wrong size", testKeyDictionary(), head + "a=rsaaeskey:" + RSATestKeyPair::shared().wrap(QByteArray(15, 'k')).toBase64() + "\r\n" + goodIV,
         "cannot be decrypted"},
        {"a key without its IV", testKeyDictionary(), head + "a=rsaaeskey:" + wrapped.toLatin1() + "\r\n", "without a 16-byte IV"},
        {"random bytes", testKeyDictionary(), QByteArray::fromHex("8f1c00ff3a9b7e11d2c40a0d0a4c"), "not a session description"},
        {"text that is no SDP", {}, "hello receiver\r\n", "not a session description"},
        {"an empty body", {}, "", "not a session description"},
    };
    for (const Row &row : rows) {
        Session t;
        t.connection->setRSAKey(row.rsaKey);
        const auto refused = t.send(QStringLiteral("ANNOUNCE"), {}, row.body);
        EXPECT_EQ(refused->statusCode(), 456) << row.name;
        EXPECT_EQ(refused->reasonPhrase(), QStringLiteral("Header Field Not Valid for Resource")) << row.name;
        // Filtering twice asks for the prefix and the reason on the same line, and the count asks
        // for exactly one such line.
        EXPECT_EQ(t.owner.logLines.filter(QStringLiteral("Refusing ANNOUNCE: ")).filter(QString::fromLatin1(row.reason)).size(), 1)
            << row.name;
        EXPECT_FALSE(t.connection->hasAskedForStream()) << row.name;
        // The refusal leaves the connection usable: a SETUP afterwards succeeds, but as one
        // without an ANNOUNCE, so the owner gets neither key nor IV.
        EXPECT_EQ(t.send(QStringLiteral("SETUP"), {{QStringLiteral("Transport"), Session::kTransport}})->statusCode(), 200) << row.name;
        EXPECT_TRUE(t.owner.audioKey.isEmpty()) << row.name;
        EXPECT_TRUE(t.owner.audioIV.isEmpty()) << row.name;
    }
    // A plain stream's description is taken as it is.
    Session plain;
    // No receiver key is set here. That is no obstacle, since a description without `rsaaeskey`
    // has nothing to unwrap.
    EXPECT_EQ(plain.send(QStringLiteral("ANNOUNCE"), {}, head + "a=rtpmap:96 AppleLossless\r\n")->statusCode(), 200);
    EXPECT_TRUE(plain.connection->hasAskedForStream());

    // A SETUP for other media drops the stored ANNOUNCE and takes nothing from it.
    Session u;
    u.connection->setRSAKey(testKeyDictionary());
    // The SDP is the one that worked above and the URI is the same for both requests, so the
    // differing DACP-ID alone accounts for the missing key and client.
    u.send(QStringLiteral("ANNOUNCE"), {{QStringLiteral("DACP-ID"), QStringLiteral("A")}}, sdp);
    u.send(QStringLiteral("SETUP"), {{QStringLiteral("Transport"), Session::kTransport}, {QStringLiteral("DACP-ID"), QStringLiteral("B")}});
    EXPECT_TRUE(u.owner.audioKey.isEmpty());
    EXPECT_FALSE(u.owner.client);
}

// RECORD blocks until the owner has timing data, the session closes or the wait runs out; the
// three blocks take these one at a time. `Timing::Never` makes the owner hold the data back until
// the test delivers it.
TEST(SVSRTSPConnection, RecordWaitsForTimingDataOrTheClose)
{
    // Woken by the timing data.
    {
        Session s(RecordingOwner::Timing::Never);
        s.setUp();
        // The request needs a thread of its own because it blocks. The future is declared after
        // the session, so it is destroyed first, and its destructor waits for the thread; the
        // thread therefore cannot outlive the session it refers to, even if an expectation fails.
        auto record = std::async(std::launch::async, [&] { return s.send(QStringLiteral("RECORD"), s.session()); });
        EXPECT_EQ(record.wait_for(100ms), std::future_status::timeout) << "RECORD waits for the first timing reply";
        s.owner.deliverTimingData();
        // `get` also joins the request's work, so the connection can be read from this thread
        // afterwards.
        const auto response = record.get();
        EXPECT_EQ(response->statusCode(), 200);
        EXPECT_EQ(response->headers().value(QStringLiteral("Audio-Latency")), QStringLiteral("11025"));
        EXPECT_TRUE(s.connection->isRecording());
        EXPECT_TRUE(s.owner.callsCopy().contains(QStringLiteral("sendInitialTimingPings")));
    }
    // Woken by the session closing: 500, not recording.
    {
        Session s(RecordingOwner::Timing::Never);
        s.setUp();
        auto record = std::async(std::launch::async, [&] { return s.send(QStringLiteral("RECORD"), s.session()); });
        EXPECT_EQ(record.wait_for(100ms), std::future_status::timeout);
        // The close wakes the same wait that timing data would, and the status is what tells the
        // two apart: 500 here, 200 above.
        s.owner.signaler()->signalClose();
        EXPECT_EQ(record.get()->statusCode(), 500);
        EXPECT_FALSE(s.connection->isRecording());
    }
    // Nothing within five seconds: 500, and the sender may try again.
    {
        Session s(RecordingOwner::Timing::Never);
        s.setUp();
        // Sent on this thread, so the test really stands still for the five seconds.
        EXPECT_EQ(s.send(QStringLiteral("RECORD"), s.session())->statusCode(), 500);
        // The state must still be 1: had it moved on to recording, the second RECORD below would
        // be answered with 455 instead of 200.
        EXPECT_EQ(s.connection->connectionState(), 1);
        s.owner.deliverTimingData();
        EXPECT_EQ(s.send(QStringLiteral("RECORD"), s.session())->statusCode(), 200);
    }
}

// SET_PARAMETER picks its reader by Content-Type: text lines become name and value pairs, DMAP
// data becomes track information and image types become artwork. The test sends each kind in good
// and in poor form, then reads a value back with GET_PARAMETER and ends with a FLUSH.
TEST(SVSRTSPConnection, ParametersTrackInformationAndArtwork)
{
    Session s;
    s.record();
    // Builds a Content-Type header from whatever type it is given; the DMAP and image requests
    // below use it too.
    const auto text = [](const char *t) { return QMap<QString, QString>{{QStringLiteral("Content-Type"), QString::fromLatin1(t)}}; };
    auto withSession = [&](QMap<QString, QString> headers) {
        headers.insert(s.session());
        return headers;
    };
    EXPECT_EQ(s.send(QStringLiteral("SET_PARAMETER"), withSession(text("text/parameters")), "volume: -11.123456\r\n")->statusCode(), 200);
    // Several parameters in one body, a value with no space after its colon, and a last line
    // without a value or line ending. `broken:` yields no parameter and does not spoil the two
    // before it.
    s.send(QStringLiteral("SET_PARAMETER"), withSession(text("text/parameters")), "progress: 1/2/3\r\nvolume:-5\r\nbroken:");
    // Without a Content-Type the body is read as text parameters. Blanks around the name and the
    // value are trimmed, and a bare line feed ends a line as well as CRLF does.
    s.send(QStringLiteral("SET_PARAMETER"), withSession({}), "  volume:   0.0  \n");
    // The order is that of the lines across the three requests, and repeated names are passed on
    // one by one, not merged.
    EXPECT_EQ(s.owner.parameters, (QList<QPair<QString, QString>>{{QStringLiteral("volume"), QStringLiteral("-11.123456")},
                                                                   {QStringLiteral("progress"), QStringLiteral("1/2/3")},
                                                                   {QStringLiteral("volume"), QStringLiteral("-5")},
                                                                   {QStringLiteral("volume"), QStringLiteral("0.0")}}));

    // A DMAP item is a four-letter tag, a big-endian 32-bit length and the content. The title has
    // 12 bytes (0x0c); with its own 8 bytes of tag and length it fills 20 (0x14) inside `mlit`.
    const QByteArray daap = QByteArray("mlit") + QByteArray::fromHex("00000014") + "minm" + QByteArray::fromHex("0000000c") + "A Title Here";
    // The type is written in mixed case here and in lower case below, and both must be recognised.
    s.send(QStringLiteral("SET_PARAMETER"), withSession(text("Application/X-DMAP-Tagged")), daap);
    ASSERT_TRUE(s.owner.trackInfo);
    EXPECT_EQ(s.owner.trackInfo->title(), QStringLiteral("A Title Here"));
    // The size is given because the zero bytes of the length would otherwise end the string after
    // `mlit`.
    s.send(QStringLiteral("SET_PARAMETER"), withSession(text("application/x-dmap-tagged")), QByteArray("mlit\0\0\0\0", 8));
    EXPECT_EQ(s.owner.callsCopy().count(QStringLiteral("setDAAPTrackInfo")), 1) << "no track, no call: the session keeps the last";

    // A real PNG is encoded in memory, so that the 2 by 2 size below can come from nowhere but a
    // decoded body.
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    s.send(QStringLiteral("SET_PARAMETER"), withSession(text("image/png")), png);
    // Both ways of saying there is no artwork, the type `image/none` and an image type with an
    // empty body, still reach the owner, as a null image. That makes three calls in all.
    s.send(QStringLiteral("SET_PARAMETER"), withSession(text("image/none")), {});
    s.send(QStringLiteral("SET_PARAMETER"), withSession(text("image/jpeg")), QByteArray(""));
    ASSERT_EQ(s.owner.images.size(), 3);
    EXPECT_EQ(s.owner.images[0].size(), QSize(2, 2));
    EXPECT_TRUE(s.owner.images[1].isNull());
    EXPECT_TRUE(s.owner.images[2].isNull());

    // GET_PARAMETER names one parameter on each line of its body, and the answer takes the values
    // from the owner in the same `name: value` form that SET_PARAMETER reads.
    s.owner.parameterValues.insert(QStringLiteral("volume"), QStringLiteral("-15.000000"));
    const auto get = s.send(QStringLiteral("GET_PARAMETER"), withSession(text("text/parameters")), "volume\r\nunknown\r\n");
    EXPECT_EQ(get->statusCode(), 200);
    EXPECT_EQ(get->body(), QStringLiteral("volume: -15.000000\r\n")) << "an unknown name is left out";
    EXPECT_TRUE(get->headers().isEmpty());

    EXPECT_EQ(s.send(QStringLiteral("FLUSH"), withSession({{QStringLiteral("RTP-Info"), QStringLiteral("seq=5;rtptime=10")}}))->statusCode(), 200);
    EXPECT_EQ(s.owner.flushes, 1);
}

// Before any SETUP there is no session id to send, so a request is matched with the ANNOUNCE by
// its URI and identity headers instead.
TEST(SVSRTSPConnection, RequestsWithoutSessionHeaderPassWhenTheyMatchTheAnnounce)
{
    Session s;
    s.send(QStringLiteral("ANNOUNCE"), {{QStringLiteral("DACP-ID"), QStringLiteral("A")}}, QByteArray("v=0\r\n"));
    EXPECT_EQ(s.send(QStringLiteral("SET_PARAMETER"), {{QStringLiteral("DACP-ID"), QStringLiteral("A")}}, "volume: -1\r\n")->statusCode(), 200);
    // The URI is the right one and the DACP-ID is not, which is enough for a 454.
    EXPECT_EQ(s.send(QStringLiteral("SET_PARAMETER"), {{QStringLiteral("DACP-ID"), QStringLiteral("B")}}, "volume: -1\r\n")->statusCode(), 454);
    // Another URI, and no DACP-ID at all.
    EXPECT_EQ(s.send(QStringLiteral("FLUSH"), {}, {}, QStringLiteral("rtsp://127.0.0.9/1"))->statusCode(), 454);
    // One line for each of the two refusals and none for the request that passed.
    EXPECT_TRUE(s.owner.logLines.filter(QStringLiteral("Request session does not match ANNOUNCE")).size() == 2);
}

TEST(SVSRTSPConnection, OptionsTellsTheOwnerTheRemoteOnlyWithBothHeaders)
{
    Session s;
    // An Active-Remote without a DACP-ID is ignored and the request still succeeds. No ANNOUNCE or
    // Session header is needed for OPTIONS.
    const auto response = s.send(QStringLiteral("OPTIONS"), {{QStringLiteral("Active-Remote"), QStringLiteral("1")}});
    EXPECT_EQ(response->headers().value(QStringLiteral("Public")), SVSRTSPConnection::kSupportedMethods);
    EXPECT_FALSE(s.owner.callsCopy().contains(QStringLiteral("setActiveRemoteID")));
    s.send(QStringLiteral("OPTIONS"), {{QStringLiteral("Active-Remote"), QStringLiteral("1")}, {QStringLiteral("DACP-ID"), QStringLiteral("D")}});
    EXPECT_EQ(s.owner.activeRemoteID, QStringLiteral("1"));
    EXPECT_EQ(s.owner.dacpID, QStringLiteral("D"));
}

namespace {

// The case matters beyond looks, because the first two digests are hashed again as text: an
// upper-case chain and a lower-case chain end in different responses, not in two spellings of the
// same one.
enum class Hex {
    Upper,                // every digest in upper case
    UpperWrittenLower,    // the same chain, the response written in lower case
    Lower,                // every digest in lower case, as Digest itself and most senders have it
};

/// A Digest Authorization header for this request and nonce.
QString digest(const QString &password, const QString &method, const QString &uri, const QString &nonce, Hex hex)
{
    // `md5Hex` gives upper case, so just the lower-case chain converts, and it does so at every
    // step.
    const auto md5 = [hex](const QString &text) {
        return hex == Hex::Lower ? SVSRTSPAuthorizer::md5Hex(text).toLower() : SVSRTSPAuthorizer::md5Hex(text);
    };
    // The chain is MD5 of user, realm and password, MD5 of method and URI, then MD5 of the first
    // digest, the nonce and the second digest. No `qop` or client nonce takes part.
    const QString ha1 = md5(QStringLiteral("iTunes:raop:%1").arg(password));
    const QString ha2 = md5(QStringLiteral("%1:%2").arg(method, uri));
    QString response = md5(QStringLiteral("%1:%2:%3").arg(ha1, nonce, ha2));
    // Lowered after the last hash, so the digests that went into it were still in upper case.
    if (hex == Hex::UpperWrittenLower)
        response = response.toLower();
    return QStringLiteral("Digest username=\"iTunes\", realm=\"raop\", nonce=\"%1\", uri=\"%2\", response=\"%3\"")
        .arg(nonce, uri, response);
}

// Takes the 40 upper-case hex digits between the quotes. The result is empty if the header is
// missing or looks different, which the callers' check for a size of 40 then reports.
QString nonceOf(const SVSRTSPResponseRef &response)
{
    return QRegularExpression(QStringLiteral("nonce=\"([0-9A-F]{40})\"")).match(response->headers().value(QStringLiteral("WWW-Authenticate"))).captured(1);
}

} // namespace

// Each row uses its own connection: a bare OPTIONS draws the 401 with a nonce, and a second
// OPTIONS answers it with a digest, a token or nothing. The password and the nonce are varied
// separately, so it is clear which of them was refused.
TEST(SVSRTSPConnection, DigestChecksIssuedNoncesInEitherHexCase)
{
    // Has to equal the default URI of `send`, since the digest is computed over it.
    const QString uri = QStringLiteral("rtsp://127.0.0.1/1234");
    struct Row
    {
        const char *name;
        const char *password;
        bool useIssuedNonce;
        Hex hex;
        const char *token; // sent as X-DodovevazuRemoteAuthToken; null: none
        const char *ownToken;
        int status;
    };
    // In the token rows `password` is null, so no Authorization header goes out and the token
    // alone decides. An empty token must not pass by being equal to the owner's empty one, which
    // here means that the session has none.
    const Row rows[] = {
        {"upper case", "secret", true, Hex::Upper, nullptr, "", 200},
        {"upper-case chain written in lower case", "secret", true, Hex::UpperWrittenLower, nullptr, "", 200},
        {"lower-case chain, as senders hash it", "secret", true, Hex::Lower, nullptr, "", 200},
        {"wrong password", "wrong", true, Hex::Lower, nullptr, "", 401},
        {"wrong password, upper case", "wrong", true, Hex::Upper, nullptr, "", 401},
        {"a nonce never issued", "secret", false, Hex::Lower, nullptr, "", 401},
        {"the session's token", nullptr, false, Hex::Upper, "tok-123", "tok-123", 200},
        {"a wrong token", nullptr, false, Hex::Upper, "tok-999", "tok-123", 401},
        {"an empty token matching an empty one", nullptr, false, Hex::Upper, "", "", 401},
        {"no token while the session has none", nullptr, false, Hex::Upper, nullptr, "", 401},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Session s;
        s.connection->setPassword(QStringLiteral("secret"));
        s.owner.authToken = QString::fromLatin1(row.ownToken);
        // Sent without credentials. Besides being refused, it is what makes the connection issue a
        // nonce.
        const auto challenge = s.send(QStringLiteral("OPTIONS"));
        ASSERT_EQ(challenge->statusCode(), 401);
        const QString nonce = nonceOf(challenge);
        ASSERT_EQ(nonce.size(), 40);
        QMap<QString, QString> headers;
        // The nonce that was never issued has the right length and alphabet and is hashed
        // correctly with the right password, so it can be refused just for not being known.
        if (row.password)
            headers.insert(QStringLiteral("Authorization"),
                           digest(QString::fromLatin1(row.password), QStringLiteral("OPTIONS"), uri,
                                  row.useIssuedNonce ? nonce : QStringLiteral("0123456789ABCDEF0123456789ABCDEF01234567"), row.hex));
        if (row.token)
            headers.insert(QStringLiteral("X-DodovevazuRemoteAuthToken"), QString::fromLatin1(row.token));
        const auto response = s.send(QStringLiteral("OPTIONS"), headers);
        EXPECT_EQ(response->statusCode(), row.status);
        // After a success, a request with no credentials at all must pass on the same connection.
        // After a failure, the answer must carry a new challenge, so the sender can try again.
        if (row.status == 200)
            EXPECT_EQ(s.send(QStringLiteral("OPTIONS"))->statusCode(), 200) << "once authorised, the connection stays so";
        else
            EXPECT_TRUE(response->headers().value(QStringLiteral("WWW-Authenticate")).startsWith(QStringLiteral("Digest realm=\"raop\", nonce=\"")));
    }

    // Without a password everything passes and nothing is asked.
    Session open;
    // No password was set on this connection.
    const auto response = open.send(QStringLiteral("OPTIONS"));
    EXPECT_EQ(response->statusCode(), 200);
    EXPECT_FALSE(response->headers().contains(QStringLiteral("WWW-Authenticate")));
}

// Tests the authorizer by itself, without a connection. A nonce can lapse in two ways, by age and
// by being displaced, and the test keeps them apart: first it moves the clock with one nonce, then
// it leaves the clock alone and issues many.
TEST(SVSRTSPAuthorizer, ANonceIsTakenOnlyWithinItsLifetimeAndWhileRemembered)
{
    const QString uri = QStringLiteral("rtsp://127.0.0.1/1234");
    auto now = std::chrono::steady_clock::now();
    SVSRTSPAuthorizer authorizer;
    authorizer.setPassword(QStringLiteral("secret"));
    // The clock reads `now` by reference, so adding to `now` moves the authorizer's time and the
    // test need not sleep.
    authorizer.setClock([&] { return now; });
    const auto issue = [&] {
        const QString header = authorizer.generateUnauthorizedHeaders().value(QStringLiteral("WWW-Authenticate"));
        return QRegularExpression(QStringLiteral("nonce=\"([0-9A-F]{40})\"")).match(header).captured(1);
    };
    const auto answers = [&](const QString &nonce) {
        // Password, method, URI and hashing are right every time, so the answer depends on the
        // nonce alone.
        const auto request = SVSRTSPRequest::requestWithMethod(
            QStringLiteral("OPTIONS"), uri,
            {{QStringLiteral("Authorization"), digest(QStringLiteral("secret"), QStringLiteral("OPTIONS"), uri, nonce, Hex::Lower)}});
        return authorizer.isAuthorizedWithRequest(*request);
    };
    const QString nonce = issue();
    ASSERT_EQ(nonce.size(), 40);
    // The clock goes to one second before the limit and then two seconds on, to one second past
    // it.
    now += SVSRTSPAuthorizer::kNonceLifetime - std::chrono::seconds(1);
    EXPECT_TRUE(answers(nonce)) << "a second before it expires";
    now += std::chrono::seconds(2);
    EXPECT_FALSE(answers(nonce)) << "a second after it expired";

    // Only the latest kMaxNonces are remembered.
    const QString oldest = issue();
    // The loop starts at 1 because `oldest` is already one of them: after it, exactly `kMaxNonces`
    // have been issued, counting from `oldest`, and one more is enough to displace it.
    for (size_t i = 1; i < SVSRTSPAuthorizer::kMaxNonces; ++i)
        issue();
    EXPECT_TRUE(answers(oldest));
    issue();
    EXPECT_FALSE(answers(oldest)) << "pushed out by newer ones";
}

namespace {

/// A loopback TCP connection: the receiver's end and the sender's.
struct TCPPair
{
    // The Apple-Response covers the receiver's IP address, which a Unix socket pair does not have,
    // so these tests need real TCP. Everything is done on one thread: the kernel completes the
    // connect against the listen queue, and `accept4` picks it up afterwards.
    explicit TCPPair(int family)
    {
        const int listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&address);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof(sockaddr_in6);
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&address);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof(sockaddr_in);
        }
        // The port in the zeroed address is 0, so the kernel picks a free one; `getsockname` then
        // writes it into `address`, where the connect below finds it.
        bind(listener, reinterpret_cast<sockaddr *>(&address), length);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        sender = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect(sender, reinterpret_cast<sockaddr *>(&address), length);
        receiver = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
    }
    // There is no destructor: the receiver's end is handed to a connection, and the test closes
    // the sender's end.
    int receiver = -1;
    int sender = -1;
};

} // namespace

// Rebuilds the signed message and compares it with what the public key recovers from the
// Apple-Response. The message is the challenge, the receiver's address, the MAC address and zero
// bytes: 16 + 4 + 6 + 6 = 32 bytes for IPv4, and 16 + 16 + 6 + 10 = 48 for IPv6.
TEST(SVSRTSPConnection, AppleChallengeAnswerVerifiesWithThePublicKey)
{
    const QByteArray challenge = QByteArray::fromHex("0123456789abcdeffedcba9876543210");
    QString challengeText = QString::fromLatin1(challenge.toBase64());
    // The challenge is sent without padding, and the answer is expected without it too.
    challengeText.remove(QLatin1Char('='));
    struct Row { int family; QByteArray address; int zeros; };
    const Row rows[] = {
        {AF_INET, QByteArray::fromHex("7f000001"), 6},
        {AF_INET6, QByteArray::fromHex("00000000000000000000000000000001"), 10},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.family == AF_INET ? "IPv4" : "IPv6");
        TCPPair tcp(row.family);
        Session s(RecordingOwner::Timing::Immediate, tcp.receiver);
        s.connection->setRSAKey(testKeyDictionary());
        // A password makes the bare OPTIONS fail with 401, so the test sees that the challenge is
        // answered even before the sender has authorised itself.
        s.connection->setPassword(QStringLiteral("pw"));
        const auto response = s.send(QStringLiteral("OPTIONS"), {{QStringLiteral("Apple-Challenge"), challengeText}});
        EXPECT_EQ(response->statusCode(), 401) << "a 401 carries the answer too";
        const QString answer = response->headers().value(QStringLiteral("Apple-Response"));
        ASSERT_FALSE(answer.isEmpty());
        EXPECT_FALSE(answer.contains(QLatin1Char('=')));
        const QByteArray signature = QByteArray::fromBase64(answer.toLatin1());
        EXPECT_EQ(signature.size(), 256);
        const QByteArray expected = challenge + row.address + QByteArray(reinterpret_cast<const char *>(kTestMAC), 6) + QByteArray(row.zeros, '\0');
        // Comparing the recovered bytes as hex, and not just a yes or no from a verification,
        // shows on failure which part of the message differs.
        EXPECT_EQ(RSATestKeyPair::shared().recover(signature).toHex(), expected.toHex());
        close(tcp.sender);
    }

    // No answer: the system's own sender, no key, no MAC address, a challenge that is no Base64.
    TCPPair tcp(AF_INET);
    Session s(RecordingOwner::Timing::Immediate, tcp.receiver);
    s.connection->setRSAKey(testKeyDictionary());
    EXPECT_FALSE(s.send(QStringLiteral("OPTIONS"), {{QStringLiteral("Apple-Challenge"), challengeText},
                                                    {QStringLiteral("User-Agent"), QStringLiteral("Zizarid/1.0")}})
                     ->headers().contains(QStringLiteral("Apple-Response")));
    EXPECT_FALSE(s.send(QStringLiteral("OPTIONS"), {{QStringLiteral("Apple-Challenge"), QStringLiteral("!!!")}})
                     ->headers().contains(QStringLiteral("Apple-Response")));
    // The same connection answers a plain sender with a good challenge, so the two refusals above
    // came from their headers and not from the setup.
    EXPECT_TRUE(s.send(QStringLiteral("OPTIONS"), {{QStringLiteral("Apple-Challenge"), challengeText}})
                    ->headers().contains(QStringLiteral("Apple-Response")));
    s.connection->setMACAddressSource([](uint8_t *) { return false; });
    EXPECT_FALSE(s.send(QStringLiteral("OPTIONS"), {{QStringLiteral("Apple-Challenge"), challengeText}})
                     ->headers().contains(QStringLiteral("Apple-Response")));
    // The source that fails is replaced as well, so that this case is about the missing key and
    // not about the one before it.
    s.connection->setRSAKey({});
    s.connection->setMACAddressSource(FNPrimaryMACAddressGetBytes);
    EXPECT_FALSE(s.send(QStringLiteral("OPTIONS"), {{QStringLiteral("Apple-Challenge"), challengeText}})
                     ->headers().contains(QStringLiteral("Apple-Response")));
    close(tcp.sender);
}

// Here the requests do go through the socket and the connection's own thread. From `run` until
// `stop` that thread uses the owner too, which is why the errors are read under the owner's lock.
TEST(SVSRTSPConnection, ThreadAnswersOverTheSocketAndABadContentLengthEndsTheSession)
{
    Session s;
    s.connection->run();
    // All three requests arrive in one write, so the reader has to find where each ends. The
    // middle one has no URI, version or CSeq, but its blank line still marks where the next one
    // starts.
    const QByteArray requests = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
                                "BROKEN\r\n\r\n"
                                "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    ASSERT_TRUE(SVSWrite(s.peer, requests));
    QByteArray answers;
    char buffer[4096];
    // One read may bring part of an answer or several, so the bytes are collected until both good
    // requests have been answered. An end of the stream fails the test instead of looping.
    while (answers.count("RTSP/1.0 200 OK") < 2) {
        const ssize_t n = read(s.peer, buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        answers.append(buffer, n);
    }
    EXPECT_TRUE(answers.contains("CSeq: 2\r\n")) << "a bad request is skipped and the connection reads on";
    EXPECT_TRUE(s.owner.logLines.contains(QStringLiteral("bad request received")));

    // An unframed body ends the session with the bad-request error, before authorisation or
    // any handler sees the request.
    ASSERT_TRUE(SVSWrite(s.peer, "ANNOUNCE rtsp://h/1 RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 12abc\r\n\r\n"));
    // The error arrives from the connection's thread, so it is polled for, and the lock is
    // released between the looks so that the thread can store it.
    ASSERT_TRUE(testenv::waitUntil([&] {
        std::lock_guard guard(s.owner.lock);
        return !s.owner.errors.isEmpty();
    }, 20s));
    {
        std::lock_guard guard(s.owner.lock);
        EXPECT_TRUE(s.owner.errors.first().is(kSVSConnectionErrorDomain, SVSConnectionErrorBadRequest));
    }
    // The log and the packet count below are read without the lock, so the connection has to be
    // stopped first.
    s.connection->stop();
    EXPECT_EQ(s.connection->fd(), -1);
    EXPECT_EQ(s.owner.logLines.last(), QStringLiteral("closing"));
    // Counts the two good OPTIONS; neither the broken request nor the one with the bad length was
    // passed on.
    EXPECT_EQ(s.owner.packets, 2);
}

TEST(SVSRTSPConnection, ASenderGoneBeforeItsAnswerEndsTheSessionWithoutTakingTheProcess)
{
    // The answer meets a closed socket: the write error ends the session, as a read error would,
    // and no SIGPIPE reaches the process.
    Session s;
    // The request is written and the sender's end closed before the thread starts, so the thread
    // finds a complete request waiting and nobody left to answer.
    ASSERT_TRUE(SVSWrite(s.peer, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    close(s.peer);
    // Keeps the session's destructor from closing the descriptor a second time, when its number
    // may already belong to something else.
    s.peer = -1;
    s.connection->run();
    ASSERT_TRUE(testenv::waitUntil([&] {
        std::lock_guard guard(s.owner.lock);
        return !s.owner.errors.isEmpty();
    }, 20s));
    {
        std::lock_guard guard(s.owner.lock);
        const Error &error = s.owner.errors.first();
        // Either ending is accepted: the write failing with EPIPE, or the connection noticing that
        // the peer has closed.
        EXPECT_TRUE(error.is(NSPOSIXErrorDomain, EPIPE) || error.is(kSVSConnectionErrorDomain, SVSConnectionErrorPeerClosed))
            << error.debugDescription().toStdString();
    }
    s.connection->stop();
}
