// The Dodovevazu remote-control server on the environment's loopback and DNS-SD daemon, driven by
// a client written in Python from the protocol's description (peers/dodovevazu_remote_client.py),
// and the server's own limits: places shared out by host, time-outs, many clients at once, the
// bound on what unfinished messages hold, closing once, speaker monitors.

#include "DodovevazuServerTestSupport.h"
#include "TestEnv.h"

#include "remote/CWDodovevazuRemoteServer.h"
#include "remote/CWDodovevazuSpeakerMonitor.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dodovevazu_server_test;

namespace {

class DodovevazuServer : public ::testing::Test
{
protected:
    void SetUp() override { start(); }

    void start()
    {
        server = CWDodovevazuRemoteServer::serverWithRemoteControlUnit(nullptr, world.environment);
        ASSERT_TRUE(server);
        server->setAllowReverseConnect(true);
        server->setAllowRemoteControl(true);
    }

    void control(const QStringList &command)
    {
        const QString verb = command.value(0);
        if (verb == "reset") {
            world.reset();
            server->setAllowReverseConnect(true);
            server->setAllowRemoteControl(true);
        } else if (verb == "rename") {
            world.speaker(command.value(1))->rename(command.value(2));
        } else if (verb == "add") {
            world.cabinet.add(std::make_shared<TestSpeaker>(command.value(1), command.value(1).toLower() + "-lid", 3,
                                                            "AA:BB:CC:00:00:05", QList<QByteArray>{socketAddress("127.0.0.5")}));
        } else if (verb == "remove") {
            world.cabinet.remove(world.speaker(command.value(1)));
        } else if (verb == "metadata") {
            world.metadata.title = "Song B";
            world.metadata.changed();
        } else if (verb == "remote") {
            server->setAllowRemoteControl(command.value(1) == "1");
        } else if (verb == "reverse") {
            server->setAllowReverseConnect(command.value(1) == "1");
        } else if (verb == "sleep") {
            server->willSleep();
        } else if (verb == "wake") {
            server->didWake();
        } else {
            ADD_FAILURE() << "unknown fixture command " << command.join(' ').toStdString();
        }
    }

    /// Runs the client's scenario, doing what it asks of the fixture; answers its output.
    QString runClient(const QString &scenario)
    {
        return runRemoteClient({"--port", QString::number(server->port()), "--dacp-id", kDACPIdentifier, "--scenario", scenario},
                               [this](const QStringList &command) {
                                   control(command);
                                   return QString();
                               });
    }

    int connectRaw(const char *address = "127.0.0.1")
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(server->port());
        ::inet_pton(AF_INET, address, &in.sin_addr);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
        return fd;
    }

    World world;
    std::unique_ptr<CWDodovevazuRemoteServer> server;
};

/// Whether the peer of `fd` has closed (a read sees the end) within the time.
bool closedByServer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    bool closed = false;
    testenv::waitUntil([&] {
        char byte;
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got == 0)
            closed = true;
        else if (got > 0) {
            // Drain the introduction.
        }
        return closed;
    }, timeout);
    return closed;
}

} // namespace

TEST_F(DodovevazuServer, ThePythonClientDrivesEveryRequestAndNotificationOverEachVersion)
{
    const QString output = runClient("table");
    EXPECT_GE(output.count("PASS"), 250) << output.toStdString();
    EXPECT_TRUE(output.contains("PASS 2.0 refused at the handshake"));
}

TEST_F(DodovevazuServer, OnlyTheSpeakersOwnHostConnectsItWithoutRemoteControlAndBothFamiliesShareThePort)
{
    EXPECT_TRUE(server->listensOnIPv6());
    runClient("ownhost");
}

TEST_F(DodovevazuServer, SleepClosesTheClientsAndWakeServesOnTheSamePort)
{
    const quint16 port = server->port();
    runClient("sleep");
    EXPECT_EQ(server->port(), port);
}

TEST_F(DodovevazuServer, ThePublishedTXTRecordFollowsReverseConnect)
{
    runClient("txt");
}

