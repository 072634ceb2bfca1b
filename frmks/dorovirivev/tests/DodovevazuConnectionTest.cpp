// The Dodovevazu wire format from both implementations: the endpoint over a Vadedeza connection
// and the raw-socket connection talk to each other, and each meets a peer that writes the bytes
// itself (one end of a socket pair): the handshake, frame limits on both sides of each boundary,
// requests, replies, refusals and time-outs.

#include "DodovevazuTestSupport.h"
#include "TestEnv.h"

#include "dorovirivev/DodovevazuVocabulary.h"
#include "foundation/Timer.h"
#include "vadedeza/HWConnection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

using namespace dodovevazu_test;
using namespace std::chrono_literals;

namespace {

/// A connected pair of stream sockets, both ends ours to give away.
struct Pair
{
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        first = fds[0];
        second = fds[1];
    }
    ~Pair()
    {
        if (second >= 0)
            ::close(second);
    }
    int first = -1;
    int second = -1;
};

/// The endpoint over one end of a pair; the test writes and reads the other.
struct CWRSide
{
    CWRSide()
    {
        connection = HWServerConnection::create(pair.first);
        EXPECT_FALSE(endpoint.openConnection(connection));
    }
    /// The endpoint's two introduction lines, as it sends them at once.
    QByteArray readIntroduction()
    {
        const QByteArray expected = introduction(1, 5);
        return receiveWhileServing(pair.second, [&](const QByteArray &b) { return b.size() >= expected.size(); });
    }
    void send(const QByteArray &bytes) { EXPECT_TRUE(sendWhileServing(pair.second, bytes)); }
    /// Handshake from the peer's side, with the frames after it in the same write.
    void handshake(const QByteArray &after = {})
    {
        EXPECT_EQ(readIntroduction(), introduction(1, 5));
        send(introduction(1, 3) + "OK\n" + after);
        EXPECT_EQ(receiveWhileServing(pair.second, [](const QByteArray &b) { return b.size() >= 3; }), "OK\n");
    }
    bool waitForError() { return testenv::waitUntil([&] { return endpoint.error.has_value(); }); }

    Pair pair;
    CWREndpoint endpoint;
    std::shared_ptr<HWServerConnection> connection;
};

/// The raw connection over one end of a pair, connected to the test's bytes.
struct SVSide
{
    explicit SVSide(SVDodovevazuRemoteConnection::TimerMaker maker = {})
        : connection(std::make_unique<SVDodovevazuRemoteConnection>(&delegate, pair.first, std::move(maker)))
    {
    }
    QByteArray read(qsizetype atLeast, std::chrono::milliseconds timeout = 5s, bool *ended = nullptr)
    {
        return receiveWhileServing(pair.second, [atLeast](const QByteArray &b) { return b.size() >= atLeast; }, timeout, ended);
    }
    void send(const QByteArray &bytes) { EXPECT_TRUE(sendWhileServing(pair.second, bytes)); }
    void handshake()
    {
        EXPECT_EQ(read(introduction(1, 2).size()), introduction(1, 2));
        send(introduction(1, 9) + "OK\n");
        EXPECT_EQ(read(3), "OK\n");
        ASSERT_TRUE(testenv::waitUntil([&] { return delegate.events.contains("connected"); }));
    }

    Pair pair;
    SVRecorder delegate;
    std::unique_ptr<SVDodovevazuRemoteConnection> connection;
};

} // namespace

// ---- the two implementations together

