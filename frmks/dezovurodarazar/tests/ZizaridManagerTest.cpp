// The sender manager on the test environment's DNS-SD daemon: senders published with
// avahi-publish come and go, one published by the test changes its TXT record while it is out,
// and one that nothing answers for is closed until it is found again or its back-off has passed,
// which starts afresh after a link that stayed up.

#include "DnssdTestSupport.h"
#include "FakeDodovevazuSender.h"
#include "StderrCapture.h"
#include "TestEnv.h"

#include "dezovurodarazar/remote/SVSZizaridManager.h"
#include "vadedeza/HWConnection.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace remote_test;
using namespace std::chrono_literals;

namespace {

const QString kType = QStringLiteral("_dodovevazurem._tcp");

/// The names of the listed senders that this test published (others may publish beside it).
QStringList listedNames(const SVSZizaridManager &manager, bool includingClosed, const QString &tag)
{
    QStringList names;
    for (const auto &service : manager.zizaridsIncludingClosed(includingClosed)) {
        if (service->name().contains(tag))
            names << service->name();
    }
    return names;
}

/// A loopback port that nothing listens on (bound and closed again).
int unusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace

TEST(SVSZizaridManager, FoundSendersAreListedByNameAndGoWhenWithdrawn)
{
    SVSZizaridManager manager;
    const QString tag = dnssdtest::uniqueName("mgr");
    const QString a = "ZZ-a " + tag, b = "zz-b " + tag, c = "zz-C " + tag;
    dnssdtest::Publisher publishB(b, kType, 7001, {"instance-identifier=id-b-" + tag});
    dnssdtest::Publisher publishA(a, kType, 7002, {"instance-identifier=id-a-" + tag, "nowplaying-title=Morning"});
    dnssdtest::Publisher publishC(c, kType, 7003, {"nowplaying-artist=Band"});
    ASSERT_TRUE(publishA.waitUntilEstablished() && publishB.waitUntilEstablished() && publishC.waitUntilEstablished());
    EXPECT_TRUE(manager.zizaridsIncludingClosed(true).isEmpty()); // not started

    NotificationRecorder changes(&manager);
    StderrCapture log;
    manager.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return listedNames(manager, false, tag).size() == 3; }, 10s));
    EXPECT_EQ(listedNames(manager, false, tag), (QStringList{a, b, c}));
    EXPECT_GE(changes.named(SVSZizaridManagerZizaridsDidChangeNotification).size(), 3);

    // The TXT records arrive as the services are watched.
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithClientInstanceID("id-b-" + tag) != nullptr; }, 10s));
    EXPECT_EQ(manager.zizaridWithClientInstanceID("id-b-" + tag)->name(), b);
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.metadataForZizarid(manager.zizaridWithName(a)).has_value(); }, 10s));
    EXPECT_EQ(manager.metadataForZizarid(manager.zizaridWithName(a))->trackTitle(), "Morning");
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.metadataForZizarid(manager.zizaridWithName(c)).has_value(); }, 10s));
    EXPECT_EQ(manager.metadataForZizarid(manager.zizaridWithName(c))->artist(), "Band");
    EXPECT_TRUE(manager.metadataForZizarid(manager.zizaridWithName(c))->isTrackMetadataAvailable());
    EXPECT_TRUE(log.text().contains("No instance-identifier " + c.toUtf8()));

    publishB.withdraw();
    ASSERT_TRUE(testenv::waitUntil([&] { return listedNames(manager, true, tag).size() == 2; }, 10s));
    EXPECT_FALSE(manager.zizaridWithName(b));
    EXPECT_FALSE(manager.zizaridWithClientInstanceID("id-b-" + tag));

    manager.stop();
    EXPECT_TRUE(manager.zizaridsIncludingClosed(true).isEmpty());
    EXPECT_FALSE(manager.zizaridWithName(a));
}