namespace {

using namespace std::chrono_literals;

const QByteArray kIntroduction = QByteArrayLiteral("com.rizudoza.protocol.dodovevazuremote\nmajorversion=1,minorversion=5\n");

QByteArray frameOf(const QByteArray &json)
{
    return QByteArray::number(json.size()) + ';' + json;
}

QByteArray askFrame(const QString &requestID, const QByteArray &name = "getDACPPort", const QByteArray &data = "{}")
{
    return frameOf("{\"request\":\"" + name + "\",\"requestID\":\"" + requestID.toLatin1() + "\",\"data\":" + data + "}");
}

/// A client of the test's own from one loopback address (another host, as the server sees it), on
/// a non-blocking socket: the server runs on the test's loop, and every wait here lets it run.
class Peer
{
public:
    /// With `receiveBuffer` the socket's receive buffer is that small (set before it connects, so
    /// that the window the server sees is small too).
    Peer(quint16 port, const char *source, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0) << source;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
        EXPECT_TRUE(connected == 0 || errno == EINPROGRESS) << strerror(errno);
    }
    ~Peer() { ::close(m_fd); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    /// Writes all of `bytes`; false when the server closed first.
    bool write(const QByteArray &bytes)
    {
        qsizetype sent = 0;
        bool failed = false;
        testenv::waitUntil([&] {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n > 0)
                sent += n;
            else if (n < 0 && errno != EAGAIN && errno != ENOTCONN)
                failed = true;
            return failed || sent == bytes.size();
        }, 20s);
        return !failed && sent == bytes.size();
    }
    /// The introduction and "OK" in one write, as a client may send them.
    bool introduce() { return write(kIntroduction + "OK\n"); }
    /// Introduces itself and subscribes to a notification, as a receiving application does.
    bool link(const QString &requestID = QStringLiteral("link"))
    {
        return introduce() && write(askFrame(requestID, "subscribe", R"({"notifications":["speakerNameChanged"]})"))
               && answered(requestID);
    }
    /// The port this end is bound to: what tells its connection in the server from the others.
    quint16 localPort() const
    {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length);
        return ntohs(local.sin_port);
    }
    bool ask(const QString &requestID) { return write(askFrame(requestID)); }
    /// Whether the reply to `requestID` came within the time.
    bool answered(const QString &requestID, std::chrono::milliseconds timeout = 5s)
    {
        const QByteArray wanted = "\"replyID\":\"" + requestID.toLatin1() + '"';
        return testenv::waitUntil([&] {
            read();
            return m_received.contains(wanted);
        }, timeout);
    }
    /// Whether the server has closed this (within the time).
    bool closed(std::chrono::milliseconds timeout = 0ms)
    {
        return testenv::waitUntil([&] {
            read();
            return m_ended;
        }, timeout);
    }

private:
    void read()
    {
        char chunk[65536];
        ssize_t n;
        while ((n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            m_received.append(chunk, n);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN))
            m_ended = true;
    }

    int m_fd = -1;
    QByteArray m_received;
    bool m_ended = false;
};

/// The server's connection of a peer of the test's.
std::shared_ptr<CWDodovevazuRemoteServerConnection> serverSide(const CWDodovevazuRemoteServer &server, const Peer &peer)
{
    for (const auto &connection : server.connections()) {
        sockaddr_in in{};
        if (connection->address().size() >= qsizetype(sizeof in)) {
            std::memcpy(&in, connection->address().constData(), sizeof in);
            if (in.sin_family == AF_INET && ntohs(in.sin_port) == peer.localPort())
                return connection;
        }
    }
    return nullptr;
}

/// Requests whose replies a client that never reads leaves to the server, many in one write.
QByteArray unreadRequests(int count)
{
    QByteArray frames;
    for (int i = 0; i < count; ++i)
        frames += askFrame(QString::number(i), "getRemoteCommandCapabilities");
    return frames;
}

} // namespace

