// The connection and the HTTP endpoint over a socket pair: batches, the one-in-flight rule, the
// queued writer's reports, the close decisions and the notifications.
#include "HTTPTestSupport.h"

#include "TestEnv.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace vadedeza_test;

namespace {

// An endpoint serving one end of a socket pair.
struct Served {
    explicit Served(RecordingEndpoint::Answer answer = describingAnswer)
    {
        endpoint.answer = std::move(answer);
        connection = HWServerConnection::create(pair.ours);
        EXPECT_FALSE(endpoint.openConnection(connection));
        closeObservation = NotificationCenter::defaultCenter().addObserver(
            HWConnectionDidCloseNotification, connection.get(), [this](const Notification &) {
                ++closeNotifications;
                nativeSocketOpenAtClose = ::fcntl(connection->socketHandle() > 0 ? connection->socketHandle() : pair.ours, F_GETFD) != -1;
            });
        EXPECT_TRUE(testenv::waitUntil([&] { return connection->writeStreamStatus() >= HWStreamStatusOpen; }));
    }
    ~Served() { NotificationCenter::defaultCenter().removeObserver(closeObservation); }

    SocketPair pair;
    RecordingEndpoint endpoint;
    std::shared_ptr<HWServerConnection> connection;
    NotificationCenter::Token closeObservation = 0;
    int closeNotifications = 0;
    bool nativeSocketOpenAtClose = true;
};

QByteArray request(const QByteArray &path, const QByteArray &body = {})
{
    if (body.isEmpty())
        return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// How often the credentials of the debug test show in a text.
int credentialsShown(const QByteArray &text)
{
    return int(text.count("YWxpY2U6aHVudGVyMg==") + text.count("hunter2"));
}

QList<QByteArray> paths(const QList<std::shared_ptr<HWHTTPMessage>> &messages)
{
    QList<QByteArray> result;
    for (const auto &message : messages)
        result.append(message->requestURL().path().toUtf8());
    return result;
}

TEST(HWEndpointTest, DeliversWhatEachReadCompletesInOrder)
{
    Served served;
    // Two whole requests and the first half of a third in one read.
    const QByteArray third = request("/c", "body");
    served.pair.send(request("/a") + request("/b", "xy") + third.first(10));
    ASSERT_TRUE(testenv::waitUntil([&] { return served.endpoint.messages.size() == 2; }));
    EXPECT_EQ(paths(served.endpoint.messages), (QList<QByteArray>{"/a", "/b"}));
    served.pair.send(third.mid(10));
    ASSERT_TRUE(testenv::waitUntil([&] { return served.endpoint.messages.size() == 3; }));
    EXPECT_EQ(served.endpoint.messages[2]->body(), "body");
    // Every answer of the first batch went out, not only the first one.
    const QByteArray answers = served.pair.receive(1);
    const QByteArray all = answers + served.pair.receive(1 << 20, std::chrono::milliseconds(500));
    EXPECT_EQ(all.count("HTTP/1.1 200 OK"), 3) << all.toStdString();
    EXPECT_LT(all.indexOf("GET /a"), all.indexOf("POST /b"));
    EXPECT_LT(all.indexOf("POST /b"), all.indexOf("POST /c"));
}

TEST(HWEndpointTest, PipelinedRequestsWithoutBodiesAreAllAnswered)
{
    Served served;
    served.pair.send(request("/1") + request("/2") + request("/3"));
    const QByteArray answers = served.pair.receive(3 * 100);
    EXPECT_EQ(answers.count("HTTP/1.1 200 OK"), 3) << answers.toStdString();
    EXPECT_EQ(paths(served.endpoint.messages), (QList<QByteArray>{"/1", "/2", "/3"}));
}

TEST(HWEndpointTest, ASubclassThatStopsABatchNeverSeesTheRest)
{
    Served served;
    served.endpoint.accept = [](const HWHTTPMessage &message) { return message.requestURL().path() != QStringLiteral("/stop"); };
    served.pair.send(request("/stop") + request("/never"));
    ASSERT_TRUE(testenv::waitUntil([&] { return !served.endpoint.messages.isEmpty(); }));
    served.pair.send(request("/later"));
    ASSERT_TRUE(testenv::waitUntil([&] { return served.endpoint.messages.size() == 2; }));
    EXPECT_EQ(paths(served.endpoint.messages), (QList<QByteArray>{"/stop", "/later"}));
}

TEST(HWEndpointTest, AClientHasOneRequestInFlight)
{
    Served served(nullptr);
    for (const char *path : {"/one", "/two", "/three"})
        ASSERT_FALSE(served.endpoint.sendHTTPMessage(
            HWHTTPMessage::initRequestWithMethod(HWHTTPMessageGETRequest, QUrl(QString::fromLatin1(path)))));
    QByteArray sent = served.pair.receive(1);
    sent += served.pair.receive(1 << 20, std::chrono::milliseconds(300));
    EXPECT_TRUE(sent.startsWith("GET /one HTTP/1.1\r\n"));
    EXPECT_FALSE(sent.contains("/two"));
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    served.pair.send(answer);
    sent = served.pair.receive(1);
    EXPECT_TRUE(sent.startsWith("GET /two ")) << sent.toStdString();
    EXPECT_FALSE(sent.contains("/three"));
    served.pair.send(answer);
    sent = served.pair.receive(1);
    EXPECT_TRUE(sent.startsWith("GET /three ")) << sent.toStdString();
    served.pair.send(answer);
    ASSERT_TRUE(testenv::waitUntil([&] { return served.endpoint.messages.size() == 3; }));
    EXPECT_FALSE(served.endpoint.isWaiting());
    // The socket pair has no host or port: "Host" is present and empty.
    EXPECT_EQ(served.connection->remotePort(), 0);
    EXPECT_TRUE(sent.contains("\r\nHost: \r\n")) << sent.toStdString();
}

TEST(HWEndpointTest, TheEndOfTheStreamReachesTheDelegateAndClosesOnce)
{
    Served served;
    served.pair.send(request("/a"));
    ::shutdown(served.pair.theirs, SHUT_WR);
    const QByteArray answer = served.pair.receive(1 << 20);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK")) << answer.toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] { return served.closeNotifications > 0; }));
    EXPECT_EQ(served.endpoint.endsHeard, 1);
    EXPECT_EQ(served.endpoint.closes, 1);
    EXPECT_EQ(served.connection->readStreamStatus(), HWStreamStatusClosed);
    EXPECT_EQ(served.connection->writeStreamStatus(), HWStreamStatusClosed);
    // The accepted socket is closed before anyone hears of the close.
    EXPECT_FALSE(served.nativeSocketOpenAtClose);
    EXPECT_EQ(served.connection->socketHandle(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(served.closeNotifications, 1);
}

TEST(HWEndpointTest, CloseDecisions)
{
    Served served;
    auto &connection = *served.connection;
    connection.performConnectionDelegateAction(HWConnectionDelegateActionNoChange);
    EXPECT_EQ(connection.readStreamStatus(), HWStreamStatusOpen);
    connection.performConnectionDelegateAction(HWConnectionDelegateActionCloseRead);
    EXPECT_EQ(connection.readStreamStatus(), HWStreamStatusClosing);
    // Never within the caller's own call.
    EXPECT_EQ(served.closeNotifications, 0);
    connection.performConnectionDelegateAction(HWConnectionDelegateActionCloseBoth);
    EXPECT_EQ(connection.writeStreamStatus(), HWStreamStatusClosing);
    ASSERT_TRUE(testenv::waitUntil([&] { return served.closeNotifications == 1; }));
    EXPECT_EQ(connection.readStreamStatus(), HWStreamStatusClosed);
    // A second connection is refused only while the first is open.
    SocketPair other;
    const auto second = HWServerConnection::create(other.ours);
    EXPECT_FALSE(served.endpoint.openConnection(second));
}

TEST(HWEndpointTest, ClosingWithAnErrorAnnouncesItAndTheClose)
{
    Served served;
    QList<Error> announced;
    int delegateCloses = 0;
    NotificationObserver observer;
    observer.observe(HWConnectionDelegateErrorNotification, &served.endpoint, [&](const Notification &notification) {
        announced.append(notification.userInfo.value(HWConnectionDelegateErrorUserInfoKey).value<Error>());
    });
    observer.observe(HWConnectionDelegateDidCloseNotification, &served.endpoint, [&](const Notification &) { ++delegateCloses; });
    const Error error = HWError(42, QStringLiteral("Gone away."));
    served.endpoint.closeConnectionWithError(error);
    // Already closing: nothing more is announced.
    served.endpoint.closeConnectionWithError(error);
    ASSERT_EQ(announced.size(), 1);
    EXPECT_EQ(announced[0], error);
    EXPECT_EQ(announced[0].localizedDescription(), QStringLiteral("Gone away."));
    ASSERT_TRUE(testenv::waitUntil([&] { return delegateCloses == 1; }));
    // The peer sees the end of the stream.
    EXPECT_EQ(served.pair.receive(1), QByteArray());
    served.endpoint.closeConnectionWithError(error);
    EXPECT_EQ(announced.size(), 1);
}

// A connection the peer refuses ends in a close that says why.
TEST(HWEndpointTest, ARefusedConnectionClosesWithItsError)
{
    // A loopback port nobody listens on: bound for a free number, then let go.
    const int vacant = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(vacant, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(vacant, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(vacant, reinterpret_cast<sockaddr *>(&address), &length), 0);
    ::close(vacant);
    const quint16 port = ntohs(address.sin_port);
    RecordingEndpoint endpoint;
    QList<QVariant> closeErrors;
    NotificationObserver observer;
    observer.observe(HWConnectionDelegateDidCloseNotification, &endpoint, [&](const Notification &notification) {
        closeErrors.append(notification.userInfo.value(HWConnectionDelegateErrorUserInfoKey));
    });
    EXPECT_FALSE(endpoint.openConnection(HWClientConnection::create(QStringLiteral("127.0.0.1"), port)));
    ASSERT_TRUE(testenv::waitUntil([&] { return !closeErrors.isEmpty(); }, std::chrono::seconds(10)));
    ASSERT_EQ(closeErrors.size(), 1);
    ASSERT_TRUE(closeErrors[0].canConvert<Error>()) << "closed without its error";
    EXPECT_FALSE(closeErrors[0].value<Error>().localizedDescription().isEmpty());
}

TEST(HWEndpointTest, ASecondOpenOfALiveEndpointIsRefused)
{
    Served served;
    SocketPair other;
    const ErrorOr error = served.endpoint.openConnection(HWServerConnection::create(other.ours));
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(HWErrorDomain, HWErrorConnectionAlreadyOpen));
    EXPECT_EQ(served.endpoint.connection(), served.connection);
}

TEST(HWEndpointTest, ParserFailuresAreAnsweredOrClose)
{
    struct Case {
        const char *name;
        QByteArray input;
        QByteArray answerStart;
    };
    const Case cases[] = {
        {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 411 Length Required"},
        {"header past its bound", "GET / HTTP/1.1\r\nX: " + QByteArray(70000, 'x'), "HTTP/1.1 431 "},
        {"body past its bound", "POST / HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 413 "},
        {"malformed", "GET\r\n\r\n", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Served served;
        served.pair.send(c.input);
        const QByteArray answer = served.pair.receive(1 << 20);
        EXPECT_TRUE(answer.startsWith(c.answerStart)) << answer.left(200).toStdString();
        if (c.answerStart.startsWith("HTTP/1.1 411")) {
            EXPECT_TRUE(answer.endsWith(HWHTTPLengthRequiredBody));
        }
        EXPECT_TRUE(testenv::waitUntil([&] { return served.closeNotifications == 1; }));
        EXPECT_TRUE(served.endpoint.messages.isEmpty());
    }
}

TEST(HWEndpointTest, TheDebugChannelNeverShowsCredentials)
{
    FNDebugCenter::sharedCenter().setDebuggerActive(HWDebugChannelName, true);
    QByteArray logged;
    {
        StderrCapture capture;
        Served served;
        // "alice:hunter2"
        served.pair.send("GET /private HTTP/1.1\r\nauthorization: Basic YWxpY2U6aHVudGVyMg==\r\n\r\n");
        EXPECT_TRUE(testenv::waitUntil([&] { return served.endpoint.messages.size() == 1; }));
        logged = capture.text();
    }
    FNDebugCenter::sharedCenter().setDebuggerActive(HWDebugChannelName, false);
    EXPECT_EQ(credentialsShown(logged), 0) << logged.toStdString();
    EXPECT_TRUE(logged.contains("GET /private")) << logged.toStdString();
    EXPECT_TRUE(logged.contains("Parsed Message"));
}

TEST(HWEndpointTest, QueuedItemsGoInOrderEachReportedOnce)
{
    SocketPair pair;
    RecordingEndpoint endpoint;
    auto connection = HWServerConnection::create(pair.ours);
    ASSERT_FALSE(endpoint.openConnection(connection));
    // Queued before the socket reported open: written from the first can-accept-bytes event on.
    QStringList uuids;
    for (const char *text : {"first ", "second ", "third"}) {
        auto item = std::make_shared<HWWriteStreamData>(QByteArray(text));
        uuids.append(item->uuid());
        connection->writeData(item);
    }
    EXPECT_EQ(connection->writeStreamStatus(), HWStreamStatusOpening);
    EXPECT_EQ(pair.receive(16), "first second third");
    ASSERT_TRUE(testenv::waitUntil([&] { return connection->writeStreamStatus() == HWStreamStatusReady; }));
    EXPECT_EQ(endpoint.writtenUUIDs, uuids);
}

} // namespace
