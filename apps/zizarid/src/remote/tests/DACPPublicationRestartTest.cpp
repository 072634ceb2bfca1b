// The DACP publication while the DNS-SD daemon goes away and comes back. This binary runs in an
// environment of its own (scripts/testenv around it): it ends the environment's daemon.

#include "DnssdTestSupport.h"
#include "TestEnv.h"

#include "foundation/RunLoop.h"
#include "remote/CWDACPServer.h"
#include "remote/CWRemoteControlUnit.h"
#include "virirez/FNErrorWindow.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

// Receivers cannot find a server whose record is gone: the unit answers port 0 and tells the user
// once; when the daemon is back the record is out again under the same name and port.
TEST(DACPPublicationRestart, AWithdrawnPublicationIsNotReportedAsLive)
{
    auto presenter = std::make_shared<FNHeadlessErrorPresenter>();
    FNErrorWindow::setPresenter(presenter);
    CWRemoteControlUnit::Environment environment;
    environment.dacpIdentifier = [] { return QStringLiteral("0A0B0C0D0E0F1011"); };
    CWRemoteControlUnit unit(std::move(environment));
    unit.setEnabled(true);
    ASSERT_TRUE(unit.DACPServer());
    const quint16 port = unit.DACPServer()->port();
    ASSERT_TRUE(testenv::waitUntil([&] {
        return unit.DACPServer()->servicePublisher()->publicationStatus() == CWDACPServicePublisher::Published;
    }, 10s));
    EXPECT_EQ(unit.DACPPort(), port);

    dnssdtest::DaemonRestarter daemon;
    daemon.stop();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_TRUE(testenv::waitUntil([&] { return unit.DACPPort() == 0; }, 10s));
    testenv::waitUntil([] { return false; }, 1500ms);
    EXPECT_EQ(presenter->presentations().size(), 1u) << "reported not once while the daemon was away";
    ASSERT_TRUE(unit.DACPServer()) << "the server stopped";

    daemon.start();
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_TRUE(testenv::waitUntil([&] { return unit.DACPPort() == port; }, 20s));
    const auto seen = dnssdtest::waitForBrowsed(QStringLiteral("_dacp._tcp"), QStringLiteral("iTunes_Ctrl_0A0B0C0D0E0F1011"));
    ASSERT_TRUE(seen) << "not published again";
    EXPECT_EQ(seen->port, port);
    EXPECT_EQ(presenter->presentations().size(), 1u);

    // A second outage is a new one to tell.
    daemon.stop();
    EXPECT_TRUE(testenv::waitUntil([&] { return unit.DACPPort() == 0 && presenter->presentations().size() == 2; }, 10s));
    daemon.start();
    EXPECT_TRUE(testenv::waitUntil([&] { return unit.DACPPort() == port; }, 20s));
    FNErrorWindow::setPresenter(nullptr);
}