TEST_F(DodovevazuServer, PlacesAreSharedOutByHostAndANewcomerIsAlwaysLetIn)
{
    struct Case {
        const char *what;
        /// The hosts of the clients already in, in the order they came.
        std::vector<const char *> hosts;
        /// The clients that then make a request, in this order.
        std::vector<int> asking;
        const char *newcomer;
        /// The client that makes room, or -1.
        int closed;
    };
    const Case cases[] = {
        {"a server with room", {"127.0.0.2"}, {}, "127.0.0.3", -1},
        {"a host at its share gives up its client longest without a request", {"127.0.0.2", "127.0.0.2", "127.0.0.3"}, {0},
         "127.0.0.2", 1},
        {"a full server: the host with most places gives one up", {"127.0.0.3", "127.0.0.4", "127.0.0.2", "127.0.0.2"}, {},
         "127.0.0.5", 2},
        {"a full server: of hosts with as many, the client longest without a request",
         {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.2"}, {0}, "127.0.0.4", 1},
        {"a full server: a host's own newcomer takes its own host's place", {"127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.4"},
         {1}, "127.0.0.3", 2},
    };
    world.environment.maximumConnections = 4;
    world.environment.maximumConnectionsPerHost = 2;
    // Newcomers keep no place of their own here: the places are shared out by request alone.
    world.environment.newcomerGrace = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        start();
        std::vector<std::unique_ptr<Peer>> peers;
        for (const char *host : c.hosts) {
            peers.push_back(std::make_unique<Peer>(server->port(), host));
            ASSERT_TRUE(testenv::waitUntil([&] { return server->connections().size() == peers.size(); }));
        }
        for (int asking : c.asking) {
            ASSERT_TRUE(peers[asking]->introduce());
            ASSERT_TRUE(peers[asking]->ask("a"));
            ASSERT_TRUE(peers[asking]->answered("a"));
        }
        Peer newcomer(server->port(), c.newcomer);
        ASSERT_TRUE(newcomer.introduce());
        ASSERT_TRUE(newcomer.ask("n"));
        EXPECT_TRUE(newcomer.answered("n")) << "the newcomer was not served";
        for (size_t i = 0; i < peers.size(); ++i)
            EXPECT_EQ(peers[i]->closed(int(i) == c.closed ? 2s : 0ms), int(i) == c.closed) << "client " << i;
        EXPECT_EQ(server->connections().size(), peers.size() + (c.closed < 0 ? 1 : 0));
    }
}

TEST_F(DodovevazuServer, LinkedClientsMakeRoomLastAndTheFirstLinkStaysLongest)
{
    enum Does { Links, LinksThenSendsEmpty, LinksThenAsks, AsksWithoutLinking, LinksWithoutReading, ConnectsOnly };
    struct Case {
        const char *what;
        /// The clients already in, each from a host of its own, in the order they came.
        std::vector<Does> clients;
        /// The client that makes room for a newcomer.
        int closed;
    };
    const Case cases[] = {
        {"a client that sends what the server drops goes before linked clients that came earlier",
         {Links, LinksThenSendsEmpty, Links}, 1},
        {"of linked clients the latest arrival goes, whatever the others ask", {Links, LinksThenAsks, Links}, 2},
        {"a client with nothing to wait for goes before linked clients", {Links, AsksWithoutLinking, Links}, 1},
        {"a subscribed client that leaves what it is sent unread is not linked", {LinksWithoutReading, Links, Links}, 0},
        {"a newcomer not yet answered keeps its place in its first seconds", {Links, Links, ConnectsOnly}, 1},
    };
    world.environment.maximumConnections = 3;
    world.environment.unreadTimeout = 0.3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        server.reset();
        start();
        std::vector<std::unique_ptr<Peer>> peers;
        for (size_t i = 0; i < c.clients.size(); ++i) {
            const Does does = c.clients[i];
            const QByteArray host = "127.0.0." + QByteArray::number(int(i) + 2);
            peers.push_back(std::make_unique<Peer>(server->port(), host.constData(), does == LinksWithoutReading ? 4096 : 0));
            Peer &peer = *peers.back();
            if (does == ConnectsOnly) {
                ASSERT_TRUE(testenv::waitUntil([&] { return serverSide(*server, peer) != nullptr; }));
                continue;
            }
            if (does == AsksWithoutLinking) {
                ASSERT_TRUE(peer.introduce() && peer.ask("a") && peer.answered("a"));
                continue;
            }
            ASSERT_TRUE(peer.link());
            if (does == LinksThenSendsEmpty) {
                ASSERT_TRUE(peer.write("2;{}"));
            } else if (does == LinksThenAsks) {
                ASSERT_TRUE(peer.ask("a") && peer.answered("a"));
            } else if (does == LinksWithoutReading) {
                ASSERT_TRUE(peer.write(unreadRequests(200)));
            }
        }
        // What the server heard reaches it.
        testenv::waitUntil([] { return false; }, 400ms);
        for (size_t i = 0; i < peers.size(); ++i) {
            if (c.clients[i] != LinksWithoutReading)
                continue;
            // Replies pile up in the server once the socket's buffers are full (the kernel grows
            // the server's send buffer for a while first), and then wait there unread.
            ASSERT_TRUE(testenv::waitUntil([&] {
                peers[i]->write(unreadRequests(200));
                const auto connection = serverSide(*server, *peers[i]);
                return connection && !connection->isLinked();
            }, 20s));
        }
        Peer newcomer(server->port(), "127.0.0.9");
        ASSERT_TRUE(newcomer.introduce());
        ASSERT_TRUE(newcomer.ask("n"));
        EXPECT_TRUE(newcomer.answered("n")) << "the newcomer was not served";
        for (size_t i = 0; i < peers.size(); ++i) {
            if (c.clients[i] == LinksWithoutReading)
                EXPECT_EQ(serverSide(*server, *peers[i]) == nullptr, int(i) == c.closed) << "client " << i;
            else
                EXPECT_EQ(peers[i]->closed(int(i) == c.closed ? 2s : 0ms), int(i) == c.closed) << "client " << i;
        }
    }
}

