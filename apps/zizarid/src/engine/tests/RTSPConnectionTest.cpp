// The AirPlay 1 RTSP session against a scripted receiver (tests/fake_rtsp_receiver.py), which
// plays one scenario and reports every request it read.
#include "NetworkTestSupport.h"
#include "TestEnv.h"

#include "engine/CWRTSPConnection.h"
#include "engine/CWRTSPControlConnection.h"
#include "engine/CWRTSPError.h"
#include "engine/CWRTSPSocket.h"
#include "engine/CWRTSPTimingListener.h"
#include "engine/CWRemoteSpeakerPersonality.h"
#include "foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <thread>


using namespace std::chrono_literals;

namespace {

// One request as the receiver read it. The length and the hash let a test check a body of several
// megabytes without comparing it byte by byte.
struct SeenRequest
{
    QString method;
    QString uri;
    int cseq = 0;
    QList<std::pair<QString, QString>> headers;
    QByteArray body;
    qint64 bodyLength = 0;
    QByteArray bodySHA256;

    // Compares names without regard to case and returns the first match. A missing header gives a
    // null string, which the tests tell from an empty value with isNull().
    QString header(const QString &name) const
    {
        for (const auto &[n, v] : headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0)
                return v;
        return QString();
    }
};

/// The scripted receiver, run with python3 for one scenario.
class ScriptedReceiver
{
public:
    // Starts the script and waits for its first line, which names the port it listens on. If the
    // start fails or 20 seconds pass without that line, the port stays 0, and connectTo() reports
    // it.
    explicit ScriptedReceiver(const QString &scenario, const QString &password = {})
    {
        const QString script = testenv::sourceDir() + "/apps/zizarid/src/engine/tests/fake_rtsp_receiver.py";
        QStringList arguments{script, scenario};
        if (!password.isEmpty())
            arguments << password;
        // Debian's interpreter, not whatever a version manager puts first on PATH.
        m_process.start("/usr/bin/python3", arguments);
        if (!m_process.waitForStarted(10000))
            return;
        // Generous: a loaded machine can take seconds to start an interpreter.
        QDeadlineTimer deadline(20s);
        // Waits for a whole line and not just for some output, since the line may arrive in
        // pieces. The blocking wait is what reads from the process, as no event loop is running
        // here.
        while (!m_process.canReadLine() && !deadline.hasExpired())
            m_process.waitForReadyRead(500);
        const QByteArray first = m_process.readLine().trimmed();
        // For "PORT 6010" the text from index 5 is "6010". Text that is no number converts to 0,
        // the same value as no port at all.
        if (first.startsWith("PORT "))
            m_port = uint16_t(first.mid(5).toUInt());
    }
    // The script may still be waiting for a connection when a test ends early, so it is killed
    // rather than asked to finish. The wait then reaps it before the QProcess goes.
    ~ScriptedReceiver()
    {
        m_process.kill();
        m_process.waitForFinished(2000);
    }

    uint16_t port() const { return m_port; }
    QByteArray address() const { return enginetest::loopbackAddress(m_port); }

    /// Everything it reported so far; `waitForClose` first waits until the connection ended.
    QList<SeenRequest> requests(bool waitForClose = false)
    {
        if (waitForClose)
            testenv::waitUntil([&] {
                // The process output is read only while something waits on it, so the condition
                // itself has to pump it. Without this call the output would not grow and the wait
                // would run its full five seconds.
                m_process.waitForReadyRead(50);
                m_output += m_process.readAll();
                return m_output.contains("\"closed\"");
            }, 5s);
        m_output += m_process.readAll();
        QList<SeenRequest> seen;
        // Parses the whole output again on every call, so the list always starts with the first
        // request, however often the test asks.
        for (const QByteArray &line : m_output.split('\n')) {
            // An empty or half-written line does not parse and gives an empty object, so the check
            // below drops it together with the reports that are not requests, such as the one
            // about the close.
            const QJsonObject object = QJsonDocument::fromJson(line).object();
            if (!object.contains("method"))
                continue;
            SeenRequest request;
            request.method = object["method"].toString();
            request.uri = object["uri"].toString();
            request.cseq = object["cseq"].toString().toInt();
            // Each header is a pair of name and value in an array, which keeps the order and any
            // repeated names that a JSON object would lose.
            for (const QJsonValue &header : object["headers"].toArray())
                request.headers.append({header.toArray()[0].toString(), header.toArray()[1].toString()});
            request.body = QByteArray::fromBase64(object["body"].toString().toLatin1());
            request.bodyLength = object["body_length"].toInteger();
            request.bodySHA256 = object["body_sha256"].toString().toLatin1();
            seen.append(request);
        }
        return seen;
    }
    // Only what requests() has gathered so far. It does not read from the process, so requests()
    // has to be called first.
    QByteArray output() const { return m_output; }

private:
    QProcess m_process;
    uint16_t m_port = 0;
    QByteArray m_output;
};

// Gives the same password each time it is asked, so a wrong one stays wrong and a test can see how
// many attempts the session makes.
class FixedPassword : public CWRTSPConnectionPasswordDelegate
{
public:
    explicit FixedPassword(QString password) : m_password(std::move(password)) {}
    QString rtspConnectionNeedsPassword(CWRTSPConnection &) override { return m_password; }

private:
    QString m_password;
};

class RTSPSession : public ::testing::Test
{
protected:
    // A receiver that takes progress and PNG artwork. The two scales differ: progress is sent for
    // 1 and held back for 2, while a PNG is sent for 2 and held back for 1.
    void SetUp() override
    {
        personality.setAudioFormat(CWAudioFormatALAC);
        personality.setWantsLowercaseAuthorization(1);
        personality.setAcceptsProgress(1);
        personality.setAcceptsAlbumArt(2);
    }