TEST(DodovevazuConnections, TheTwoImplementationsTalkToEachOther)
{
    Pair pair;
    CWREndpoint endpoint;
    auto stream = HWServerConnection::create(pair.first);
    ASSERT_FALSE(endpoint.openConnection(stream));
    SVRecorder delegate;
    SVDodovevazuRemoteConnection raw(&delegate, pair.second);
    pair.second = -1;
    ASSERT_TRUE(testenv::waitUntil([&] { return endpoint.isInMessagingMode() && delegate.events.contains("connected"); }));
    EXPECT_EQ(endpoint.remoteMajorVersion(), 1);
    EXPECT_EQ(endpoint.remoteMinorVersion(), 2);
    EXPECT_EQ(raw.remoteMajorVersion(), 1);
    EXPECT_EQ(raw.remoteMinorVersion(), 5);

    // Raw side asks, the endpoint answers (and refuses what it does not serve).
    std::vector<std::pair<QVariant, std::optional<Error>>> replies;
    const auto handler = [&](SVDodovevazuRemoteConnection &, const QString &, const QVariant &data,
                             const std::optional<Error> &error, const QVariant &userInfo) {
        EXPECT_EQ(userInfo, QVariant("mine"));
        replies.emplace_back(data, error);
    };
    raw.sendRequest(kEchoRequest, QVariantMap{{"port", 53562}}, handler, QVariant("mine"), 5);
    raw.sendRequest(QStringLiteral("getSourceList"), QVariant(), handler, QVariant("mine"), 5);
    raw.sendRequest(QStringLiteral("speakerListChanged"), QVariantList{1, 2});
    ASSERT_TRUE(testenv::waitUntil([&] { return replies.size() == 2 && endpoint.messages.size() == 3; }));
    EXPECT_EQ(replies[0].first, QVariant(QVariantMap{{"port", 53562}}));
    EXPECT_FALSE(replies[0].second);
    ASSERT_TRUE(replies[1].second);
    EXPECT_TRUE(replies[1].second->is(SVDodovevazuRemoteConnectionErrorDomain, 404));
    EXPECT_EQ(endpoint.messages[2], (QVariantMap{{"request", "speakerListChanged"}, {"data", QVariantList{1, 2}}}));
    EXPECT_EQ(raw.outstandingRequestCount(), 0u);

    // The endpoint asks, the raw side answers or refuses.
    endpoint.answersRequests = false;
    ASSERT_FALSE(endpoint.sendCWRMessage({{"request", "echo"}, {"requestID", "a"}, {"data", "x"}}));
    ASSERT_FALSE(endpoint.sendCWRMessage({{"request", "subscribe"}, {"requestID", "b"}}));
    ASSERT_FALSE(endpoint.sendCWRMessage({{"request", "sourceMetadataChanged"}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return endpoint.messages.size() == 5; }));
    EXPECT_EQ(endpoint.messages[3], (QVariantMap{{"replyID", "a"}, {"data", "x"}}));
    EXPECT_EQ(endpoint.messages[4], (QVariantMap{{"replyID", "b"}, {"errorCode", 404}}));
    EXPECT_EQ(delegate.events, (QStringList{"connected", "request echo a"}));
    EXPECT_FALSE(endpoint.error);
    EXPECT_TRUE(delegate.disconnects.empty());

    raw.close();
    EXPECT_TRUE(testenv::waitUntil([&] { return endpoint.closed; }));
}

// ---- the endpoint over Vadedeza

// Introduction, acknowledgement and the first frame in one read are handled in that one pass, in
// order; a prefix split after its third digit waits for the rest.
TEST(CWRConnectionDelegate, HandlesAWholeHandshakeInOneReadAndSplitPrefixes)
{
    CWRSide side;
    EXPECT_EQ(side.readIntroduction(), introduction(1, 5));
    EXPECT_EQ(side.endpoint.sendCWRMessage({{"request", "x"}})->code(), CWRErrorNotInMessagingMode);
    side.send(introduction(2, 7).replace(",minorversion=7", ",minorversion=7,future=yes") + "OK\n" + frame(QVariantMap{{"request", "first"}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return side.endpoint.messages.size() == 1; }));
    EXPECT_EQ(side.endpoint.events, (QStringList{"ready", "message"}));
    EXPECT_EQ(side.endpoint.remoteMajorVersion(), 2);
    EXPECT_EQ(side.endpoint.remoteMinorVersion(), 7);

    const QByteArray body = QByteArray(R"({"request":"second","data":")") + QByteArray(90, 'z') + "\"}";
    ASSERT_EQ(QByteArray::number(body.size()).size(), 3);
    const QByteArray whole = frame(body);
    side.send(whole.left(2));
    testenv::waitUntil([] { return false; }, 100ms);
    side.send(whole.mid(2, 1));
    testenv::waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(side.endpoint.messages.size(), 1u);
    side.send(whole.mid(3));
    ASSERT_TRUE(testenv::waitUntil([&] { return side.endpoint.messages.size() == 2; }));
    EXPECT_EQ(side.endpoint.messages[1].value("request"), "second");
    EXPECT_FALSE(side.endpoint.error);
}

