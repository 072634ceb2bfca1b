// The server and the client connection against independent HTTP peers on loopback: curl,
// Python's http.client and http.server, Node's http, bare Python sockets, and a reverse-HTTP peer.
#include "HTTPTestSupport.h"

#include "vadedeza/HWReverseHTTP.h"

#include "TestEnv.h"
#include "dnssd/NetService.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

using namespace vadedeza_test;

namespace {

QString url(quint16 port, const char *path)
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path));
}

TEST(HWServerPeerTest, CurlKeepsItsConnectionAlive)
{
    RecordingServer server;
    const quint16 port = server.start();
    const testenv::ProcessResult curl = runPeer(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--http1.1"),
                                                             url(port, "/one"), url(port, "/two"), url(port, "/three")});
    ASSERT_EQ(curl.exitCode, 0) << curl.err.toStdString();
    EXPECT_EQ(curl.out, "GET /one 0 d41d8cd98f00b204e9800998ecf8427eGET /two 0 d41d8cd98f00b204e9800998ecf8427e"
                        "GET /three 0 d41d8cd98f00b204e9800998ecf8427e");
    // One connection carried the three.
    ASSERT_EQ(server.endpoints.size(), 1u);
    EXPECT_EQ(server.endpoints[0]->messages.size(), 3);
}

TEST(HWServerPeerTest, CurlSendsALargeBody)
{
    RecordingServer server;
    const quint16 port = server.start();
    QByteArray body(4 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char((i * 7919) >> 3);
    const QString file = testenv::tempDir() + QStringLiteral("/body");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(body);
    out.close();
    const testenv::ProcessResult curl = runPeer(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--http1.1"),
                                                             QStringLiteral("--data-binary"), QLatin1Char('@') + file,
                                                             url(port, "/upload")});
    ASSERT_EQ(curl.exitCode, 0) << curl.err.toStdString();
    EXPECT_EQ(curl.out, "POST /upload 4194304 " + QCryptographicHash::hash(body, QCryptographicHash::Md5).toHex());
}

TEST(HWServerPeerTest, CurlsChunkedUploadIsAnsweredLengthRequired)
{
    RecordingServer server;
    const quint16 port = server.start();
    const testenv::ProcessResult curl = runPeer(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--http1.1"),
                                                             QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked"),
                                                             QStringLiteral("--data-binary"), QStringLiteral("hello"),
                                                             QStringLiteral("-w"), QStringLiteral("|%{http_code}"),
                                                             url(port, "/chunked")});
    ASSERT_EQ(curl.exitCode, 0) << curl.err.toStdString();
    EXPECT_EQ(curl.out, HWHTTPLengthRequiredBody + "|411");
    EXPECT_TRUE(server.allMessages().isEmpty());
}

TEST(HWServerPeerTest, PythonHTTPClientOnOneConnection)
{
    RecordingServer server;
    const quint16 port = server.start();
    const testenv::ProcessResult python = runPeer(QStringLiteral("python3"), {scriptPath(QStringLiteral("http_client.py")), QString::number(port)});
    ASSERT_EQ(python.exitCode, 0) << python.err.toStdString();
    const QByteArray md5 = QCryptographicHash::hash(QByteArray(100000, 'x'), QCryptographicHash::Md5).toHex();
    EXPECT_EQ(python.out, "200 GET /a 0 d41d8cd98f00b204e9800998ecf8427e same-socket\n"
                          "200 POST /b 100000 " + md5 + " same-socket\n"
                          "200 GET /c 0 d41d8cd98f00b204e9800998ecf8427e same-socket\n");
    EXPECT_EQ(server.endpoints.size(), 1u);
}