    // Uses EXPECT because an ASSERT cannot return from a function with a result. The caller
    // therefore gets a connection even if the connect failed, and its first request then fails as
    // well. A second call replaces the fixture's password delegate.
    std::unique_ptr<CWRTSPConnection> connectTo(ScriptedReceiver &receiver, const QString &password = {},
                                                const QString &token = {})
    {
        EXPECT_NE(receiver.port(), 0) << "the scripted receiver did not start";
        passwordDelegate = std::make_shared<FixedPassword>(password);
        auto connection = std::make_unique<CWRTSPConnection>(&personality, passwordDelegate, token, QString(),
                                                             QStringLiteral("instance-1"), 3689, QStringLiteral("Den"));
        connection->setAddress(receiver.address());
        const ErrorOr error = connection->connect();
        EXPECT_FALSE(error) << (error ? error->debugDescription().toStdString() : "");
        return connection;
    }

    // Shared by all connections of a test through a pointer. What one session learns or a test
    // sets is seen by the next one, and the fixture outlives the connections local to the test.
    CWRemoteSpeakerPersonality personality;
    std::shared_ptr<FixedPassword> passwordDelegate;
};

QString describe(const ErrorOr &error)
{
    return error ? error->debugDescription() : QStringLiteral("no error");
}

} // namespace