TEST_F(DodovevazuServer, AHostThatJustMadeRoomWaitsItsTurnWhileTheServerIsFull)
{
    world.environment.maximumConnections = 2;
    server.reset();
    start();
    Peer first(server->port(), "127.0.0.2");
    ASSERT_TRUE(first.link());
    Peer second(server->port(), "127.0.0.3");
    ASSERT_TRUE(second.link() && second.write("2;{}"));
    Peer newcomer(server->port(), "127.0.0.4");
    ASSERT_TRUE(newcomer.introduce() && newcomer.ask("n"));
    EXPECT_TRUE(newcomer.answered("n"));
    ASSERT_TRUE(second.closed(2s)) << "no room was made";
    // Straight back, it would take the newcomer's place, whose host would take another's...
    Peer back(server->port(), "127.0.0.3");
    EXPECT_TRUE(back.closed(2s)) << "the host that just made room took another's place";
    EXPECT_FALSE(first.closed());
    EXPECT_FALSE(newcomer.closed());
}

TEST_F(DodovevazuServer, RepliesLeftUnreadAreBoundedForEachClientAndForAll)
{
    world.environment.maximumQueuedBytesPerClient = 1024 * 1024;
    world.environment.maximumQueuedBytes = 1536 * 1024;
    server.reset();
    start();
    const QByteArray requests = unreadRequests(100);
    qsizetype most = 0;
    qsizetype mostOfAll = 0;
    // Sends requests without reading a reply, while `more` holds and the server has not closed it
    // (and, failing that, until four times the bound piled up).
    const auto flood = [&](Peer &peer, const std::function<bool()> &more) {
        ASSERT_TRUE(testenv::waitUntil([&] { return serverSide(*server, peer) != nullptr; }));
        while (more() && mostOfAll < 4 * world.environment.maximumQueuedBytes && peer.write(requests)) {
            // The server takes what arrived before each look: otherwise it may read the kernel's
            // whole backlog in one go and pass its bound between two looks.
            QCoreApplication::processEvents();
            if (const auto connection = serverSide(*server, peer))
                most = std::max(most, connection->queuedByteCount());
            mostOfAll = std::max(mostOfAll, server->queuedByteCount());
        }
    };
    Peer reader(server->port(), "127.0.0.2");
    ASSERT_TRUE(reader.link());

    // One client that never reads is closed once its replies pass its bound.
    Peer first(server->port(), "127.0.0.3", 4096);
    ASSERT_TRUE(first.introduce());
    flood(first, [&] { return serverSide(*server, first) != nullptr; });
    ASSERT_TRUE(serverSide(*server, first) == nullptr) << "a client that never reads was not closed";
    EXPECT_GT(most, 512 * 1024) << "its replies did not pile up in the server";
    // A reply past the bound closes the client: what one reply adds may stand above it.
    EXPECT_LE(most, world.environment.maximumQueuedBytesPerClient + 4096);
    EXPECT_TRUE(first.closed(5s));

    // Two stay below their own bounds, together above the whole: the one whose replies waited
    // longest goes, the other stays, and so does the client that reads.
    most = 0;
    Peer older(server->port(), "127.0.0.4", 4096);
    Peer younger(server->port(), "127.0.0.5", 4096);
    ASSERT_TRUE(older.introduce() && younger.introduce());
    flood(older, [&] {
        const auto connection = serverSide(*server, older);
        return connection && connection->queuedByteCount() < 640 * 1024;
    });
    ASSERT_TRUE(serverSide(*server, older) != nullptr);
    flood(younger, [&] { return serverSide(*server, older) != nullptr && serverSide(*server, younger) != nullptr; });
    EXPECT_TRUE(serverSide(*server, older) == nullptr) << "the replies that waited longest stayed";
    EXPECT_TRUE(serverSide(*server, younger) != nullptr) << "more was closed than the bound needs";
    EXPECT_LE(most, world.environment.maximumQueuedBytesPerClient);
    EXPECT_LE(mostOfAll, world.environment.maximumQueuedBytes + 4096);
    EXPECT_TRUE(reader.ask("still") && reader.answered("still"));
    EXPECT_FALSE(reader.closed());
}

