// DNS-SD against the environment's avahi-daemon, with avahi-publish and avahi-browse as the
// independent peers on the other side.

#include "DnssdTestSupport.h"
#include "TestEnv.h"

#include "dnssd/NetService.h"
#include "dnssd/NetServiceBrowser.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using namespace std::chrono_literals;
using namespace dnssdtest;

namespace {

QStringList addressTexts(const NetService &service)
{
    QStringList texts;
    for (const QByteArray &a : service.addresses())
        texts << addressText(a);
    return texts;
}

} // namespace

TEST(NetServiceBrowser, FindsResolvesAndLosesAPeersService)
{
    testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
    const QString name = uniqueName("ZZ Peer (1)");
    Publisher peer(name, "_zzfind._tcp", 7123, {"k=v", "flag", "pk=abc"});
    ASSERT_TRUE(peer.waitUntilEstablished()) << peer.errors().toStdString();

    Recorder rec;
    NetServiceBrowser browser;
    browser.setDelegate(&rec);
    browser.searchForServicesOfType("_zzfind._tcp.", "local.");
    ASSERT_TRUE(testenv::waitUntil([&] { return rec.foundNamed(name) != nullptr; }, 10s)) << rec.events.join(", ").toStdString();
    const std::shared_ptr<NetService> found = rec.foundNamed(name);
    EXPECT_EQ(found->type(), "_zzfind._tcp.");
    EXPECT_EQ(found->domain(), "local.");
    EXPECT_EQ(rec.count("found " + name), 1) << "one record, however many ways it was seen";

    Recorder resolving;
    ASSERT_TRUE(resolveAndWait(*found, resolving)) << resolving.events.join(", ").toStdString();
    EXPECT_EQ(found->port(), 7123);
    EXPECT_EQ(found->hostName(), testenv::require("ZZ_TESTENV_HOSTNAME") + ".local.");
    EXPECT_TRUE(addressTexts(*found).contains("127.0.0.1:7123")) << addressTexts(*found).join(" ").toStdString();
    // The daemon also publishes the host's IPv6 address (over IPv4): it comes after the IPv4 one.
    EXPECT_TRUE(testenv::waitUntil([&] { return addressTexts(*found).size() == 2; }, 5s));
    EXPECT_EQ(addressTexts(*found), QStringList({"127.0.0.1:7123", "[::1]:7123"}));
    const TXTRecordDictionary txt = NetService::dictionaryFromTXTRecordData(found->TXTRecordData());
    EXPECT_EQ(txt.value("k"), "v");
    EXPECT_EQ(txt.value("pk"), "abc");
    EXPECT_TRUE(txt.contains("flag") && txt.value("flag").isNull());
    found->stop();
    EXPECT_TRUE(resolving.has("stopped"));

    peer.withdraw();
    ASSERT_TRUE(testenv::waitUntil([&] { return rec.has("removed " + name); }, 10s)) << rec.events.join(", ").toStdString();
    ASSERT_EQ(rec.removed.size(), 1u);
    EXPECT_EQ(rec.removed.front(), found) << "the removal carries the record that was found";
    EXPECT_TRUE(browser.services().isEmpty());
    browser.stop();
    EXPECT_TRUE(rec.has("stoppedSearch"));
}