// Makes the calls in the order of a real session, since later ones depend on earlier replies:
// SETUP brings the ports and the session ID that the following requests carry. Afterwards the
// receiver's record is checked request by request.
TEST_F(RTSPSession, RunsAWholeAirPlay1SessionWithTheHeadersEveryRequestCarries)
{
    ScriptedReceiver receiver("ok");
    personality.setWantsAppleChallenge(1);
    personality.setAudioFormat(CWAudioFormatEncryptedALAC);
    auto connection = connectTo(receiver, {}, QStringLiteral("secret-token"));
    // Has to be set before the ANNOUNCE, because an encrypted format without its key is refused
    // with -1200.
    connection->setAudioKey(QString(342, 'K'), QString(22, 'V'));

    ASSERT_FALSE(connection->rtspOptions());
    // Learned from the OPTIONS reply and stored in the personality, not in the connection.
    EXPECT_EQ(personality.supportsGetParameter(), 1);
    ASSERT_FALSE(connection->rtspAnnounce());
    ASSERT_FALSE(connection->rtspSetup());
    EXPECT_EQ(connection->rtpInitialState().networkPort, 6010);
    EXPECT_EQ(connection->controlPort(), 6011);
    EXPECT_EQ(connection->timingPort(), 6012);
    EXPECT_EQ(connection->serverSessionID(), "DEADBEEF");
    // The 4242 and the 77 come back in the RTP-Info header of the RECORD request as seq and
    // rtptime.
    ASSERT_FALSE(connection->rtspRecord(CWRTPTimeSignature{-3.0f, 4242, 77}));
    EXPECT_EQ(connection->audioJackStatus(), 2);
    ASSERT_FALSE(connection->rtspSetVolume("-15.000000"));
    QString volume;
    ASSERT_FALSE(connection->rtspGetVolume(&volume));
    EXPECT_EQ(volume, " -12.5") << "the text after the colon, untrimmed";
    // Set before the metadata, artwork and progress, which refer to a playing position. Without a
    // timestamp those calls would first wait for one, and progress would then be left out.
    connection->setRTPLastSeqNum(901);
    connection->setRTPTimestamp(0x10001000);
    // The length is given because the data contains zero bytes: built from the bare literal, the
    // array would stop after "mlit".
    ASSERT_FALSE(connection->rtspSetDAAPMetadata(QByteArray("mlit\0\0\0\0", 8)));
    // These four bytes are enough for the request to be labelled image/png. The caller does not
    // pass a type.
    ASSERT_FALSE(connection->rtspSetImageData(QByteArray("\x89PNG", 4)));
    ASSERT_FALSE(connection->rtspSetIndeterminateProgress());
    ASSERT_FALSE(connection->rtspFlush());
    ASSERT_FALSE(connection->rtspPoll());
    ASSERT_FALSE(connection->rtspTeardown());
    // The listeners are shared by the sessions, and their ports are not fixed numbers, so the test
    // asks for them and compares them with the Transport header of the SETUP request below.
    const uint16_t controlPort = CWRTSPControlConnection::sharedListener().listenPort();
    const uint16_t timingPort = CWRTSPTimingListener::sharedListener().listenPort();
    connection->close();

    const auto requests = receiver.requests(true);
    const QStringList methods = [&] {
        QStringList m;
        for (const auto &r : requests)
            m << r.method;
        return m;
    }();
    // Volume, metadata, artwork and progress all travel as SET_PARAMETER, and the poll is a second
    // OPTIONS. The assertion also guards the fixed indices used from here on: with fewer requests
    // they would run off the list.
    ASSERT_EQ(methods, QStringList({"OPTIONS", "ANNOUNCE", "SETUP", "RECORD", "SET_PARAMETER", "GET_PARAMETER", "SET_PARAMETER",
                                    "SET_PARAMETER", "SET_PARAMETER", "FLUSH", "OPTIONS", "TEARDOWN"}));
    const QString sessionURI = connection->_sessionURI();
    EXPECT_TRUE(QRegularExpression("^rtsp://127\\.0\\.0\\.1/\\d+$").match(sessionURI).hasMatch()) << sessionURI.toStdString();
    for (int i = 0; i < requests.size(); ++i) {
        const SeenRequest &r = requests[i];
        SCOPED_TRACE(r.method.toStdString());
        // CSeq starts at 1 and rises by one with each request, whatever its method.
        EXPECT_EQ(r.cseq, i + 1);
        EXPECT_EQ(r.uri, r.method == "OPTIONS" ? "*" : sessionURI);
        EXPECT_EQ(r.header("User-Agent"), "AirPlay/380.20.3 (Macintosh; N; Intel)");
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{16}$").match(r.header("Client-Instance")).hasMatch());
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{16}$").match(r.header("DACP-ID")).hasMatch());
        EXPECT_EQ(r.header("Active-Remote"), connection->activeRemoteID());
        EXPECT_TRUE(QRegularExpression("^\\d{8,10}$").match(r.header("Active-Remote")).hasMatch());
        EXPECT_TRUE(r.header("X-Apple-Client-Name").startsWith("Zizarid on "));
        EXPECT_EQ(r.header("X-DodovevazuRemoteAuthToken"), "secret-token");
        // The session ID arrives with the reply to SETUP, which is request 2 counted from 0. So
        // the first three requests carry no Session header, and RECORD is the first that does.
        EXPECT_EQ(r.header("Session"), i > 2 ? "DEADBEEF" : QString());
    }

    const QString challenge = requests[0].header("Apple-Challenge");
    EXPECT_EQ(challenge.size(), 22);
    EXPECT_FALSE(challenge.contains('='));
    // Sixteen bytes make 24 base64 characters, the last two of them padding. The header leaves the
    // padding out, hence 22 characters, and the test puts it back before decoding.
    EXPECT_EQ(QByteArray::fromBase64(challenge.toLatin1() + "==").size(), 16);

    const SeenRequest &announce = requests[1];
    EXPECT_EQ(announce.header("Content-Type"), "application/sdp");
    EXPECT_EQ(announce.header("Client-instance-identifier"), "instance-1");
    const QString sdp = QString::fromUtf8(announce.body);
    // Compared as a whole, so the order of the lines and the empty line at the end count too. The
    // two key lines are there because this session announces the encrypted format.
    EXPECT_EQ(sdp, QStringLiteral("v=0\r\no=iTunes %1 0 IN IP4 127.0.0.1\r\ns=iTunes\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AppleLossless\r\n"
                                  "a=fmtp:96 352 0 16 40 10 14 2 255 0 0 44100\r\na=rsaaeskey:%2\r\na=aesiv:%3\r\n\r\n")
                       .arg(connection->clientSessionID())
                       .arg(QString(342, 'K'), QString(22, 'V')));

    EXPECT_EQ(requests[2].header("Transport"),
              QStringLiteral("RTP/AVP/UDP;unicast;mode=record;control_port=%1;timing_port=%2")
                  .arg(controlPort)
                  .arg(timingPort));
    EXPECT_EQ(requests[2].header("X-Dodovevazu-Remote-Port"), "3689");
    EXPECT_EQ(requests[3].header("Range"), "npt=0-");
    EXPECT_EQ(requests[3].header("RTP-Info"), "seq=4242;rtptime=77");
    EXPECT_EQ(requests[4].body, "volume: -15.000000\r\n");
    EXPECT_EQ(requests[4].header("Content-Type"), "text/parameters");
    EXPECT_EQ(requests[5].body, "volume\r\n");
    EXPECT_EQ(requests[6].header("Content-Type"), "application/x-dmap-tagged");
    // The header holds the timestamp in decimal: 0x10001000 is written as 268439552.
    EXPECT_EQ(requests[6].header("RTP-Info"), QStringLiteral("rtptime=%1").arg(0x10001000));
    EXPECT_EQ(requests[7].header("Content-Type"), "image/png");
    EXPECT_EQ(requests[7].body, QByteArray("\x89PNG", 4));
    // Indeterminate progress is sent as start, position and end all at the same timestamp.
    EXPECT_EQ(requests[8].body, QStringLiteral("progress: %1/%1/%1").arg(0x10001000).toUtf8());
    // FLUSH carries the last sequence number that was set, 901, but rtptime 0 and not the
    // timestamp given above.
    EXPECT_EQ(requests[9].header("RTP-Info"), "seq=901;rtptime=0");
}