TEST(DodovevazuServerHosts, OneHostIsAnIPv4AddressOrAnIPv6Network)
{
    struct Case {
        const char *a;
        const char *b;
        bool sameHost;
    };
    const Case cases[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        const QByteArray a = CWDodovevazuRemoteServerConnection::hostKeyOfAddress(socketAddress(c.a));
        const QByteArray b = CWDodovevazuRemoteServerConnection::hostKeyOfAddress(socketAddress(c.b));
        EXPECT_EQ(a == b, c.sameHost);
    }
}

TEST_F(DodovevazuServer, OnlyMessagesKeepAClientAndTheTimeOutsCloseTheRest)
{
    // The time-outs (30 s for the handshake, 600 s idle) shortened; each client from a host of its own.
    world.environment.handshakeTimeout = 1;
    world.environment.idleTimeout = 1;
    server.reset();
    start();
    enum Does { Nothing, TricklesIntroduction, Introduces, TricklesFrame, AsksNow, AsksOften, SendsEmptyOften, Subscribes };
    struct Case {
        const char *what;
        Does does;
        bool closed;
    };
    const Case cases[] = {
        {"silent before the handshake", Nothing, true},
        {"trickling its introduction a byte at a time", TricklesIntroduction, true},
        {"introduced and silent", Introduces, true},
        {"asked once and silent since", AsksNow, true},
        {"trickling an unfinished frame a byte at a time", TricklesFrame, true},
        {"asking every 0.1 s", AsksOften, false},
        {"sending {}, which the server drops, every 0.1 s", SendsEmptyOften, true},
        {"subscribed and silent (a receiving application listens so)", Subscribes, false},
    };
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < std::size(cases); ++i) {
        peers.push_back(std::make_unique<Peer>(server->port(), qPrintable(QStringLiteral("127.0.0.%1").arg(i + 2))));
        Peer &peer = *peers.back();
        switch (cases[i].does) {
        case Introduces:
        case AsksOften:
        case SendsEmptyOften:
            ASSERT_TRUE(peer.introduce());
            break;
        case AsksNow:
            ASSERT_TRUE(peer.introduce() && peer.ask("once") && peer.answered("once"));
            break;
        case TricklesFrame:
            ASSERT_TRUE(peer.introduce() && peer.write("100;{"));
            break;
        case Subscribes:
            ASSERT_TRUE(peer.introduce() && peer.write(askFrame("s", "subscribe", R"({"notifications":["speakerNameChanged"]})")));
            ASSERT_TRUE(peer.answered("s"));
            break;
        default:
            break;
        }
    }
    // Three time-outs long: a byte every 0.1 s from the tricklers, a request as often.
    for (int tick = 0; tick < 30; ++tick) {
        testenv::waitUntil([] { return false; }, 100ms);
        for (size_t i = 0; i < std::size(cases); ++i) {
            Peer &peer = *peers[i];
            if (peer.closed())
                continue;
            if (cases[i].does == TricklesIntroduction)
                peer.write(kIntroduction.mid(tick, 1));
            else if (cases[i].does == TricklesFrame)
                peer.write(" ");
            else if (cases[i].does == AsksOften)
                peer.ask(QString::number(tick));
            else if (cases[i].does == SendsEmptyOften)
                peer.write("2;{}");
        }
    }
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(peers[i]->closed(cases[i].closed ? 1s : 0ms), cases[i].closed) << cases[i].what;
}

TEST_F(DodovevazuServer, ManyClientsAtOnceAreAllServed)
{
    // Each of three hosts takes its whole share; every client writes its introduction and a
    // request in one go, before the server has accepted any of them.
    std::vector<std::unique_ptr<Peer>> peers;
    for (const char *host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        for (int i = 0; i < world.environment.maximumConnectionsPerHost; ++i)
            peers.push_back(std::make_unique<Peer>(server->port(), host));
    }
    for (size_t i = 0; i < peers.size(); ++i)
        ASSERT_TRUE(peers[i]->write(kIntroduction + "OK\n" + askFrame(QString::number(i))));
    for (size_t i = 0; i < peers.size(); ++i)
        EXPECT_TRUE(peers[i]->answered(QString::number(i), 10s)) << "client " << i;
    EXPECT_EQ(server->connections().size(), peers.size());
    for (const auto &peer : peers)
        EXPECT_FALSE(peer->closed());
}

