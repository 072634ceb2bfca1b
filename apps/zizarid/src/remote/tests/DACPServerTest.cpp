// The DACP server on the test environment's loopback, with curl as the receiver that calls back
// and avahi-browse as the one that looks for it: the port search, the answer and its headers on a
// kept-open connection, the requests closed without an answer, the client limit, idle clients and
// the publication.

#include "DnssdTestSupport.h"
#include "vadedeza/tests/HTTPTestSupport.h"
#include "TestEnv.h"

#include "foundation/NotificationCenter.h"
#include "remote/CWDACPServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using vadedeza_test::runPeer;

namespace {

const QString kIdentifier = QStringLiteral("0123456789ABCDEF");

/// A TCP socket bound and listening on a port of every IPv4 address, as another program would.
struct TakenPort
{
    explicit TakenPort(quint16 port) : port(port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // As servers do: a port whose last connections linger in TIME_WAIT is free to listen on.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        ok = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
    }
    ~TakenPort() { ::close(fd); }
    quint16 port;
    int fd = -1;
    bool ok = false;
};

/// A client socket connected to the server on loopback.
int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// Whether the peer closed the socket (a read of 0 bytes) within the time, the loop turning.
bool closedByPeer(int fd, std::chrono::milliseconds within)
{
    return testenv::waitUntil([fd] {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    }, within);
}

/// What the server answers on a raw socket to one request, read until the empty line.
QByteArray exchange(int fd, const QByteArray &request)
{
    if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) != request.size())
        return {};
    QByteArray answer;
    testenv::waitUntil([&] {
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            answer.append(buffer, n);
        return answer.contains("\r\n\r\n") || n == 0;
    }, 5s);
    return answer;
}

class DACPServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        testenv::require("ZZ_TESTENV_RUN");
        server = std::make_shared<CWDACPServer>(kIdentifier);
        token = NotificationCenter::defaultCenter().addObserver(
            CWDACPDidReceiveControlRequestNotification, server.get(),
            [this](const Notification &notification) { posted.push_back(notification.userInfo); });
    }
    void TearDown() override
    {
        NotificationCenter::defaultCenter().removeObserver(token);
        server.reset();
    }

    QString url(const QString &path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server->port()).arg(path);
    }

    std::shared_ptr<CWDACPServer> server;
    NotificationCenter::Token token = 0;
    std::vector<QVariantMap> posted;
};

} // namespace

// The first two free ports above 53561 are taken by another program (other servers of the
// environment may hold some of the ports before them): the server listens on the next free one.
TEST_F(DACPServerTest, ListensOnTheFirstFreePortAbove53561)
{
    std::vector<std::unique_ptr<TakenPort>> taken;
    for (quint16 port = 53562; taken.size() < 2 && port < 53700; ++port) {
        auto candidate = std::make_unique<TakenPort>(port);
        if (candidate->ok)
            taken.push_back(std::move(candidate));
    }
    ASSERT_EQ(taken.size(), 2u);
    ASSERT_FALSE(server->startDACPServer());
    EXPECT_GT(server->port(), taken.back()->port);
    for (quint16 port = 53562; port < server->port(); ++port)
        EXPECT_FALSE(TakenPort(port).ok) << "port " << port << " was free";
}

// The road of a receiver's buttons: one connection, two requests (curl reuses the connection),
// each answered 204 with the headers receivers expect and posted as a command.
TEST_F(DACPServerTest, AnswersEveryCommandOnAKeptOpenConnection)
{
    ASSERT_FALSE(server->startDACPServer());
    const auto result = runPeer(QStringLiteral("curl"),
                                        {"-sv", "--http1.1", "-H", "Active-Remote: 1986535575", "-H", "DACP-ID: 14413BE4996FEA4D",
                                         url("/ctrl-int/1/playpause"), url("/ctrl-int/1/setproperty?dmcp.device-volume=-20.5")});
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
    const QByteArray log = result.err;
    EXPECT_EQ(log.count("< HTTP/1.1 204"), 2) << log.toStdString();
    EXPECT_EQ(log.count("< DAAP-Server: iTunes/7.6.2 (Mac OS X)"), 2) << log.toStdString();
    EXPECT_EQ(log.count("< Content-Type: application-x-dmap-tagged"), 2) << log.toStdString();
    EXPECT_EQ(log.count("< Content-Length: 0"), 2) << log.toStdString();
    EXPECT_TRUE(log.contains("Re-using existing connection")) << log.toStdString();
    EXPECT_TRUE(result.out.isEmpty());

    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], (QVariantMap{{CWDACPActiveRemoteIDKey, "1986535575"}, {CWDACPControlRequestKey, "playpause"}}));
    EXPECT_EQ(posted[1], (QVariantMap{{CWDACPActiveRemoteIDKey, "1986535575"},
                                      {CWDACPControlRequestKey, "setproperty"},
                                      {CWDACPControlRequestValueKey, "dmcp.device-volume=-20.5"}}));
}