TEST_F(RTSPSession, AnnouncesNoKeyForPlainALACAndSkipsWhatTheReceiverDoesNotTake)
{
    ScriptedReceiver receiver("ok");
    personality.setAcceptsAlbumArt(1);
    personality.setAcceptsProgress(2);
    auto connection = connectTo(receiver);
    // The key is known to the connection, yet it must not appear in the ANNOUNCE: the audio format
    // decides, not the presence of a key.
    connection->setAudioKey(QString(342, 'K'), QString(22, 'V'));
    ASSERT_FALSE(connection->rtspAnnounce());
    // Leaving out what the receiver does not take counts as success, so callers need not ask
    // first. That nothing was sent shows only in the count of requests below.
    ASSERT_FALSE(connection->rtspSetImageData(QByteArray("\x89PNG", 4)));
    ASSERT_FALSE(connection->rtspSetIndeterminateProgress());
    connection->close();
    const auto requests = receiver.requests(true);
    ASSERT_EQ(requests.size(), 1) << "no artwork and no progress to this receiver";
    EXPECT_FALSE(requests[0].body.contains("rsaaeskey"));
    EXPECT_FALSE(requests[0].body.contains("aesiv"));

    // The personality is shared, so the format is changed only after the first session has closed.
    personality.setAudioFormat(CWAudioFormatEncryptedALAC);
    ScriptedReceiver second("ok");
    auto keyless = connectTo(second);
    const ErrorOr error = keyless->rtspAnnounce();
    ASSERT_TRUE(error) << "an encrypted stream cannot be announced without its key";
    EXPECT_EQ(error->code(), -1200);
}

TEST_F(RTSPSession, AVolumeReplyWithoutAVolumeIsAnError)
{
    ScriptedReceiver receiver("novolume");
    auto connection = connectTo(receiver);
    // A marker value: on failure the output parameter has to stay as the caller left it, which the
    // last check confirms.
    QString volume = "untouched";
    const ErrorOr error = connection->rtspGetVolume(&volume);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), CWZizaridErrorDomain);
    EXPECT_EQ(error->code(), -2400);
    EXPECT_EQ(error->localizedDescription(), "RTSP GET_PARAMETER did not return valid volume.");
    EXPECT_EQ(volume, "untouched");
}

TEST_F(RTSPSession, ABodyLargerThanTheSocketBufferIsWrittenWhole)
{
    ScriptedReceiver receiver("ok");
    auto connection = connectTo(receiver);
    // With a timestamp in place the artwork goes out at once and does not wait for the first one.
    connection->setRTPTimestamp(5);
    // Six megabytes do not fit the socket's buffer, so one send cannot take them all and the rest
    // has to be written in further steps.
    QByteArray artwork(6 * 1024 * 1024, '\0');
    // The pattern repeats every 251 bytes, which divides no power of two. A block of such a size
    // that was lost, repeated or swapped therefore changes the hash and cannot pass for its
    // neighbour.
    for (qsizetype i = 0; i < artwork.size(); ++i)
        artwork[i] = char(i * 131 % 251);
    EXPECT_FALSE(connection->rtspSetImageData(artwork));
    connection->close();
    const auto requests = receiver.requests(true);
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].bodyLength, artwork.size());
    EXPECT_EQ(requests[0].bodySHA256, QCryptographicHash::hash(artwork, QCryptographicHash::Sha256).toHex());
}