TEST_F(DodovevazuServer, WhatUnfinishedMessagesHoldIsBoundedAndWhatWaitedLongestGoesFirst)
{
    world.environment.maximumHeldBytes = 3 * 1024 * 1024;
    server.reset();
    start();
    qsizetype most = 0;
    const auto heldWhile = [&](const std::function<bool()> &done, std::chrono::milliseconds timeout = 10s) {
        return testenv::waitUntil([&] {
            most = std::max(most, server->heldByteCount());
            return done();
        }, timeout);
    };
    // Two clients stop short of the frames they announce; the first has waited longest.
    Peer first(server->port(), "127.0.0.2");
    ASSERT_TRUE(first.introduce() && first.write("1500000;{" + QByteArray(1'200'000, ' ')));
    Peer second(server->port(), "127.0.0.3");
    ASSERT_TRUE(second.introduce() && second.write("600000;{" + QByteArray(500'000, ' ')));
    ASSERT_TRUE(heldWhile([&] { return server->heldByteCount() >= 1'700'000; }));
    // A third sends a large request whole: holding it too would pass the bound.
    Peer third(server->port(), "127.0.0.4");
    const QByteArray pad(1'500'000, 'x');
    ASSERT_TRUE(third.introduce() && third.write(askFrame("big", "getDACPPort", "{\"pad\":\"" + pad + "\"}")));
    EXPECT_TRUE(heldWhile([&] { return third.answered("big", 0ms); })) << "the whole request was not served";
    EXPECT_TRUE(first.closed(1s)) << "the data that waited longest stayed";
    EXPECT_FALSE(second.closed()) << "more was closed than the bound needs";
    EXPECT_LE(most, world.environment.maximumHeldBytes);
    // A frame read leaves no room behind.
    ASSERT_EQ(server->connections().size(), 2u);
    EXPECT_LT(server->connections().back()->heldByteCount(), 64 * 1024);
}

TEST_F(DodovevazuServer, AClientThatNeverFinishesTheHandshakeIsClosed)
{
    world.environment.handshakeTimeout = 0.2;
    server.reset();
    start();
    const int fd = connectRaw();
    ASSERT_TRUE(testenv::waitUntil([&] { return server->connections().size() == 1u; }));
    EXPECT_TRUE(closedByServer(fd));
    EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().empty(); }));
    ::close(fd);
}

TEST_F(DodovevazuServer, AConnectionThatFailsIsTakenOutOnceAndTheServerGoesOn)
{
    // An error closes the connection: the error and the close notification both arrive.
    for (int round = 0; round < 3; ++round) {
        const int fd = connectRaw();
        ASSERT_TRUE(testenv::waitUntil([&] { return server->connections().size() == 1u; }));
        const QByteArray garbage("not the protocol\n");
        ASSERT_EQ(::send(fd, garbage.constData(), garbage.size(), 0), garbage.size());
        EXPECT_TRUE(closedByServer(fd));
        EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().empty(); }));
        ::close(fd);
    }
    // Let the deferred releases run.
    testenv::waitUntil([] { return false; }, std::chrono::milliseconds(50));
}

namespace {

/// Desktop entries of applications with icon files of one colour each; answers their paths.
QVariantList applicationsWithIcons(const QString &folder, const QList<QColor> &colours)
{
    QVariantList paths;
    for (qsizetype i = 0; i < colours.size(); ++i) {
        QImage icon(256, 256, QImage::Format_ARGB32);
        icon.fill(colours[i]);
        const QString iconPath = QStringLiteral("%1/icon%2.png").arg(folder).arg(i);
        EXPECT_TRUE(icon.save(iconPath));
        const QString entryPath = QStringLiteral("%1/org.example.Icons%2.desktop").arg(folder).arg(i);
        QFile entry(entryPath);
        EXPECT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write(QStringLiteral("[Desktop Entry]\nType=Application\nName=Icons %1\nExec=/bin/true\nIcon=%2\n")
                        .arg(i)
                        .arg(iconPath)
                        .toUtf8());
        paths << entryPath;
    }
    return paths;
}

QVariantMap request(const QString &name, const QString &requestID, const QVariantMap &data = {})
{
    return {{"request", name}, {"requestID", requestID}, {"data", data}};
}

} // namespace

