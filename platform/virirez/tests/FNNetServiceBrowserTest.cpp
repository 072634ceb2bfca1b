// The base library's service browser posts what avahi-daemon sees, with avahi-publish as the peer.

#include "TestEnv.h"

#include "virirez/FNNetServiceBrowser.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QUuid>

using namespace std::chrono_literals;

TEST(FNNetServiceBrowser, PostsFoundAndRemovedRecordsUntilStopped)
{
    testenv::require("DBUS_SYSTEM_BUS_ADDRESS");
    // The random suffix gives each run its own service name, so a record from another run would
    // fail the name check below.
    const QString name = "ZZ Browsed-" + QUuid::createUuid().toString(QUuid::Id128).left(8);
    QProcess peer;
    peer.start("avahi-publish", {"-s", name, "_zzfnbrowse._tcp", "7700", "k=v"});
    ASSERT_TRUE(peer.waitForStarted());

    FNNetServiceBrowser browser("_zzfnbrowse._tcp.");
    std::vector<std::shared_ptr<NetService>> found, removed;
    std::vector<const void *> senders;
    // Declared after the vectors its handlers fill, so it is destroyed before them.
    NotificationObserver observer;
    observer.observe(FNNetServiceBrowserDidFindServiceNotificationName, nullptr, [&](const Notification &n) {
        senders.push_back(n.object);
        found.push_back(FNNetServiceBrowser::serviceFromNotification(n));
    });
    observer.observe(FNNetServiceBrowserDidRemoveServiceNotificationName, nullptr, [&](const Notification &n) {
        senders.push_back(n.object);
        removed.push_back(FNNetServiceBrowser::serviceFromNotification(n));
    });

    browser.startBrowser();
    browser.startBrowser(); // a second start changes nothing
    ASSERT_TRUE(testenv::waitUntil([&] { return !found.empty(); }, 10s));
    ASSERT_NE(found.front(), nullptr);
    EXPECT_EQ(found.front()->name(), name);
    // The type comes back with its trailing dot, although the peer published it without one.
    EXPECT_EQ(found.front()->type(), "_zzfnbrowse._tcp.");
    EXPECT_EQ(found.front()->domain(), "local.");

    // Stopped: forgotten without removals; started again: found again.
    browser.stopBrowser();
    EXPECT_FALSE(browser.isBrowsing());
    EXPECT_TRUE(removed.empty());
    browser.startBrowser();
    // Stopping dropped the known records, so the service still being published is posted a second
    // time.
    ASSERT_TRUE(testenv::waitUntil([&] { return found.size() == 2; }, 10s));

    // avahi-publish keeps a service registered only while it runs, so ending it is what causes the
    // removal.
    peer.terminate();
    peer.waitForFinished();
    ASSERT_TRUE(testenv::waitUntil([&] { return !removed.empty(); }, 10s));
    // shared_ptr compares addresses: this must be the same object as the second find, not an equal
    // copy.
    EXPECT_EQ(removed.front(), found.back()) << "the removal carries the record that was found";
    EXPECT_EQ(found.size(), 2u);
    for (const void *sender : senders)
        EXPECT_EQ(sender, &browser);
}