TEST(SVSZizaridManager, ATXTRecordChangeUpdatesTheNowPlayingAndTheIdentifier)
{
    SVSZizaridManager manager;
    const QString name = dnssdtest::uniqueName("ZZ txt sender");
    NetService published("local.", "_dodovevazurem._tcp.", name, 7010);
    ASSERT_TRUE(published.setTXTRecordData(NetService::dataFromTXTRecordDictionary(
        {{"instance-identifier", "first-" + name.toUtf8()}, {"nowplaying-title", "One"}})));
    dnssdtest::Recorder recorder;
    published.setDelegate(&recorder);
    published.publish();
    ASSERT_TRUE(testenv::waitUntil([&] { return recorder.has("published " + name); }, 10s));

    manager.start();
    auto titleIs = [&](const QString &title) {
        const auto metadata = manager.metadataForZizarid(manager.zizaridWithName(name));
        return metadata && metadata->trackTitle() == title;
    };
    ASSERT_TRUE(testenv::waitUntil([&] { return titleIs("One"); }, 10s));
    EXPECT_TRUE(manager.zizaridWithClientInstanceID("first-" + name));

    NotificationRecorder changes(&manager);
    ASSERT_TRUE(published.setTXTRecordData(NetService::dataFromTXTRecordDictionary(
        {{"instance-identifier", "second-" + name.toUtf8()}, {"nowplaying-title", "Two"}, {"nowplaying-source-name", "mpv"}})));
    ASSERT_TRUE(testenv::waitUntil([&] { return titleIs("Two"); }, 10s));
    EXPECT_FALSE(changes.named(SVSZizaridManagerZizaridsDidChangeNotification).isEmpty());
    EXPECT_EQ(manager.metadataForZizarid(manager.zizaridWithName(name))->sourceName(), "mpv");
    ASSERT_TRUE(manager.zizaridWithClientInstanceID("second-" + name));
    EXPECT_EQ(manager.zizaridWithClientInstanceID("second-" + name)->name(), name);
    published.stop();
}

TEST(SVSZizaridManager, ASenderThatCannotBeReachedIsClosedAndTriedAgainLaterWhileListed)
{
    SVSZizaridManager manager;
    const QString tag = dnssdtest::uniqueName("closed");
    const QString name = "ZZ gone " + tag;
    const int port = unusedPort();
    auto publisher = std::make_unique<dnssdtest::Publisher>(name, kType, port, QStringList{"instance-identifier=x"});
    ASSERT_TRUE(publisher->waitUntilEstablished());
    manager.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithName(name) != nullptr; }, 10s));
    const auto service = manager.zizaridWithName(name);

    EXPECT_FALSE(manager.selectZizarid(std::make_shared<NetService>("local.", "_dodovevazurem._tcp.", "not browsed " + tag)));
    NotificationRecorder closes(&manager);
    // Refused, left out of the list, and listed again once its back-off has passed: 1 s, then 2 s.
    QElapsedTimer sinceClose;
    qint64 relistedAfterMs[2] = {};
    for (qint64 &relisted : relistedAfterMs) {
        const qsizetype closesBefore = closes.named(SVSZizaridManagerCurrentZizaridDidCloseNotification).size();
        ASSERT_TRUE(manager.selectZizarid(service));
        ASSERT_TRUE(manager.currentZizarid());
        EXPECT_FALSE(manager.selectZizarid(service)) << "the current sender again";
        ASSERT_TRUE(testenv::waitUntil(
            [&] { return closes.named(SVSZizaridManagerCurrentZizaridDidCloseNotification).size() > closesBefore; }, 15s));
        sinceClose.start();
        EXPECT_FALSE(manager.currentZizarid());
        EXPECT_TRUE(listedNames(manager, false, tag).isEmpty());
        EXPECT_EQ(listedNames(manager, true, tag), QStringList{name});
        EXPECT_FALSE(manager.zizaridWithName(name));
        const qsizetype changesBefore = closes.named(SVSZizaridManagerZizaridsDidChangeNotification).size();
        ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithName(name) != nullptr; }, 10s));
        relisted = sinceClose.elapsed();
        EXPECT_GT(closes.named(SVSZizaridManagerZizaridsDidChangeNotification).size(), changesBefore)
            << "those who list senders hear of it";
    }
    EXPECT_GE(relistedAfterMs[0], 900);
    EXPECT_GE(relistedAfterMs[1], 1900) << "the second wait is longer";

    // The sender now answers on the record's port: the next try reaches it.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::Any, static_cast<quint16>(port)));
    ASSERT_TRUE(manager.selectZizarid(service));
    ASSERT_TRUE(testenv::waitUntil([&] { return listener.hasPendingConnections() || listener.waitForNewConnection(10); }, 10s));
    EXPECT_TRUE(manager.selectZizarid(nullptr));
    listener.close();

    // Gone from the network and back: no longer closed, at once.
    ASSERT_TRUE(manager.selectZizarid(service));
    ASSERT_TRUE(testenv::waitUntil([&] { return listedNames(manager, false, tag).isEmpty(); }, 15s));
    publisher.reset();
    ASSERT_TRUE(testenv::waitUntil([&] { return listedNames(manager, true, tag).isEmpty(); }, 10s));
    publisher = std::make_unique<dnssdtest::Publisher>(name, kType, port, QStringList{"instance-identifier=x"});
    ASSERT_TRUE(testenv::waitUntil([&] { return listedNames(manager, false, tag) == QStringList{name}; }, 10s));
    EXPECT_TRUE(manager.selectZizarid(nullptr));
}