TEST_F(DodovevazuServer, SourceIconsAreEncodedWhileTheClientsOtherRequestsAreAnswered)
{
    QTemporaryDir folder;
    const QList<QColor> colours{Qt::red, Qt::green, Qt::blue};
    const QVariantList applications = applicationsWithIcons(folder.path(), colours);
    world.environment.recentApplications = [applications] { return applications; };
    server.reset();
    start();

    FrameClient client(server->port());
    ASSERT_TRUE(client.isReady());
    const QVariantMap largest{{"iconSize", 512}, {"scaleFactor", 2}};
    // Both in one write: the second is read in the same pass as the first.
    client.send({request("getSourceList", "1", largest), request("getDACPPort", "2")});
    const QVariantMap first = client.next();
    EXPECT_EQ(first.value("replyID").toString(), "2") << "the port waited for the icons";
    QVariantMap sources = first.value("replyID") == "1" ? first : client.replyTo("1");
    ASSERT_FALSE(sources.isEmpty());

    const QVariantList recents = sources.value("data").toMap().value("recentApplications").toList();
    ASSERT_EQ(recents.size(), colours.size());
    QStringList icons;
    for (qsizetype i = 0; i < recents.size(); ++i) {
        SCOPED_TRACE(i);
        const QVariantMap entry = recents[i].toMap();
        EXPECT_EQ(entry.value("identifier").toString(), applications[i].toString());
        const QImage icon = QImage::fromData(QByteArray::fromBase64(entry.value("icon").toByteArray()), "PNG");
        EXPECT_EQ(icon.size(), QSize(1024, 1024));
        EXPECT_EQ(icon.pixelColor(512, 512), colours[i]) << "an icon in another's place";
        icons << entry.value("icon").toString();
    }

    // Asked again, the icons come from what was kept, the same.
    client.send({request("getSourceList", "3", largest)});
    const QVariantList again = client.replyTo("3").value("data").toMap().value("recentApplications").toList();
    ASSERT_EQ(again.size(), recents.size());
    for (qsizetype i = 0; i < again.size(); ++i)
        EXPECT_EQ(again[i].toMap().value("icon").toString(), icons[i]);

    // A client gone while its icons are encoded gets nothing, and the server goes on.
    client.send({request("getSourceList", "4", {{"iconSize", 300}, {"scaleFactor", 2}})});
    client.close();
    EXPECT_TRUE(testenv::waitUntil([&] { return server->connections().empty(); }));
    FrameClient next(server->port());
    ASSERT_TRUE(next.isReady());
    next.send({request("getSourceList", "5", {{"iconSize", 300}, {"scaleFactor", 2}})});
    EXPECT_EQ(next.replyTo("5").value("data").toMap().value("recentApplications").toList().size(), colours.size());
}

TEST_F(DodovevazuServer, AConnectThatFallsBackToIdleWithoutAnErrorIsAnsweredAsFailed)
{
    const auto den = world.speaker("den-lid");
    den->fallsBack = true;
    FrameClient client(server->port());
    ASSERT_TRUE(client.isReady());
    client.send({request("connectToSpeaker", "1", {{"longIdentifier", "den-lid"}, {"authToken", "token"}})});
    const QVariantMap reply = client.replyTo("1");
    ASSERT_FALSE(reply.isEmpty()) << "the connect was never answered";
    EXPECT_EQ(reply.value("data").toMap(),
              (QVariantMap{{"success", false}, {"errorMessage", "Zizarid was unable to connect to \"Den\"."}}));
    EXPECT_EQ(den->authTokens, (QStringList{"token", ""})) << "the token outlived the request";
    EXPECT_EQ(server->connections().front()->pendingSpeakerRequests(), 0);
}

namespace {

/// A speaker moved by hand from `from`, and a started monitor on it that counts its calls.
struct MonitoredSpeaker
{
    MonitoredSpeaker(std::uint32_t from, std::uint32_t initial, std::uint32_t target)
        : speaker(std::make_shared<TestSpeaker>("S", "s-lid", 3))
    {
        speaker->manual = true;
        speaker->setSpeakerState(from);
        monitor = std::make_unique<CWDodovevazuSpeakerMonitor>(speaker, initial, target);
        monitor->start([this](const ErrorOr &error) {
            ++calls;
            result = error;
        });
    }

    std::shared_ptr<TestSpeaker> speaker;
    std::unique_ptr<CWDodovevazuSpeakerMonitor> monitor;
    int calls = 0;
    ErrorOr result;
};

} // namespace