TEST(NetService, ResolvesByNameAndWatchesAPeersTXTChange)
{
    const QString name = uniqueName("ZZ Watched");
    auto first = std::make_unique<Publisher>(name, "_zztxt._tcp", 7200, QStringList{"v=1"});
    ASSERT_TRUE(first->waitUntilEstablished()) << first->errors().toStdString();

    // Made from its name alone, as a record kept in the preferences would be.
    NetService service("local.", "_zztxt._tcp.", name);
    Recorder rec;
    ASSERT_TRUE(resolveAndWait(service, rec)) << rec.events.join(", ").toStdString();
    EXPECT_TRUE(addressTexts(service).contains("127.0.0.1:7200")) << addressTexts(service).join(" ").toStdString();
    service.stop();

    service.startMonitoring();
    // The record as it is now is not news: it was known from the resolve.
    testenv::waitUntil([] { return false; }, 500ms);
    EXPECT_TRUE(rec.txtUpdates.empty());

    first->withdraw();
    Publisher second(name, "_zztxt._tcp", 7200, {"v=2", "extra=yes"});
    ASSERT_TRUE(second.waitUntilEstablished()) << second.errors().toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] { return !rec.txtUpdates.empty(); }, 10s)) << rec.events.join(", ").toStdString();
    const TXTRecordDictionary txt = NetService::dictionaryFromTXTRecordData(rec.txtUpdates.back());
    EXPECT_EQ(txt.value("v"), "2");
    EXPECT_EQ(txt.value("extra"), "yes");
    EXPECT_EQ(service.TXTRecordData(), rec.txtUpdates.back());
    service.stopMonitoring();
}

TEST(NetService, ResolveOfAnAbsentServiceTimesOut)
{
    NetService service("local.", "_zzabsent._tcp.", uniqueName("ZZ Nobody"));
    Recorder rec;
    service.setDelegate(&rec);
    QElapsedTimer clock;
    clock.start();
    service.resolveWithTimeout(1.0);
    ASSERT_TRUE(testenv::waitUntil([&] { return rec.has("notResolved"); }, 5s)) << rec.events.join(", ").toStdString();
    EXPECT_GE(clock.elapsed(), 900);
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_TRUE(rec.errors.front().is(NSNetServicesErrorDomain, NSNetServicesTimeoutError));
    EXPECT_FALSE(rec.has("resolved"));
}

TEST(NetService, PublishedServiceIsSeenWithItsTXTWhichCanBeReplaced)
{
    const QString name = uniqueName("ZZ Ours");
    NetService service("local.", "_zzpub._tcp.", name, 7456);
    Recorder rec;
    service.setDelegate(&rec);
    ASSERT_TRUE(service.setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"a", "1"}, {"ksst", "svs"}})));
    service.publish();
    EXPECT_EQ(rec.events.value(0), "willPublish");
    ASSERT_TRUE(testenv::waitUntil([&] { return rec.has("published " + name); }, 10s)) << rec.events.join(", ").toStdString();

    auto seen = waitForBrowsed("_zzpub._tcp", name);
    ASSERT_TRUE(seen) << "avahi-browse never resolved our service";
    EXPECT_EQ(seen->port, 7456);
    // avahi-browse shows one address of the host, either family.
    EXPECT_TRUE(seen->address == "127.0.0.1" || seen->address == "::1") << seen->address.toStdString();
    EXPECT_EQ(QSet<QString>(seen->txt.begin(), seen->txt.end()), QSet<QString>({"a=1", "ksst=svs"}));

    // Our own browser sees it too, and resolving it gives back the very TXT bytes, in order.
    Recorder browsing;
    NetServiceBrowser browser;
    browser.setDelegate(&browsing);
    browser.searchForServicesOfType("_zzpub._tcp.", "");
    ASSERT_TRUE(testenv::waitUntil([&] { return browsing.foundNamed(name) != nullptr; }, 10s));
    Recorder resolving;
    ASSERT_TRUE(resolveAndWait(*browsing.foundNamed(name), resolving));
    EXPECT_EQ(browsing.foundNamed(name)->TXTRecordData(), service.TXTRecordData());
    browsing.foundNamed(name)->stop();
    // The record on the wire, as a watcher sees it.
    NetService watched("local.", "_zzpub._tcp.", name);
    Recorder watching;
    watched.setDelegate(&watching);
    watched.startMonitoring();
    ASSERT_TRUE(testenv::waitUntil([&] { return !watching.txtUpdates.empty(); }, 10s));
    EXPECT_EQ(watching.txtUpdates.front(), service.TXTRecordData());
    watched.stopMonitoring();

    // Replaced while published.
    ASSERT_TRUE(service.setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"a", "2"}, {"b", QByteArray()}})));
    seen = waitForBrowsed("_zzpub._tcp", name, [](const BrowsedService &s) { return s.txt.contains("a=2"); });
    ASSERT_TRUE(seen) << "the new TXT record never showed";
    EXPECT_EQ(QSet<QString>(seen->txt.begin(), seen->txt.end()), QSet<QString>({"a=2", "b"}));
    EXPECT_FALSE(service.setTXTRecordData(QByteArray("\x05" "ab", 3))) << "a truncated record is refused";

    service.stop();
    EXPECT_EQ(rec.events.last(), "stopped");
    EXPECT_TRUE(testenv::waitUntil([&] { return browsing.has("removed " + name); }, 10s))
        << "stopping withdraws the record";
}