// What is not a receiver's command: a POST or a request without Active-Remote ends the connection
// without an answer (curl: "Empty reply from server"); a path outside "/ctrl-int/" is answered and
// posts nothing.
TEST_F(DACPServerTest, RefusesOrIgnoresWhatIsNotACommand)
{
    ASSERT_FALSE(server->startDACPServer());
    const struct {
        QStringList arguments;
        int exitCode; // 52: empty reply
    } cases[] = {
        {{"-H", "Active-Remote: 1", "-d", "x", url("/ctrl-int/1/playpause")}, 52},
        {{url("/ctrl-int/1/playpause")}, 52},
        {{"-H", "Active-Remote: 1", url("/other/1/playpause")}, 0},
        {{"-H", "Active-Remote: 1", url("/ctrl-int")}, 0},
        {{"-H", "Active-Remote: 1", url("/")}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const auto result = runPeer(QStringLiteral("curl"), QStringList{"-s", "-o", "/dev/null", "-w", "%{http_code}"} + c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err.toStdString();
        if (c.exitCode == 0)
            EXPECT_EQ(result.out, "204");
    }
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(testenv::waitUntil([&] { return server->clientConnectionCount() == 0; }));
}

// setproperty passes its whole query on, whatever it holds: the unit reads the number.
TEST_F(DACPServerTest, PassesSetPropertyValuesAsTheyCame)
{
    ASSERT_FALSE(server->startDACPServer());
    for (const QString query : {"dmcp.volume=", "dmcp.device-volume=nan", "dmcp.device-volume=1e999", "dmcp.volume=abc"}) {
        const auto result = runPeer(QStringLiteral("curl"), {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Active-Remote: 7",
                                                                      url("/ctrl-int/1/setproperty?" + query)});
        EXPECT_EQ(result.out, "204") << query.toStdString();
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.back().value(CWDACPControlRequestValueKey), query);
    }
}

// 128 clients are served at a time; the 129th is closed at once, and a place that frees up is
// taken again.
TEST_F(DACPServerTest, DropsThe129thClient)
{
    ASSERT_FALSE(server->startDACPServer());
    std::vector<int> clients;
    for (size_t i = 0; i < CWDACPServer::kMaximumClients; ++i) {
        const int fd = connectTo(server->port());
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    ASSERT_TRUE(testenv::waitUntil([&] { return server->clientConnectionCount() == CWDACPServer::kMaximumClients; }, 10s))
        << server->clientConnectionCount();
    const int extra = connectTo(server->port());
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(closedByPeer(extra, 5s)) << "the 129th client was kept";
    ::close(extra);
    EXPECT_FALSE(closedByPeer(clients.front(), 200ms)) << "a served client was dropped";
    EXPECT_TRUE(exchange(clients.back(), "GET /ctrl-int/1/nextitem HTTP/1.1\r\nActive-Remote: 3\r\n\r\n").startsWith("HTTP/1.1 204"));

    ::close(clients.front());
    clients.erase(clients.begin());
    ASSERT_TRUE(testenv::waitUntil([&] { return server->clientConnectionCount() == CWDACPServer::kMaximumClients - 1; }, 5s));
    const int next = connectTo(server->port());
    EXPECT_TRUE(exchange(next, "GET /ctrl-int/1/pause HTTP/1.1\r\nActive-Remote: 3\r\n\r\n").startsWith("HTTP/1.1 204"));
    ::close(next);
    for (const int fd : clients)
        ::close(fd);
    EXPECT_TRUE(testenv::waitUntil([&] { return server->clientConnectionCount() == 0; }, 5s));
}

// A receiver that went away without closing does not keep its place: a silent client is closed
// after the idle time, and every request starts the time again.
TEST_F(DACPServerTest, ClosesIdleClients)
{
    server->setIdleTimeout(0.5);
    ASSERT_FALSE(server->startDACPServer());
    const int silent = connectTo(server->port());
    const int talking = connectTo(server->port());
    ASSERT_TRUE(testenv::waitUntil([&] { return server->clientConnectionCount() == 2; }));
    for (int i = 0; i < 4; ++i) {
        testenv::waitUntil([] { return false; }, 200ms);
        EXPECT_TRUE(exchange(talking, "GET /ctrl-int/1/pause HTTP/1.1\r\nActive-Remote: 3\r\n\r\n").startsWith("HTTP/1.1 204"));
    }
    EXPECT_TRUE(closedByPeer(silent, 5s));
    EXPECT_FALSE(closedByPeer(talking, 100ms));
    EXPECT_TRUE(closedByPeer(talking, 5s));
    ::close(silent);
    ::close(talking);
    EXPECT_TRUE(testenv::waitUntil([&] { return server->clientConnectionCount() == 0; }));
}

// Receivers find the server as "iTunes_Ctrl_<identifier>" with its port and TXT record; stopped,
// the record is withdrawn and the port closes.
TEST_F(DACPServerTest, IsPublishedForReceiversToFind)
{
    ASSERT_FALSE(server->startDACPServer());
    const QString name = "iTunes_Ctrl_" + kIdentifier;
    const auto seen = dnssdtest::waitForBrowsed(QStringLiteral("_dacp._tcp"), name);
    ASSERT_TRUE(seen) << "avahi-browse does not see the DACP server";
    EXPECT_EQ(seen->port, server->port());
    QStringList txt = seen->txt;
    txt.sort();
    EXPECT_EQ(txt, (QStringList{"DbId=0123456789ABCDEF", "OSsi=0x1F6", "Ver=65537", "txtvers=1"}));
    ASSERT_TRUE(testenv::waitUntil([&] { return server->servicePublisher()->publicationStatus() == CWDACPServicePublisher::Published; }));
    EXPECT_EQ(server->servicePublisher()->publishedName(), name);
    EXPECT_TRUE(server->isPublished());

    const quint16 port = server->port();
    server->stopDACPServer();
    EXPECT_TRUE(server->didStop());
    EXPECT_LT(connectTo(port), 0);
    EXPECT_TRUE(testenv::waitUntil([&] {
        for (const auto &service : dnssdtest::browse(QStringLiteral("_dacp._tcp")))
            if (service.name == name)
                return false;
        return true;
    }, 10s));
}

// Another program publishes our name first: ours goes out under the next free name, with the same
// port and TXT record, and counts as published.
TEST_F(DACPServerTest, ACollidingNameIsRenamed)
{
    // An identifier of this test's own: what avahi-browse remembers of other tests stays apart.
    server = std::make_shared<CWDACPServer>(QStringLiteral("FEDCBA9876543210"));
    const QString name = QStringLiteral("iTunes_Ctrl_FEDCBA9876543210");
    dnssdtest::Publisher other(name, QStringLiteral("_dacp._tcp"), 9, {"DbId=FFFFFFFFFFFFFFFF"});
    ASSERT_TRUE(other.waitUntilEstablished()) << other.errors().toStdString();
    ASSERT_FALSE(server->startDACPServer());
    ASSERT_TRUE(testenv::waitUntil([&] { return server->servicePublisher()->publicationStatus() == CWDACPServicePublisher::Published; }, 10s));
    EXPECT_EQ(server->servicePublisher()->publishedName(), name + " (2)");
    EXPECT_TRUE(server->isPublished());
    const auto seen = dnssdtest::waitForBrowsed(QStringLiteral("_dacp._tcp"), name + " (2)");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->port, server->port());
    EXPECT_TRUE(seen->txt.contains("DbId=FEDCBA9876543210"));
}