TEST_F(RTSPSession, WaitsForTheFirstRTPTimestampOnlySoLong)
{
    ScriptedReceiver receiver("ok");
    auto connection = connectTo(receiver);
    CWRTSPConnection::Timeouts timeouts;
    // Shortened so that the test need not sit out the real wait. No timestamp is ever set here, so
    // the wait always runs out.
    timeouts.rtpTimestamp = 0.2;
    connection->_setTimeouts(timeouts);
    // Both calls succeed after the wait, but with different results: metadata is still useful
    // without a position and is sent, while progress has nothing to say without one and is
    // dropped.
    ASSERT_FALSE(connection->rtspSetDAAPMetadata(QByteArray("mlit\0\0\0\0", 8)));
    ASSERT_FALSE(connection->rtspSetIndeterminateProgress());
    connection->close();
    const auto requests = receiver.requests(true);
    ASSERT_EQ(requests.size(), 1) << "progress without a position is left out";
    EXPECT_TRUE(requests[0].header("RTP-Info").isNull()) << "metadata goes without RTP-Info";
}

TEST_F(RTSPSession, AnswersADigestChallengeAndKeepsAnsweringIt)
{
    ScriptedReceiver receiver("auth", "s3cret");
    auto connection = connectTo(receiver, "s3cret");
    EXPECT_FALSE(connection->rtspOptions()) << "401, then 200 with Digest";
    EXPECT_FALSE(connection->rtspAnnounce()) << "Digest from the first request on";
    connection->close();
    const auto requests = receiver.requests(true);
    // Two calls make three requests: the OPTIONS that gets the 401, the same again with
    // credentials and a new CSeq, and the ANNOUNCE, which carries credentials from the start and
    // needs no second try.
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].cseq, 1);
    EXPECT_TRUE(requests[0].header("Authorization").isNull());
    EXPECT_EQ(requests[1].cseq, 2);
    const QString authorization = requests[1].header("Authorization");
    EXPECT_TRUE(authorization.startsWith("Digest username=\"iTunes\", realm=\"raop\""));
    EXPECT_TRUE(QRegularExpression("response=\"[0-9a-f]{32}\"").match(authorization).hasMatch()) << "lower-case hex";
    EXPECT_EQ(requests[2].method, "ANNOUNCE");
    EXPECT_FALSE(requests[2].header("Authorization").isNull());
}

TEST_F(RTSPSession, AWrongPasswordIsAnAuthorisationError)
{
    ScriptedReceiver receiver("auth", "s3cret");
    // With the value 1 a refused lower-case digest is followed by an upper-case one, as the next
    // test shows. With 2 the first refusal is final, so the receiver sees two requests: one
    // without credentials and one with them.
    personality.setWantsLowercaseAuthorization(2);
    auto connection = connectTo(receiver, "wrong");
    const ErrorOr error = connection->rtspOptions();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1401);
    EXPECT_EQ(error->localizedDescription(), "The password entered for the remote speaker \"Den\" was incorrect.");
    connection->close();
    EXPECT_EQ(receiver.requests(true).size(), 2) << "no upper-case retry for a receiver that takes either case";
}

TEST_F(RTSPSession, RetriesWithUpperCaseDigestsForAReceiverThatWantsThem)
{
    ScriptedReceiver receiver("uppercase", "s3cret");
    auto connection = connectTo(receiver, "s3cret");
    EXPECT_FALSE(connection->rtspOptions()) << describe(connection->rtspOptions()).toStdString();
    // The upper-case attempt must not leave its mark on the shared personality, which would change
    // the requests of later sessions.
    EXPECT_EQ(personality.wantsLowercaseAuthorization(), 1) << "set back afterwards";
    connection->close();
    const auto requests = receiver.requests(true);
    // The three steps are no credentials, a digest in lower-case hex, and the same password with a
    // digest in upper-case hex, each under its own CSeq.
    ASSERT_GE(requests.size(), 3);
    EXPECT_EQ(requests[0].cseq, 1);
    EXPECT_EQ(requests[1].cseq, 2);
    EXPECT_EQ(requests[2].cseq, 3);
    EXPECT_TRUE(QRegularExpression("response=\"[0-9a-f]{32}\"").match(requests[1].header("Authorization")).hasMatch());
    EXPECT_TRUE(QRegularExpression("response=\"[0-9A-F]{32}\"").match(requests[2].header("Authorization")).hasMatch());
}

