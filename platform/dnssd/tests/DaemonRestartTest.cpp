// Browsing and publishing survive a restart of avahi-daemon. This binary runs in an environment
// of its own (scripts/testenv around it), because it ends the environment's daemon and starts a
// new one as its own child.

#include "DnssdTestSupport.h"
#include "TestEnv.h"

#include "dnssd/NetService.h"
#include "dnssd/NetServiceBrowser.h"

#include <gtest/gtest.h>


using namespace std::chrono_literals;
using namespace dnssdtest;


TEST(DaemonRestart, BrowsingAndPublishingResume)
{
    const QString type = "_zzrestart._tcp";
    const QString ours = uniqueName("ZZ Ours");
    const QString staying = uniqueName("ZZ Staying");
    const QString leaving = uniqueName("ZZ Leaving");

    NetService service("local.", type + ".", ours, 7600);
    Recorder published;
    service.setDelegate(&published);
    ASSERT_TRUE(service.setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"gen", "1"}})));
    service.publish();

    auto stayingPeer = std::make_unique<Publisher>(staying, type, 7601, QStringList{"who=staying"});
    auto leavingPeer = std::make_unique<Publisher>(leaving, type, 7602, QStringList{"who=leaving"});
    ASSERT_TRUE(stayingPeer->waitUntilEstablished()) << stayingPeer->errors().toStdString();
    ASSERT_TRUE(leavingPeer->waitUntilEstablished()) << leavingPeer->errors().toStdString();

    Recorder browsing;
    NetServiceBrowser browser;
    browser.setDelegate(&browsing);
    browser.searchForServicesOfType(type + ".", "local.");
    ASSERT_TRUE(testenv::waitUntil([&] {
        return published.has("published " + ours) && browsing.foundNamed(ours) && browsing.foundNamed(staying)
            && browsing.foundNamed(leaving);
    }, 15s)) << published.events.join(", ").toStdString() << " / " << browsing.events.join(", ").toStdString();

    DaemonRestarter daemon;
    daemon.restart();
    if (testing::Test::HasFatalFailure())
        return;
    // While the daemon was away our record was not out, and the delegate heard so once.
    EXPECT_EQ(published.count("lost"), 1) << published.events.join(", ").toStdString();
    // avahi-publish ends with its daemon. One peer publishes again at once, the other never does.
    leavingPeer.reset();
    stayingPeer = std::make_unique<Publisher>(staying, type, 7601, QStringList{"who=staying"});
    ASSERT_TRUE(stayingPeer->waitUntilEstablished()) << stayingPeer->errors().toStdString();

    // Our service is published again, with its TXT record, and can still change it.
    ASSERT_TRUE(testenv::waitUntil([&] { return published.count("published " + ours) == 2; }, 20s))
        << published.events.join(", ").toStdString();
    EXPECT_LT(published.events.indexOf("lost"), published.events.lastIndexOf("published " + ours));
    auto seen = waitForBrowsed(type, ours, [](const BrowsedService &s) { return s.txt.contains("gen=1"); });
    ASSERT_TRUE(seen) << "avahi-browse does not see our service after the restart";
    EXPECT_EQ(seen->port, 7600);
    ASSERT_TRUE(service.setTXTRecordData(NetService::dataFromTXTRecordDictionary({{"gen", "2"}})));
    EXPECT_TRUE(waitForBrowsed(type, ours, [](const BrowsedService &s) { return s.txt.contains("gen=2"); }));

    // The browser went on: what came back is not found twice, what did not is reported removed.
    ASSERT_TRUE(testenv::waitUntil([&] { return browsing.has("removed " + leaving); }, 20s))
        << browsing.events.join(", ").toStdString();
    ASSERT_TRUE(testenv::waitUntil([&] {
        QStringList names;
        for (const auto &s : browser.services())
            names << s->name();
        return names.contains(ours) && names.contains(staying);
    }, 20s)) << browsing.events.join(", ").toStdString();
    EXPECT_EQ(browsing.count("found " + ours), 1) << browsing.events.join(", ").toStdString();
    EXPECT_FALSE(browsing.has("removed " + ours)) << browsing.events.join(", ").toStdString();
    EXPECT_FALSE(browsing.has("notSearched"));

    // Resolving works on the new daemon.
    const auto again = browsing.foundNamed(staying);
    Recorder resolving;
    ASSERT_TRUE(resolveAndWait(*again, resolving)) << resolving.events.join(", ").toStdString();
    EXPECT_EQ(again->port(), 7601);
    again->stop();
}
