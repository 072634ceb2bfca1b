// Browsing and publishing survive a restart of avahi-daemon. This binary runs in an environment
// of its own (scripts/testenv around it), because it ends the environment's daemon and starts a
// new one as its own child.

#include "DnssdTestSupport.h"
#include "TestEnv.h"

#include "dnssd/NetService.h"
#include "dnssd/NetServiceBrowser.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <csignal>
#include <sys/types.h>

using namespace std::chrono_literals;
using namespace dnssdtest;

namespace {

// The environment's avahi-daemon, replaced by one of ours.
class DaemonRestarter
{
public:
    ~DaemonRestarter() { testenv::stopProcess(m_daemon); }

    // Ends the running daemon (its pid file lives in the environment's private /run), waits until
    // it is gone, and starts a new one with the environment's configuration.
    void restart()
    {
        QFile pidFile("/run/avahi-daemon/pid");
        ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly)) << "no avahi-daemon pid file: not inside scripts/testenv?";
        const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
        ASSERT_GT(pid, 1);
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        ASSERT_TRUE(comm.open(QIODevice::ReadOnly));
        ASSERT_EQ(comm.readAll().trimmed(), "avahi-daemon") << "the pid file names another process";
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(testenv::waitUntil([] { return !QFile::exists("/run/avahi-daemon/pid"); }, 10s))
            << "the old daemon did not end";
        // The daemon is away for a moment, as after a crash or an update.
        testenv::waitUntil([] { return false; }, 500ms);

        const QString run = testenv::require("ZZ_TESTENV_RUN");
        m_daemon.setProcessChannelMode(QProcess::MergedChannels);
        m_daemon.start("avahi-daemon", {"-f", run + "/avahi.conf", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                        "--no-proc-title", "--debug"});
        ASSERT_TRUE(m_daemon.waitForStarted(5000));
        QByteArray log;
        ASSERT_TRUE(testenv::waitUntil([&] {
            log += m_daemon.readAll();
            return log.contains("Server startup complete");
        }, 15s)) << log.toStdString();
    }

private:
    QProcess m_daemon;
};

} // namespace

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
    // avahi-publish ends with its daemon. One peer publishes again at once, the other never does.
    leavingPeer.reset();
    stayingPeer = std::make_unique<Publisher>(staying, type, 7601, QStringList{"who=staying"});
    ASSERT_TRUE(stayingPeer->waitUntilEstablished()) << stayingPeer->errors().toStdString();

    // Our service is published again, with its TXT record, and can still change it.
    ASSERT_TRUE(testenv::waitUntil([&] { return published.count("published " + ours) == 2; }, 20s))
        << published.events.join(", ").toStdString();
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