TEST_F(RTSPSession, MapsTheReceiversRefusalsToTheirErrors)
{
    struct Case
    {
        const char *scenario;
        // Decides between two errors for the same refusal: teardown403 is reported as -2900 for
        // the value 1 and as -2500 for 2.
        int32_t isOS27OrHigher;
        qint64 code;
        QString description;
        // Stays -1 when the protocol error does not come from a status, as with the reply whose
        // CSeq is ahead of the request.
        int httpStatus = -1; // of protocol errors
    };
    const Case cases[] = {
        {"inuse", 2, -1453, "The remote speaker \"Den\" is currently being used by someone else."},
        {"teardown403", 2, -2500, "The remote speaker \"Den\" has forbidden access."},
        {"teardown403", 1, -2900, "The remote speaker \"Den\" is using an OS version that is incompatible with Zizarid."},
        {"refuse470", 2, -1401, "The password entered for the remote speaker \"Den\" was incorrect."},
        {"poll500", 2, -1500,
         "Zizarid received an unexpected status code (Code: 500, Reason: Internal Server Error) from the remote speaker \"Den\".",
         500},
        {"ahead", 2, -1500,
         "Zizarid received a reply to a request it has not sent (CSeq: 2, expected 1) from the remote speaker \"Den\"."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        ScriptedReceiver receiver(c.scenario);
        // Set in every round, because the personality outlives the connection and would otherwise
        // keep the value of the case before.
        personality.setIsOS27OrHigher(c.isOS27OrHigher);
        auto connection = connectTo(receiver);
        const ErrorOr error = connection->rtspOptions();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), CWZizaridErrorDomain);
        EXPECT_EQ(error->code(), c.code);
        EXPECT_EQ(error->localizedDescription(), c.description);
        // Each error keeps the receiver's raw reply, so it holds the status line: "453" for the
        // receiver in use, and at least the protocol name for the others.
        EXPECT_TRUE(error->userInfo().value(CWRTSPResponseKey).toString().contains(c.code == -1453 ? "453" : "RTSP/1.0"));
        if (c.code == -1500) {
            EXPECT_EQ(error->userInfo().value(CWHTTPStatusCodeKey).toInt(), c.httpStatus);
        }
    }
}

// The poll only asks whether the receiver is still there. The same 500 that makes rtspOptions()
// fail with -1500 is good enough here, and only a connection cut without a reply counts as a
// failure.
TEST_F(RTSPSession, APollThatGetsAnyReplyIsASuccess)
{
    ScriptedReceiver receiver("poll500");
    auto connection = connectTo(receiver);
    EXPECT_FALSE(connection->rtspPoll());
    connection->close();
    ScriptedReceiver gone("cut");
    auto cut = connectTo(gone);
    EXPECT_TRUE(cut->rtspPoll()) << "no reply at all is a failure";
}

TEST_F(RTSPSession, ARecordFailureWithoutTimingRequestsLooksLikeAFirewall)
{
    const struct
    {
        const char *scenario;
        qint64 code;
        // Cases that give no value keep the real time-out. Only the silent receiver, which is
        // certain to use it up, gets a shorter one.
        double replyTimeout = CWRTSPConnection::Timeouts().reply;
    } cases[] = {
        {"record500", -2000},
        {"recordsilent", -2000, 3.0}, // the request timed out: a connection error, not a status
        {"record500timing", -1500}, // the receiver reached our timing port: not a firewall
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scenario);
        ScriptedReceiver receiver(c.scenario);
        auto connection = connectTo(receiver);
        CWRTSPConnection::Timeouts timeouts;
        timeouts.reply = c.replyTimeout;
        // One second more than the wait for a single read, so that for a silent receiver the
        // read's own time-out is the one that ends the request.
        timeouts.replyTotal = c.replyTimeout + 1.0;
        connection->_setTimeouts(timeouts);
        // SETUP has to succeed first, since it tells the receiver our timing port. Whether a
        // timing request then came in is what separates the firewall error from a plain protocol
        // error.
        ASSERT_FALSE(connection->rtspSetup());
        const ErrorOr error = connection->rtspRecord(CWRTPTimeSignature{0.0f, 1, 0});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), CWZizaridErrorDomain);
        EXPECT_EQ(error->code(), c.code) << describe(error).toStdString();
        if (c.code == -2000) {
            EXPECT_EQ(error->localizedDescription(),
                      "It appears that a firewall is preventing Zizarid from connecting to the speaker \"Den\". Please check "
                      "your firewall settings and try again.");
        }
        connection->close();
        if (QByteArray(c.scenario) == "record500timing") {
            // requests() comes first because output() returns only what it has gathered. The quote
            // after the colon means that the receiver recorded a reply as text, so our timing port
            // really answered.
            EXPECT_TRUE(receiver.requests(true).size() && receiver.output().contains("timing_reply\": \""))
                << receiver.output().toStdString();
        }
    }
}