// Frame limits on both sides of each boundary: 7 digits and 5,000,000 bytes are read; 8 digits,
// a length of 0 and 5,000,001 bytes are not (the last refused before its body comes); a body that
// is no object closes the connection.
TEST(CWRConnectionDelegate, ReadsFramesWithinItsLimitsAndNoOthers)
{
    {
        CWRSide side;
        side.handshake();
        QByteArray big = R"({"data":")" + QByteArray(CWRConnectionDelegate::kMaximumMessageLength - 11, 'a') + "\"}";
        ASSERT_EQ(big.size(), CWRConnectionDelegate::kMaximumMessageLength);
        side.send(big.size() == 5000000 ? "5000000;" + big : QByteArray());
        side.send("0000002;{}");
        ASSERT_TRUE(testenv::waitUntil([&] { return side.endpoint.messages.size() == 2; }, 20s));
        EXPECT_FALSE(side.endpoint.error);
    }
    const struct {
        QByteArray bytes;
        const char *description;
    } refused[] = {
        {"12345678;", "Invalid message preface: 12345678"},
        {"0;{}", "Invalid message data length: 0"},
        {"5000001;", "Message too long: 5000001"},
        {";{}", "Empty message preface: ;{}"},
        {"2a;{}", "Unexpected characters in message preface: 2a;{}"},
        {"2;[]", "Non-dictionary CWR message: []"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.bytes.toStdString());
        CWRSide side;
        side.handshake(c.bytes);
        ASSERT_TRUE(side.waitForError());
        EXPECT_EQ(side.endpoint.error->domain(), CWRConnectionDelegateErrorDomain);
        EXPECT_EQ(side.endpoint.error->code(), CWRErrorMessage);
        EXPECT_EQ(side.endpoint.error->localizedDescription(), QLatin1String(c.description));
        EXPECT_TRUE(testenv::waitUntil([&] { return side.endpoint.closed; }));
        EXPECT_TRUE(side.endpoint.messages.empty());
    }
    // A body that is not JSON at all: the parser's own error.
    CWRSide side;
    side.handshake("2;{x");
    ASSERT_TRUE(side.waitForError());
    EXPECT_NE(side.endpoint.error->domain(), CWRConnectionDelegateErrorDomain);
}

