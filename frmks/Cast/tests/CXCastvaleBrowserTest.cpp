// The process's shared Cast browser against the environment's DNS-SD daemon: one instance, already
// running, that resolves every device it finds without being asked.

#include "Cast/CXCastvaleBrowser.h"
#include "Cast/CXCastvaleServiceMembers.h"
#include "Cast/CXSocketAddress.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace std::chrono_literals;

TEST(CastvaleBrowser, TheSharedBrowserIsOneRunningBrowserThatResolvesWhatItFinds)
{
    const auto shared = CXCastvaleBrowser::sharedCastvaleBrowser();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(CXCastvaleBrowser::sharedCastvaleBrowser(), shared);
    EXPECT_TRUE(shared->resolve());
    EXPECT_NE(CXCastvaleBrowser::init(), shared) << "a browser of one's own is another";

    // Nobody starts it: a device advertised now is found and its addresses known, unasked.
    QProcess publisher;
    publisher.start(QStringLiteral("avahi-publish"), {QStringLiteral("-s"), QStringLiteral("Shared Browser Cast"),
                                                      QStringLiteral("_googlecast._tcp"), QStringLiteral("8009"),
                                                      QStringLiteral("md=Shared Model")});
    ASSERT_TRUE(publisher.waitForStarted());
    std::shared_ptr<CXCastvaleService> found;
    ASSERT_TRUE(testenv::waitUntil([&] {
        for (const auto &service : shared->services())
            if (service->name() == QLatin1String("Shared Browser Cast"))
                found = service;
        return found && !found->addresses().isEmpty();
    }, 30s));
    EXPECT_NE(dynamic_cast<CXCastvaleService_NetService *>(found.get()), nullptr);
    EXPECT_EQ(found->model(), "Shared Model");
    for (const QByteArray &address : found->addresses())
        EXPECT_EQ(CXSocketAddressPort(address), 8009);

    testenv::stopProcess(publisher);
    EXPECT_TRUE(testenv::waitUntil([&] { return !shared->services().contains(found); }, 30s));
}