// The four requests each check a value that only their own reply can supply. A reply taken for the
// wrong request, or bytes left over from an earlier one, would show up as a missing port, session
// ID or volume.
TEST_F(RTSPSession, RepliesInPiecesOrBehindALateCopyAreEachTakenForTheirOwnRequest)
{
    const char *const scenarios[] = {
        "slowbody",       // the body three bytes at a time after the head
        "duplicate",      // a late copy of the previous reply in the same segment as the reply
        "duplicatesplit", // the late copy, then the reply a moment later
    };
    for (const char *scenario : scenarios) {
        SCOPED_TRACE(scenario);
        ScriptedReceiver receiver(scenario);
        auto connection = connectTo(receiver);
        ASSERT_FALSE(connection->rtspOptions());
        EXPECT_EQ(personality.supportsGetParameter(), 1);
        const ErrorOr setup = connection->rtspSetup();
        ASSERT_FALSE(setup) << describe(setup).toStdString();
        EXPECT_EQ(connection->controlPort(), 6011);
        EXPECT_EQ(connection->serverSessionID(), "DEADBEEF");
        QString volume;
        const ErrorOr read = connection->rtspGetVolume(&volume);
        ASSERT_FALSE(read) << describe(read).toStdString();
        EXPECT_EQ(volume, " -12.5");
        // Reset to 0 so that the 1 below can only come from the second OPTIONS reply and not from
        // the first.
        personality.setSupportsGetParameter(0);
        ASSERT_FALSE(connection->rtspOptions()) << "the reply after a body is whole";
        EXPECT_EQ(personality.supportsGetParameter(), 1);
        connection->close();
        EXPECT_EQ(receiver.requests(true).size(), 4);
    }
}

// The other ports in the reply are not enough. The error names the missing part, and its code is
// that of a protocol error, not of a lost connection.
TEST_F(RTSPSession, ASetupReplyWithoutATimingPortIsAProtocolError)
{
    ScriptedReceiver receiver("notimingport");
    auto connection = connectTo(receiver);
    const ErrorOr error = connection->rtspSetup();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1500);
    EXPECT_EQ(error->localizedDescription(), "Transport reply header missing timing_port");
}

TEST_F(RTSPSession, BrokenAndSlowRepliesEndInConnectionErrors)
{
    struct Case
    {
        const char *scenario;
        QString description;
    };
    const Case cases[] = {
        {"cut", "The remote speaker \"Den\" closed the connection unexpectedly while Zizarid was waiting for a reply."},
        // A reply that stops coming, or comes too slowly to be whole in time, timed out: nothing
        // was closed.
        {"stall", "Zizarid timed out waiting to receive a reply from the remote speaker \"Den\"."},
        {"trickle", "Zizarid timed out waiting to receive a reply from the remote speaker \"Den\"."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.scenario);
        ScriptedReceiver receiver(c.scenario);
        auto connection = connectTo(receiver);
        CWRTSPConnection::Timeouts timeouts;
        // The first limit ends the stalled reply, where nothing more arrives. The second ends the
        // trickled one, whose bytes keep each single read within its limit while the whole takes
        // too long.
        timeouts.reply = 1.0;
        timeouts.replyTotal = 2.0;
        connection->_setTimeouts(timeouts);
        const ErrorOr error = connection->rtspOptions();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), -1300);
        EXPECT_EQ(error->localizedDescription(), c.description);
        // The error also carries the request that was waiting, so a report shows what the receiver
        // failed to answer.
        EXPECT_TRUE(error->userInfo().contains(CWRTSPRequestKey));
    }
}

// A receiver that trickles its reply while the session plays, each byte well within the wait for
// one read, is given up on once the whole reply has taken twice the playing session's reply
// time-out, with the real time-outs: not after the minute and a half a reply may take while the
// session is being set up.
TEST_F(RTSPSession, AReplyTrickledWhileTheSessionPlaysIsGivenUpWithinTheSessionsReplyTimeOut)
{
    ScriptedReceiver receiver("trickleplaying");
    auto connection = connectTo(receiver);
    // Not passed to the connection: this is a copy of the defaults the session is using, from
    // which the bounds below are worked out.
    const CWRTSPConnection::Timeouts timeouts;
    ASSERT_FALSE(connection->rtspSetup());
    // The RECORD is what makes the session count as playing. Before it, a reply is allowed the
    // longer time for setting up.
    ASSERT_FALSE(connection->rtspRecord(CWRTPTimeSignature{0.0f, 1, 0}));
    QElapsedTimer clock;
    clock.start();
    const ErrorOr error = connection->rtspSetVolume(QStringLiteral("-7.500000"));
    const double seconds = double(clock.elapsed()) / 1000.0;
    std::printf("[ trickle ] reply trickled while playing given up after %.2f s\n", seconds);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1300);
    EXPECT_EQ(error->localizedDescription(),
              "Zizarid timed out waiting to receive a reply from the remote speaker \"Den\".");
    // The bound is the session's: never less than the time it allows, never much more.
    EXPECT_GE(seconds, timeouts.sessionReply);
    // Twice the session's reply time-out is the limit for a whole reply, and the two seconds on
    // top allow for a busy machine.
    EXPECT_LT(seconds, 2 * timeouts.sessionReply + 2.0);
    connection->close();
}