// Bodies big enough to be parsed away from the endpoint's thread still reach it in order with the
// small ones around them, and a big body that is no object closes the connection as a small one does.
TEST(CWRConnectionDelegate, BigBodiesParsedAwayKeepTheirPlaceInOrder)
{
    const auto big = [](const char *name, qint64 size) {
        QByteArray body = QByteArray(R"({"request":")") + name + R"(","data":")";
        body += QByteArray(size - body.size() - 2, 'b') + "\"}";
        return body;
    };
    CWRSide side;
    side.handshake(frame(QVariantMap{{"request", "a"}}) + frame(big("b", CWRConnectionDelegate::kBackgroundParseLength))
                   + frame(QVariantMap{{"request", "c"}}) + frame(big("d", 3'000'000)) + frame(QVariantMap{{"request", "e"}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return side.endpoint.messages.size() == 5; }, 20s));
    QStringList order;
    for (const QVariantMap &message : side.endpoint.messages)
        order << message.value("request").toString();
    EXPECT_EQ(order, (QStringList{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(side.endpoint.messages[3].value("data").toString(), QString(3'000'000 - 25, QLatin1Char('b'))); // 25 bytes of envelope
    EXPECT_FALSE(side.endpoint.error);

    CWRSide refused;
    refused.handshake(frame(QByteArray("[") + QByteArray(CWRConnectionDelegate::kBackgroundParseLength, ' ') + "]")
                      + frame(QVariantMap{{"request", "after"}}));
    ASSERT_TRUE(refused.waitForError());
    EXPECT_EQ(refused.endpoint.error->code(), CWRErrorMessage);
    EXPECT_TRUE(refused.endpoint.error->localizedDescription().startsWith("Non-dictionary CWR message: ["));
    EXPECT_TRUE(refused.endpoint.messages.empty()) << "a message after the refused one was read";
}

// Introductions and acknowledgements that are not as they should be.
TEST(CWRConnectionDelegate, RefusesBadIntroductions)
{
    const struct {
        QByteArray bytes;
        const char *description;
    } cases[] = {
        {"\nrest", "Unexpected newline in introduction"},
        {"com.other.protocol\n", "Invalid introduction: com.other.protocol\n"},
        {CWRProtocolLine + "majorversion=1\n", "Missing components: majorversion=1"},
        {CWRProtocolLine + "majorversion=1,minorversion\n", "Invalid components: majorversion=1,minorversion"},
        {CWRProtocolLine + "majorversion=1,minorversion=0\n", "Invalid version: majorversion=1,minorversion=0"},
        {CWRProtocolLine + "majorversion=1,minorversion=2147483647\n", "Invalid version: majorversion=1,minorversion=2147483647"},
        {CWRProtocolLine + "majorversion=1,minorversion=-3\n", "Invalid version: majorversion=1,minorversion=-3"},
        {CWRProtocolLine + "majorversion=1,other=2\n", "Missing minor version: majorversion=1,other=2"},
        {CWRProtocolLine + "minorversion=1,other=2\n", "Missing major version: minorversion=1,other=2"},
        {introduction(1, 1) + "ERROR\n12\nno", "Error from peer: ERROR\n12\nno"},
        {introduction(1, 1) + "NO\n", "Received invalid acknowledgement: NO\n"},
        {CWRProtocolLine + "majorversion=1,minorversion=\xC3\xA9\n", "Non-ASCII introduction: majorversion=1,minorversion=\xC3\xA9\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        CWRSide side;
        side.send(c.bytes);
        ASSERT_TRUE(side.waitForError());
        EXPECT_EQ(side.endpoint.error->code(), CWRErrorIntroduction);
        EXPECT_EQ(side.endpoint.error->localizedDescription(), QString::fromUtf8(c.description));
        EXPECT_FALSE(side.endpoint.isInMessagingMode());
    }
    // An introduction line may take 1,000,000 bytes; past that without a line end it fails.
    CWRSide side;
    side.send(QByteArray(CWRConnectionDelegate::kMaximumIntroductionLength, 'c'));
    testenv::waitUntil([] { return false; }, 200ms);
    EXPECT_FALSE(side.endpoint.error);
    side.send("cc");
    ASSERT_TRUE(side.waitForError());
    EXPECT_EQ(side.endpoint.error->localizedDescription(), "Introduction too long: 1000002");
}

// ---- the raw-socket connection

// A request without a handler carries no id and starts no timer; one with a time-out of 0 waits
// 300 s. When that passes, the connection closes, reports 10008 once, and every request that
// waited ends once with the error; timers do not fire after that.
TEST(SVDodovevazuRemoteConnection, TimesOutRequestsOnItsClock)
{
    FakeClock clock;
    SVSide side(clock.maker());
    ASSERT_NO_FATAL_FAILURE(side.handshake());
    std::vector<std::pair<QString, std::optional<Error>>> ends;
    const auto handler = [&](SVDodovevazuRemoteConnection &, const QString &request, const QVariant &,
                             const std::optional<Error> &error, const QVariant &) { ends.emplace_back(request, error); };
    side.connection->sendRequest(QStringLiteral("notify"), QVariant());
    side.connection->sendRequest(QStringLiteral("first"), QVariant(), handler, QVariant(), 0);
    side.connection->sendRequest(QStringLiteral("second"), 7, handler, QVariant(), 900);
    EXPECT_EQ(clock.intervals, (std::vector<double>{300.0, 900.0}));
    const QByteArray sent = side.read(frame(QVariantMap{{"request", "notify"}}).size()
                                      + frame(QVariantMap{{"request", "first"}, {"requestID", "0"}}).size()
                                      + frame(QVariantMap{{"request", "second"}, {"requestID", "1"}, {"data", 7}}).size());
    EXPECT_EQ(sent, frame(QVariantMap{{"request", "notify"}}) + frame(QVariantMap{{"request", "first"}, {"requestID", "0"}})
                        + frame(QVariantMap{{"request", "second"}, {"requestID", "1"}, {"data", 7}}));

    clock.advance(299.0);
    EXPECT_TRUE(ends.empty());
    clock.advance(300.0);
    ASSERT_EQ(ends.size(), 2u);
    for (const auto &[request, error] : ends) {
        ASSERT_TRUE(error) << request.toStdString();
        EXPECT_TRUE(error->is(SVDodovevazuRemoteConnectionErrorDomain, 10008)) << request.toStdString();
    }
    EXPECT_EQ(side.delegate.events, (QStringList{"connected", "failed 10008"}));
    EXPECT_EQ(side.connection->state(), SVDodovevazuRemoteConnection::kStateClosed);
    clock.advance(1000.0);
    EXPECT_EQ(ends.size(), 2u);
    EXPECT_EQ(side.delegate.events.size(), 2);
    bool ended = false;
    side.read(1, 1s, &ended);
    EXPECT_TRUE(ended) << "the socket stayed open";
}

// Closing ends every waiting request once, with an error, and stops its timer.
TEST(SVDodovevazuRemoteConnection, ClosingEndsWaitingRequestsOnce)
{
    FakeClock clock;
    SVSide side(clock.maker());
    ASSERT_NO_FATAL_FAILURE(side.handshake());
    int ended = 0;
    side.connection->sendRequest(QStringLiteral("one"), QVariant(),
                                 [&](SVDodovevazuRemoteConnection &, const QString &, const QVariant &,
                                     const std::optional<Error> &error, const QVariant &) {
                                     EXPECT_TRUE(error);
                                     ++ended;
                                 },
                                 QVariant(), 5);
    side.connection->close();
    EXPECT_EQ(ended, 1);
    clock.advance(10);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(side.delegate.events, QStringList{"connected"});
}

// Frames at and past the limits: 8 digits and 10,485,760 bytes are read; 9 digits and 10,485,761
// are not; a length of 0 fails its empty body as JSON; a body that is no object, a reply without
// id or to nothing waiting, and an "errorCode" that is no number are malformed.
TEST(SVDodovevazuRemoteConnection, ReadsFramesWithinItsLimitsAndNoOthers)
{
    {
        SVSide side;
        ASSERT_NO_FATAL_FAILURE(side.handshake());
        QByteArray big = R"({"request":"echo","data":")";
        big += QByteArray(SVDodovevazuRemoteConnection::kMaximumFrameLength - big.size() - 2, 'b') + "\"}";
        ASSERT_EQ(big.size(), SVDodovevazuRemoteConnection::kMaximumFrameLength);
        side.send("10485760;" + big + "00000019;" + R"({"request":"other"})");
        ASSERT_TRUE(testenv::waitUntil([&] { return side.delegate.requestData.size() == 1; }, 20s)) << side.delegate.events.join(", ").toStdString();
        testenv::waitUntil([] { return false; }, 100ms);
        EXPECT_TRUE(side.delegate.disconnects.empty()) << side.delegate.events.join(", ").toStdString();
        EXPECT_EQ(side.delegate.requestData[0].toString().size(), big.size() - 28);
    }
    const struct {
        QByteArray bytes;
        qint64 code; // 0: the JSON parser's own error
    } cases[] = {
        {"123456789;", 10002},
        {"10485761;", 10002},
        {"1x;", 10002},
        {";", 10002},
        {"0;", 0},
        {"2;[]", 10005},
        {"2;{}", 10005},
        {"15;{\"replyID\":\"9\"}", 10006},
        {"1234567890", 10002},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        SVSide side;
        ASSERT_NO_FATAL_FAILURE(side.handshake());
        side.send(c.bytes);
        ASSERT_TRUE(testenv::waitUntil([&] { return !side.delegate.disconnects.empty(); }));
        if (c.code)
            EXPECT_TRUE(side.delegate.disconnects[0].is(SVDodovevazuRemoteConnectionErrorDomain, c.code))
                << side.delegate.disconnects[0].debugDescription().toStdString();
        else
            EXPECT_NE(side.delegate.disconnects[0].domain(), SVDodovevazuRemoteConnectionErrorDomain);
        EXPECT_EQ(side.connection->state(), SVDodovevazuRemoteConnection::kStateClosed);
    }
}

// Replies: an answered id is answered no more (10006 closes); "errorCode" becomes the error when it
// is a number and a malformed reply when it is not; a refused request is answered 404 without
// closing; a request the delegate holds back is refused at once, and nothing is sent.
TEST(SVDodovevazuRemoteConnection, MatchesRepliesToRequests)
{
    SVSide side;
    ASSERT_NO_FATAL_FAILURE(side.handshake());
    std::vector<std::optional<Error>> errors;
    std::vector<QVariant> data;
    const auto handler = [&](SVDodovevazuRemoteConnection &, const QString &, const QVariant &d,
                             const std::optional<Error> &error, const QVariant &) {
        data.push_back(d);
        errors.push_back(error);
    };
    side.delegate.held << "secret";
    side.connection->sendRequest(QStringLiteral("secret"), QVariant(), handler, QVariant(), 5);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0]->is(SVDodovevazuRemoteConnectionErrorDomain, 404));
    side.connection->sendRequest(QStringLiteral("a"), QVariant(), handler, QVariant(), 5);
    side.connection->sendRequest(QStringLiteral("b"), QVariant(), handler, QVariant(), 5);
    side.read(frame(QVariantMap{{"request", "a"}, {"requestID", "0"}}).size() * 2);
    side.send(frame(QVariantMap{{"replyID", "0"}, {"data", "fine"}}) + frame(QVariantMap{{"replyID", "1"}, {"errorCode", 503}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return errors.size() == 3; }));
    EXPECT_EQ(data[1], QVariant("fine"));
    EXPECT_FALSE(errors[1]);
    EXPECT_TRUE(errors[2]->is(SVDodovevazuRemoteConnectionErrorDomain, 503));

    side.send(frame(QVariantMap{{"request", "unknown"}, {"requestID", "r1"}}) + frame(QVariantMap{{"request", "unknown"}}));
    EXPECT_EQ(side.read(frame(QVariantMap{{"errorCode", 404}, {"replyID", "r1"}}).size()),
              frame(QVariantMap{{"errorCode", 404}, {"replyID", "r1"}}));
    EXPECT_EQ(side.connection->state(), SVDodovevazuRemoteConnection::kStateConnected);

    side.connection->sendRequest(QStringLiteral("c"), QVariant(), handler, QVariant(), 5);
    side.read(1);
    side.send(frame(QVariantMap{{"replyID", "2"}, {"errorCode", "bad"}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return !side.delegate.disconnects.empty(); }));
    EXPECT_TRUE(side.delegate.disconnects[0].is(SVDodovevazuRemoteConnectionErrorDomain, 10005));

    SVSide again;
    ASSERT_NO_FATAL_FAILURE(again.handshake());
    again.connection->sendRequest(QStringLiteral("d"), QVariant(), handler, QVariant(), 5);
    again.read(1);
    again.send(frame(QVariantMap{{"replyID", "0"}}) + frame(QVariantMap{{"replyID", "0"}}));
    ASSERT_TRUE(testenv::waitUntil([&] { return !again.delegate.disconnects.empty(); }));
    EXPECT_TRUE(again.delegate.disconnects[0].is(SVDodovevazuRemoteConnectionErrorDomain, 10006));
}

// The handshake: a bad major version is refused with a text the peer can read before the socket
// closes; a peer's refusal gives its code and text; lines without end fail once past their limit.
TEST(SVDodovevazuRemoteConnection, HandshakeFailures)
{
    {
        SVSide side;
        side.send(introduction(2, 0));
        bool ended = false;
        const QByteArray answer = side.read(10000, 5s, &ended);
        EXPECT_TRUE(ended);
        EXPECT_EQ(answer, introduction(1, 2) + "ERROR\n10001\nGot error 10001 while reading introduction");
        ASSERT_EQ(side.delegate.failures.size(), 1u);
        EXPECT_TRUE(side.delegate.failures[0].is(SVDodovevazuRemoteConnectionErrorDomain, 10001));
        EXPECT_EQ(side.connection->remoteMajorVersion(), 2);
    }
    {
        SVSide side;
        side.send(introduction(1, 4) + "ERROR\n-1402\nWrong password");
        testenv::waitUntil([] { return false; }, 100ms);
        EXPECT_TRUE(side.delegate.failures.empty()) << "the text was not read to its end";
        ::shutdown(side.pair.second, SHUT_WR);
        ASSERT_TRUE(testenv::waitUntil([&] { return !side.delegate.failures.empty(); }));
        EXPECT_EQ(side.delegate.failures[0].code(), -1402);
        EXPECT_EQ(side.delegate.failures[0].localizedDescription(), "Wrong password");
    }
    const QByteArray cases[] = {
        "com.other.protocol.line.of.same.length\n",
        CWRProtocolLine + QByteArray(2000, 'v'),
        introduction(1, 1) + "NO\n",
        introduction(1, 1) + QByteArray(2000, 'k'),
    };
    for (const QByteArray &bytes : cases) {
        SCOPED_TRACE(bytes.left(60).toStdString());
        SVSide side;
        side.send(bytes);
        ASSERT_TRUE(testenv::waitUntil([&] { return !side.delegate.failures.empty(); }));
        EXPECT_TRUE(side.delegate.failures[0].is(SVDodovevazuRemoteConnectionErrorDomain, 10000));
    }
    // The peer goes away during the handshake.
    SVSide side;
    ::close(side.pair.second);
    side.pair.second = -1;
    ASSERT_TRUE(testenv::waitUntil([&] { return !side.delegate.disconnects.empty(); }));
    EXPECT_TRUE(side.delegate.disconnects[0].is(SVDodovevazuRemoteConnectionErrorDomain, 10007));
}