// The wait before a lost sender is tried again doubles with each loss in a row, a link that came
// up and went at once included (a sender that takes links and drops them is not hammered); a link
// that stayed up a good while (10 s) is no loss in a row: once it closes, the next try comes after
// the first step again (1 s), not after the doubled one it had reached (8 s).
TEST(SVSZizaridManager, ALinkThatStayedUpStartsTheBackOffAfresh)
{
    SVSZizaridManager manager;
    const QString tag = dnssdtest::uniqueName("afresh");
    const QString name = "ZZ afresh " + tag;
    const int port = unusedPort();
    dnssdtest::Publisher publisher(name, kType, port, QStringList{"instance-identifier=afresh"});
    ASSERT_TRUE(publisher.waitUntilEstablished());
    manager.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithName(name) != nullptr; }, 10s));
    const auto service = manager.zizaridWithName(name);
    NotificationRecorder notes(&manager);
    const auto closes = [&] { return notes.named(SVSZizaridManagerCurrentZizaridDidCloseNotification).size(); };
    /// From the close of the current link until the sender is listed again, in ms; -1 if it never is.
    const auto relistedAfterClose = [&](qsizetype closesBefore) -> qint64 {
        if (!testenv::waitUntil([&] { return closes() > closesBefore; }, 15s))
            return -1;
        QElapsedTimer sinceClose;
        sinceClose.start();
        EXPECT_FALSE(manager.zizaridWithName(name)) << "closed, and not listed until its wait has passed";
        return testenv::waitUntil([&] { return manager.zizaridWithName(name) != nullptr; }, 30s) ? sinceClose.elapsed() : -1;
    };

    // Not reached twice: 1 s, then 2 s.
    for (const qint64 step : {1000, 2000}) {
        const qsizetype before = closes();
        ASSERT_TRUE(manager.selectZizarid(service));
        const qint64 relisted = relistedAfterClose(before);
        ASSERT_GE(relisted, step - 100);
    }

    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::Any, static_cast<quint16>(port)));
    /// Links the sender, answering its side of the handshake.
    const auto link = [&]() -> std::unique_ptr<QTcpSocket> {
        EXPECT_TRUE(manager.selectZizarid(service));
        if (!testenv::waitUntil([&] { return listener.hasPendingConnections(); }, 10s))
            return nullptr;
        std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
        accepted->write(CWRProtocolLine + "majorversion=1,minorversion=5\nOK\n");
        if (!testenv::waitUntil([&] { return manager.currentZizarid() && manager.currentZizarid()->isCWRReady(); }, 10s))
            return nullptr;
        return accepted;
    };

    // Up and dropped at once: the third loss in a row, 4 s.
    qsizetype before = closes();
    std::unique_ptr<QTcpSocket> brief = link();
    ASSERT_TRUE(brief);
    brief->abort();
    const qint64 afterBrief = relistedAfterClose(before);
    ASSERT_GE(afterBrief, 0);
    EXPECT_GE(afterBrief, 3500) << "a link that came up and went at once still counts as lost";

    // Up for longer than it takes to settle, then lost: 1 s again, where the fourth loss in a row
    // would have waited 8 s.
    before = closes();
    std::unique_ptr<QTcpSocket> settled = link();
    ASSERT_TRUE(settled);
    QElapsedTimer up;
    up.start();
    testenv::waitUntil([&] { return closes() > before || up.elapsed() >= 10500; }, 20s);
    ASSERT_EQ(closes(), before) << "the link closed by itself after " << up.elapsed() << " ms";
    settled->abort();
    const qint64 afterSettled = relistedAfterClose(before);
    ASSERT_GE(afterSettled, 0);
    EXPECT_LT(afterSettled, 5000) << "the back-off did not start afresh after a link that stayed up";
    EXPECT_TRUE(manager.selectZizarid(nullptr));
}