// Giving up on a receiver that stopped answering shuts its socket: the request waiting on it, and
// every one after it, fails at once and says that the receiver stopped answering, not that it
// closed the connection.
TEST_F(RTSPSession, AnAbortedWaitSaysTheReceiverStoppedAnswering)
{
    ScriptedReceiver receiver("stall");
    auto connection = connectTo(receiver);
    const QString stopped = QStringLiteral("The remote speaker \"Den\" stopped answering, and Zizarid stopped waiting for its reply.");
    QElapsedTimer clock;
    clock.start();
    // The request below blocks this thread, so the abort has to come from another one. The 300 ms
    // give the request time to be sent and to start waiting, so abort() is called in the middle of
    // a wait.
    std::thread giveUp([&] {
        std::this_thread::sleep_for(300ms);
        connection->abort();
    });
    const ErrorOr waiting = connection->rtspOptions();
    // Joined before the first ASSERT: a failure would return from the test, and destroying a
    // joinable thread ends the process.
    giveUp.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->code(), -1300);
    EXPECT_EQ(waiting->localizedDescription(), stopped);
    EXPECT_LT(clock.elapsed(), 10000) << "the abort ends the wait, not its time-out";
    // The reason has to outlast the request that was interrupted. A later one finds the socket
    // shut, and without the remembered abort it could only say that the connection was closed.
    const ErrorOr next = connection->rtspOptions();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->localizedDescription(), stopped);
    connection->close();
}

TEST_F(RTSPSession, ConnectingToAClosedPortFailsAndTheCloseNoticeCarriesTheSequenceNumber)
{
    CWRTSPConnection connection(&personality, {}, {}, {}, {}, 0, "Den");
    // No process listens on this port, so the system refuses the connection at once and the error
    // text can be checked with a fixed errno.
    connection.setAddress(enginetest::loopbackAddress(enginetest::unusedTCPPort()));
    const ErrorOr error = connection.connect();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -1300);
    EXPECT_EQ(error->localizedDescription(),
              QStringLiteral("Zizarid was unable to connect to the remote speaker (errno: %1).").arg(ECONNREFUSED));
    EXPECT_FALSE(connection.isOpen());

    // Two steps from the starting value 0, so the notice must carry 2. The number is counted by
    // the caller and does not depend on a connection having been made, as this one never was.
    connection.incrementConnectionSequenceNumber();
    connection.incrementConnectionSequenceNumber();
    QVariant seen;
    NotificationObserver observer;
    // The observer is bound to this connection, so the close notice of another one would not set
    // the value.
    observer.observe(CWRTSPConnectionDidCloseNotification, &connection,
                     [&](const Notification &n) { seen = n.userInfo.value(CWRTSPConnectionDidCloseSequenceNumberUserInfoKey); });
    connection.connectionDidCloseWithSequenceNumber(connection.connectionSequenceNumber());
    EXPECT_EQ(seen.toUInt(), 2u);
}

TEST(CWRTSPSocket, DumpsHideCredentials)
{
    // One header name is in its usual case and the other all in lower case, so both spellings must
    // be recognised. The last line repeats a header name after the empty line, where the body
    // begins and nothing may be hidden.
    const QByteArray request = "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\nAuthorization: Digest username=\"iTunes\", response=\"abc\"\r\n"
                               "x-dodovevazuremoteauthtoken: tok\r\n\r\nAuthorization: in the body stays\r\n";
    const QString dump = CWRedactedPrintableData(request);
    EXPECT_FALSE(dump.contains("abc"));
    // The search includes the carriage return because the header's own name contains "tok" and
    // rightly stays in the dump.
    EXPECT_FALSE(dump.contains("tok\r"));
    EXPECT_TRUE(dump.contains("Authorization: <redacted>"));
    EXPECT_TRUE(dump.contains("CSeq: 3"));
    EXPECT_TRUE(dump.contains("in the body stays"));

    QByteArray binary(2500, char(0xFF));
    const QString printed = _cw_printableData(binary);
    EXPECT_TRUE(printed.startsWith("Too much data to print, showing 2000 bytes out of 2500\r\n"));
    // Every byte prints as one character, even an unprintable one such as 0xFF, so after the
    // notice exactly 2000 characters remain.
    EXPECT_EQ(printed.size(), QStringLiteral("Too much data to print, showing 2000 bytes out of 2500\r\n").size() + 2000);
}