TEST(DodovevazuSpeakerMonitor, ASpeakerBackWhereItWasAskedFromWithoutAnErrorFailsTheRequest)
{
    using Monitor = CWDodovevazuSpeakerMonitor;
    struct Case {
        const char *what;
        std::uint32_t from;
        std::uint32_t initial;
        std::uint32_t target;
        /// The states the speaker goes through after `start`.
        std::vector<std::uint32_t> then;
        const char *message;
    };
    const Case cases[] = {
        {"a connect switched off meanwhile", Monitor::kIdle, Monitor::kIdle, Monitor::kConnected,
         {Monitor::kDisconnecting, Monitor::kIdle}, "Zizarid was unable to connect to \"S\"."},
        {"a connect that drops straight back", Monitor::kIdle, Monitor::kIdle, Monitor::kConnected, {Monitor::kIdle},
         "Zizarid was unable to connect to \"S\"."},
        {"a connect asked after a disconnect, then dropped", Monitor::kDisconnecting, Monitor::kIdle, Monitor::kConnected,
         {Monitor::kIdle, Monitor::kIdle}, "Zizarid was unable to connect to \"S\"."},
        {"a disconnect that comes back connected", Monitor::kConnected, Monitor::kConnected, Monitor::kIdle,
         {Monitor::kConnected}, "Zizarid was unable to disconnect from \"S\"."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MonitoredSpeaker run(c.from, c.initial, c.target);
        const auto &speaker = run.speaker;
        const int &calls = run.calls;
        const ErrorOr &result = run.result;
        for (std::uint32_t state : c.then)
            speaker->setSpeakerState(state);
        ASSERT_EQ(calls, 1);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->code(), -1300);
        EXPECT_EQ(result->localizedDescription(), c.message);
    }
}

TEST(DodovevazuSpeakerMonitor, WaitsForTheOppositeTransitionBeforeAsking)
{
    using Monitor = CWDodovevazuSpeakerMonitor;
    struct Case {
        const char *what;
        std::uint32_t from;
        std::uint32_t initial;
        std::uint32_t target;
        bool doneAtOnce;
    };
    const Case cases[] = {
        {"connect an idle speaker", Monitor::kIdle, Monitor::kIdle, Monitor::kConnected, false},
        {"connect a connecting speaker", Monitor::kConnecting, Monitor::kIdle, Monitor::kConnected, true},
        {"connect a connected speaker", Monitor::kConnected, Monitor::kIdle, Monitor::kConnected, true},
        {"connect a disconnecting speaker", Monitor::kDisconnecting, Monitor::kIdle, Monitor::kConnected, false},
        {"disconnect a connected speaker", Monitor::kConnected, Monitor::kConnected, Monitor::kIdle, false},
        {"disconnect a connecting speaker", Monitor::kConnecting, Monitor::kConnected, Monitor::kIdle, false},
        {"disconnect an idle speaker", Monitor::kIdle, Monitor::kConnected, Monitor::kIdle, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MonitoredSpeaker run(c.from, c.initial, c.target);
        const auto &speaker = run.speaker;
        const int &calls = run.calls;
        const ErrorOr &result = run.result;
        EXPECT_EQ(calls, c.doneAtOnce ? 1 : 0);
        if (c.doneAtOnce)
            continue;
        // Drive the speaker the way it goes; the monitor asks for the target once the opposite
        // transition has ended.
        if (c.from == Monitor::kDisconnecting || c.from == Monitor::kConnecting) {
            speaker->setSpeakerState(c.from == Monitor::kDisconnecting ? Monitor::kIdle : Monitor::kConnected);
            EXPECT_EQ(calls, 0) << "answered before the speaker got there";
        }
        const std::uint32_t passing = c.target == Monitor::kConnected ? Monitor::kConnecting : Monitor::kDisconnecting;
        EXPECT_EQ(speaker->state(), passing) << "the monitor did not ask the speaker";
        speaker->setSpeakerState(c.target);
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(result);
        speaker->setSpeakerState(passing);
        speaker->setSpeakerState(c.target);
        EXPECT_EQ(calls, 1) << "called more than once";
    }
}

TEST(DodovevazuSpeakerMonitor, AnInvalidatedMonitorCallsNothing)
{
    auto speaker = std::make_shared<TestSpeaker>("S", "s-lid", 3);
    speaker->manual = true;
    CWDodovevazuSpeakerMonitor monitor(speaker, CWDodovevazuSpeakerMonitor::kIdle, CWDodovevazuSpeakerMonitor::kConnected);
    int calls = 0;
    monitor.start([&](const ErrorOr &) { ++calls; });
    monitor.invalidate();
    speaker->setSpeakerState(CWSpeakerStateConnected);
    speaker->reportErrorToDelegate(Error("test", 1));
    EXPECT_EQ(calls, 0);
}