TEST(NetService, LocalCollisionRenamesOrIsReportedAsACollision)
{
    const QString name = uniqueName("ZZ Taken");
    Publisher holder(name, "_zzcoll._tcp", 7300, {"who=peer"});
    ASSERT_TRUE(holder.waitUntilEstablished()) << holder.errors().toStdString();

    NetService renamed("local.", "_zzcoll._tcp.", name, 7301);
    Recorder rec;
    renamed.setDelegate(&rec);
    renamed.publish();
    ASSERT_TRUE(testenv::waitUntil([&] { return rec.has("published " + name + " (2)"); }, 10s))
        << rec.events.join(", ").toStdString();
    EXPECT_EQ(renamed.name(), name + " (2)");
    const auto seen = waitForBrowsed("_zzcoll._tcp", name + " (2)");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->port, 7301);

    // Told, not renamed, when the caller renames by its own rule.
    NetService refused("local.", "_zzcoll._tcp.", name, 7302);
    Recorder told;
    refused.setDelegate(&told);
    refused.publishWithOptions(NetService::NoAutoRename);
    ASSERT_TRUE(testenv::waitUntil([&] { return told.has("notPublished"); }, 10s)) << told.events.join(", ").toStdString();
    ASSERT_EQ(told.errors.size(), 1u);
    const Error &e = told.errors.front();
    EXPECT_TRUE(e.is(NSNetServicesErrorDomain, NSNetServicesCollisionError)) << e.debugDescription().toStdString();
    EXPECT_EQ(e.userInfo().value(NetServiceAvahiErrorKey).toInt(), -8) << "Avahi's own code is kept";
    EXPECT_EQ(refused.name(), name);
}

TEST(NetService, AnEmptyNamePublishesUnderTheHostsName)
{
    const QString host = testenv::require("ZZ_TESTENV_HOSTNAME");
    NetService service("local.", "_zzhostname._tcp.", "", 7480);
    Recorder rec;
    service.setDelegate(&rec);
    service.publish();
    ASSERT_TRUE(testenv::waitUntil([&] { return rec.has("published " + host); }, 10s)) << rec.events.join(", ").toStdString();
    EXPECT_EQ(service.name(), host);
    const auto seen = waitForBrowsed("_zzhostname._tcp", host);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->port, 7480);
}

TEST(NetService, PublishingRefusesWhatCannotBePublished)
{
    const struct {
        const char *what;
        int port;
        const char *type;
        qint64 code;
    } cases[] = {
        {"a record made for resolving", -1, "_zzbad._tcp.", NSNetServicesBadArgumentError},
        {"a malformed type", 7400, "not a type", NSNetServicesBadArgumentError},
    };
    for (const auto &c : cases) {
        std::unique_ptr<NetService> service = c.port < 0
            ? std::make_unique<NetService>("local.", c.type, uniqueName("ZZ Bad"))
            : std::make_unique<NetService>("local.", c.type, uniqueName("ZZ Bad"), c.port);
        Recorder rec;
        service->setDelegate(&rec);
        service->publish();
        ASSERT_TRUE(testenv::waitUntil([&] { return rec.has("notPublished"); }, 5s)) << c.what;
        EXPECT_EQ(rec.errors.front().code(), c.code) << c.what;
    }
}