TEST(SVSZizaridManager, ALinkThatClosesAfterItsRecordWentLeavesTheSenderFreeToComeBack)
{
    SVSZizaridManager manager;
    const QString tag = dnssdtest::uniqueName("went");
    const QString name = "ZZ went " + tag;
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::Any));
    auto publisher = std::make_unique<dnssdtest::Publisher>(name, kType, listener.serverPort(), QStringList{"instance-identifier=y"});
    ASSERT_TRUE(publisher->waitUntilEstablished());
    manager.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithName(name) != nullptr; }, 10s));
    ASSERT_TRUE(manager.selectZizarid(manager.zizaridWithName(name)));
    ASSERT_TRUE(testenv::waitUntil([&] { return listener.hasPendingConnections(); }, 10s));
    std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
    // The sender's side of the handshake: the link is up (one still being made would be given up
    // with its record).
    accepted->write(CWRProtocolLine + "majorversion=1,minorversion=5\nOK\n");
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.currentZizarid() && manager.currentZizarid()->isCWRReady(); }, 10s));

    // The record goes first, then the link.
    publisher.reset();
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithName(name) == nullptr; }, 10s));
    ASSERT_TRUE(manager.currentZizarid());
    NotificationRecorder closes(&manager);
    accepted->abort();
    ASSERT_TRUE(testenv::waitUntil([&] { return !closes.named(SVSZizaridManagerCurrentZizaridDidCloseNotification).isEmpty(); }, 10s));
    EXPECT_TRUE(listedNames(manager, true, tag).isEmpty()) << "a record that went is not kept as closed";

    // The sender comes back under the same name: listed, and free to link.
    publisher = std::make_unique<dnssdtest::Publisher>(name, kType, listener.serverPort(), QStringList{"instance-identifier=y"});
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithName(name) != nullptr; }, 10s));
    EXPECT_TRUE(manager.selectZizarid(manager.zizaridWithName(name)));
    EXPECT_TRUE(manager.selectZizarid(nullptr));
}

TEST(SVSZizaridManager, ALinkStillBeingMadeIsGivenUpWhenItsRecordGoes)
{
    SVSZizaridManager manager;
    const QString tag = dnssdtest::uniqueName("unmade");
    const QString name = "ZZ unmade " + tag;
    QTcpServer listener; // accepts, and never answers the handshake
    ASSERT_TRUE(listener.listen(QHostAddress::Any));
    auto publisher = std::make_unique<dnssdtest::Publisher>(name, kType, listener.serverPort(), QStringList{"instance-identifier=z"});
    ASSERT_TRUE(publisher->waitUntilEstablished());
    manager.start();
    ASSERT_TRUE(testenv::waitUntil([&] { return manager.zizaridWithName(name) != nullptr; }, 10s));
    ASSERT_TRUE(manager.selectZizarid(manager.zizaridWithName(name)));
    ASSERT_TRUE(testenv::waitUntil([&] { return listener.hasPendingConnections(); }, 10s));

    NotificationRecorder closes(&manager);
    publisher.reset();
    ASSERT_TRUE(testenv::waitUntil([&] { return !closes.named(SVSZizaridManagerCurrentZizaridDidCloseNotification).isEmpty(); }, 10s));
    EXPECT_FALSE(manager.currentZizarid());
    EXPECT_TRUE(listedNames(manager, true, tag).isEmpty()) << "neither listed nor kept as closed";
}