TEST(HWServerPeerTest, BareSocketsSplitPipelineAndHalfClose)
{
    struct Case {
        const char *mode;
        int answers;
        QList<QByteArray> paths;
        bool closedAfter;
    };
    const Case cases[] = {
        {"split", 1, {"/split"}, false},
        {"pipelined", 3, {"/p1", "/p2", "/p3"}, false},
        {"halfclose", 1, {"/half"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        RecordingServer server;
        const quint16 port = server.start();
        const testenv::ProcessResult python = runPeer(QStringLiteral("python3"),
                                          {scriptPath(QStringLiteral("raw_client.py")), QLatin1String(c.mode), QString::number(port)});
        ASSERT_EQ(python.exitCode, 0) << python.err.toStdString();
        EXPECT_EQ(python.out.count("HTTP/1.1 200 OK\r\n"), c.answers) << python.out.toStdString();
        QList<QByteArray> paths;
        for (const auto &message : server.allMessages())
            paths.append(message->requestURL().path().toUtf8());
        EXPECT_EQ(paths, c.paths);
        qsizetype at = 0;
        for (const QByteArray &path : c.paths) {
            const qsizetype found = python.out.indexOf(' ' + path + ' ', at);
            EXPECT_GE(found, at) << "answers out of order";
            at = found;
        }
        if (c.closedAfter) {
            // The whole answer, then the end of the stream: the reply was not cut by the half-close.
            EXPECT_TRUE(python.out.endsWith("900150983cd24fb0d6963f7d28e17f72<EOF>")) << python.out.toStdString();
            ASSERT_TRUE(testenv::waitUntil([&] { return server.endpoints[0]->closes == 1; }));
            EXPECT_EQ(server.endpoints[0]->endsHeard, 1);
        }
    }
}

// A client endpoint on a connection to a peer that runs beside the test.
struct Client {
    explicit Client(std::shared_ptr<KS_HWConnection> connection) : connection(connection)
    {
        EXPECT_FALSE(endpoint.openConnection(std::move(connection)));
    }
    void get(const char *path)
    {
        ASSERT_FALSE(endpoint.sendHTTPMessage(
            HWHTTPMessage::initRequestWithMethod(HWHTTPMessageGETRequest, QUrl(QString::fromLatin1(path)))));
    }
    std::shared_ptr<KS_HWConnection> connection;
    RecordingEndpoint endpoint;
};

TEST(HWClientPeerTest, PythonHTTPServerAnswersOneRequestAtATime)
{
    RunningPeer peer(QStringLiteral("python3"), {scriptPath(QStringLiteral("http_server.py"))});
    ASSERT_NE(peer.port(), 0);
    Client client(HWClientConnection::create(QStringLiteral("localhost"), peer.port()));
    client.get("/1");
    client.get("/2");
    client.get("/3");
    client.get("/close");
    ASSERT_TRUE(testenv::waitUntil([&] { return client.endpoint.closes == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(client.endpoint.messages.size(), 4);
    EXPECT_EQ(client.endpoint.messages[0]->body(), "answer /1");
    EXPECT_EQ(client.endpoint.messages[2]->body(), "answer /3");
    // Each answer arrived before the next request went out.
    EXPECT_EQ(client.endpoint.writesAtMessage, (QList<int>{1, 2, 3, 4}));
    // The answer without a length ran to the close and still reached its reader.
    EXPECT_EQ(client.endpoint.messages[3]->body(), "until-close");
    EXPECT_EQ(client.endpoint.endsHeard, 1);
}

TEST(HWClientPeerTest, NodesChunkedAnswerIsRefusedAndCloses)
{
    RunningPeer peer(QStringLiteral("node"), {scriptPath(QStringLiteral("node_server.js"))});
    ASSERT_NE(peer.port(), 0);
    Client client(HWClientConnection::create(QStringLiteral("127.0.0.1"), peer.port()));
    client.get("/length");
    ASSERT_TRUE(testenv::waitUntil([&] { return client.endpoint.messages.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(client.endpoint.messages[0]->body(), "hello");
    client.get("/chunked");
    ASSERT_TRUE(testenv::waitUntil([&] { return client.endpoint.closes == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(client.endpoint.messages.size(), 1);
}

TEST(HWClientPeerTest, ARefusedConnectionIsAnError)
{
    // A port nobody listens on: the server is stopped before the client connects.
    quint16 port = 0;
    {
        RecordingServer server;
        port = server.start();
    }
    Client client(HWClientConnection::create(QStringLiteral("127.0.0.1"), port));
    ASSERT_TRUE(testenv::waitUntil([&] { return client.endpoint.closes == 1; }, std::chrono::seconds(30)));
    EXPECT_TRUE(client.endpoint.messages.isEmpty());
}

TEST(HWClientPeerTest, HostFieldNamesTheServersPort)
{
    RecordingServer server;
    ASSERT_FALSE(server.server.startServerOnPort(80, &server));
    Client client(HWClientConnection::create(QStringLiteral("127.0.0.1"), 80));
    client.get("/host");
    ASSERT_TRUE(testenv::waitUntil([&] { return client.endpoint.messages.size() == 1; }, std::chrono::seconds(30)));
    ASSERT_EQ(server.allMessages().size(), 1);
    EXPECT_EQ(server.allMessages()[0]->host(), QStringLiteral("127.0.0.1:80"));
    // The server's side knows its peer by address and port.
    EXPECT_EQ(server.endpoints[0]->connection()->remoteHostName(), QStringLiteral("127.0.0.1"));
    EXPECT_NE(server.endpoints[0]->connection()->remotePort(), 0);
    EXPECT_EQ(client.connection->localAddress(), QStringLiteral("127.0.0.1"));
}

// Takes the connection over once it is upgraded: answers the peer's requests.
class ReverseEndpoint : public HWReverseHTTP
{
public:
    bool didReceiveMessage(const std::shared_ptr<HWHTTPMessage> &message) override
    {
        if (!HWReverseHTTP::didReceiveMessage(message))
            return false;
        if (status() == HWHTTPReverseHTTPStatusUpgraded && message->isRequest()) {
            served.append(message);
            sendHTTPMessage(HWHTTPMessage::OKResponseWithBody(QByteArray("served ") + message->requestURL().path().toUtf8()));
        }
        return true;
    }
    QList<std::shared_ptr<HWHTTPMessage>> served;
    int closes = 0;
    void connectionDidClose(KS_HWConnection *connection) override
    {
        ++closes;
        HWReverseHTTP::connectionDidClose(connection);
    }
};

TEST(HWReverseHTTPPeerTest, UpgradesOrRefuses)
{
    struct Case {
        const char *upgrade;
        const char *connection;
        bool upgrades;
    };
    const Case cases[] = {
        {"PTTH/1.0", "Upgrade", true},
        {"PTTH/1.0", "upgrade", true},
        {"ptth/1.0", "Upgrade", false},
        {"websocket", "Upgrade", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.upgrade) + " " + c.connection);
        RunningPeer peer(QStringLiteral("python3"), {scriptPath(QStringLiteral("reverse_peer.py")),
                                                     QLatin1String(c.upgrade), QLatin1String(c.connection)});
        ASSERT_NE(peer.port(), 0);
        ReverseEndpoint endpoint;
        int upgraded = 0;
        NotificationObserver observer;
        observer.observe(HWReverseHTTPDidUpgradeConnectionNotification, &endpoint, [&](const Notification &) { ++upgraded; });
        ASSERT_FALSE(endpoint.openConnection(HWClientConnection::create(QStringLiteral("127.0.0.1"), peer.port())));
        ASSERT_TRUE(testenv::waitUntil([&] { return peer.output().contains("<ANSWER>"); }, std::chrono::seconds(30)));
        const QByteArray output = peer.output();
        EXPECT_TRUE(output.contains("<REQUEST>POST /reverse HTTP/1.1\r\n"));
        EXPECT_TRUE(output.contains("\r\nUpgrade: PTTH/1.0\r\n"));
        EXPECT_TRUE(output.contains("\r\nConnection: Upgrade\r\n"));
        EXPECT_TRUE(output.contains("\r\nContent-Length: 0\r\n"));
        EXPECT_EQ(upgraded, c.upgrades ? 1 : 0);
        if (c.upgrades) {
            // The first request came in the 101's own write and was not lost.
            EXPECT_EQ(endpoint.status(), HWHTTPReverseHTTPStatusUpgraded);
            ASSERT_EQ(endpoint.served.size(), 1);
            EXPECT_EQ(endpoint.served[0]->requestURL().path(), QStringLiteral("/first"));
            EXPECT_TRUE(output.contains("<ANSWER>HTTP/1.1 200 OK\r\n")) << output.toStdString();
        } else {
            EXPECT_EQ(endpoint.status(), HWHTTPReverseHTTPStatusFailed);
            EXPECT_TRUE(output.endsWith("<ANSWER><CLOSED>")) << output.toStdString();
            EXPECT_TRUE(endpoint.served.isEmpty());
            EXPECT_TRUE(testenv::waitUntil([&] { return endpoint.closes == 1; }));
        }
    }
}

// Records the resolve of one service.
struct ResolveWatcher : NetServiceDelegate {
    void netServiceDidResolveAddress(NetService *) override { resolved = true; }
    void netServiceDidNotResolve(NetService *, const Error &error) override { failure = error; }
    bool resolved = false;
    std::optional<Error> failure;
};

TEST(HWClientPeerTest, ConnectsToAResolvedService)
{
    RecordingServer server;
    const quint16 port = server.start();
    const QString name = QStringLiteral("Vadedeza test %1").arg(port);
    NetService published(QStringLiteral("local."), QStringLiteral("_zzvadedeza._tcp."), name, port);
    published.publish();
    auto service = std::make_shared<NetService>(QStringLiteral("local."), QStringLiteral("_zzvadedeza._tcp."), name);
    ResolveWatcher watcher;
    service->setDelegate(&watcher);
    service->resolveWithTimeout(20);
    ASSERT_TRUE(testenv::waitUntil([&] { return watcher.resolved || watcher.failure; }, std::chrono::seconds(30)));
    ASSERT_TRUE(watcher.resolved) << watcher.failure->debugDescription().toStdString();
    const auto connection = HWNetServiceConnection::create(service);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->remotePort(), port);
    Client client(connection);
    client.get("/service");
    ASSERT_TRUE(testenv::waitUntil([&] { return client.endpoint.messages.size() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(client.endpoint.messages[0]->body(), "GET /service 0 d41d8cd98f00b204e9800998ecf8427e");
    service->stop();
    service->setDelegate(nullptr);
    published.stop();
}

} // namespace