TEST(NetServiceBrowser, MetaQueryListsServiceTypes)
{
    Publisher peer(uniqueName("ZZ Typed"), "_zzmeta._tcp", 7500, {});
    ASSERT_TRUE(peer.waitUntilEstablished()) << peer.errors().toStdString();
    Recorder rec;
    NetServiceBrowser browser;
    browser.setDelegate(&rec);
    browser.searchForServicesOfType(NetServiceBrowser::ServiceTypesQuery, "local.");
    ASSERT_TRUE(testenv::waitUntil([&] { return rec.foundNamed("_zzmeta") != nullptr; }, 10s))
        << rec.events.join(", ").toStdString();
    const auto type = rec.foundNamed("_zzmeta");
    EXPECT_EQ(type->type(), "_tcp.local.");
    EXPECT_EQ(rec.count("found _zzmeta"), 1);
}

// Right after a TXT record is replaced, the daemon holds the old record beside the new one until
// the old one's goodbye runs out, and a watcher that starts then is told of both, in either order.
// Once the old one is gone the watcher must hold the new one, whichever came last, and as the
// service is this daemon's own, it is told of the new one alone, once: never of the old one.
TEST(NetService, AWatcherStartedWhileAReplacedTXTRecordLingersEndsWithTheNewOne)
{
    const QString name = uniqueName("ZZ Lingering");
    NetService service("local.", "_zzlinger._tcp.", name, 7457);
    Recorder rec;
    service.setDelegate(&rec);
    ASSERT_TRUE(service.setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"v", "1"}})));
    service.publish();
    ASSERT_TRUE(testenv::waitUntil([&] { return rec.has("published " + name); }, 10s));
    NetService first("local.", "_zzlinger._tcp.", name);
    first.startMonitoring();
    ASSERT_TRUE(testenv::waitUntil([&] { return !first.TXTRecordData().isEmpty(); }, 10s));

    std::vector<std::unique_ptr<NetService>> late;
    std::vector<std::unique_ptr<Recorder>> lateRecorders;
    for (int version = 2; version <= 5; ++version) {
        const QByteArray expected = NetService::dataFromTXTRecordDictionary({{"v", QByteArray::number(version)}});
        ASSERT_TRUE(service.setTXTRecordData(expected));
        ASSERT_TRUE(testenv::waitUntil([&] { return first.TXTRecordData() == expected; }, 10s));
        late.push_back(std::make_unique<NetService>("local.", "_zzlinger._tcp.", name));
        lateRecorders.push_back(std::make_unique<Recorder>());
        late.back()->setDelegate(lateRecorders.back().get());
        late.back()->startMonitoring();
        // The old record's goodbye runs out within about a second.
        EXPECT_TRUE(testenv::waitUntil([&] { return late.back()->TXTRecordData() == expected; }, 5s))
            << "version " << version << " watched as " << late.back()->TXTRecordData().toStdString();
        testenv::waitUntil([] { return false; }, 1500ms);
        EXPECT_EQ(lateRecorders.back()->txtUpdates, std::vector<QByteArray>{expected}) << "version " << version;
    }
    service.stop();
}

// A service whose last holder is a queued call that never ran is released while the application
// tears down its queued events; releasing it then must not post events (Qt holds the queue's lock,
// and the program would hang instead of ending).
TEST(NetService, AServiceReleasedWhileTheApplicationEndsDoesNotHangIt)
{
    const auto result = testenv::run(QStringLiteral(DNSSD_TEARDOWN_PROBE), {}, 20s);
    EXPECT_FALSE(result.timedOut) << "the program hung at its end";
    EXPECT_EQ(result.exitCode, 0) << result.err.toStdString();
}
