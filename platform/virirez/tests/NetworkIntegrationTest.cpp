// Interfaces made for the test inside the private network namespace of scripts/testenv.

#include "virirez/FNNetwork.h"

#include <TestEnv.h>

#include <gtest/gtest.h>

namespace {

void ip(const QStringList &arguments)
{
    const testenv::ProcessResult result = testenv::run("ip", arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err.constData();
}

QByteArray primaryMAC()
{
    uint8_t bytes[6] = {};
    if (!FNPrimaryMACAddressGetBytes(bytes))
        return {};
    return QByteArray(reinterpret_cast<const char *>(bytes), 6).toHex(':');
}

TEST(PrimaryMACAddress, PrefersAMakerAssignedAddressThenAnInterfaceThatIsUp)
{
    testenv::require("ZZ_TESTENV_RUN"); // changes interfaces: only in the private namespace
    EXPECT_EQ(primaryMAC(), QByteArray()) << "only loopback here";

    ip({"link", "add", "zzv0", "address", "02:00:00:00:00:0a", "type", "veth", "peer", "name", "zzv1",
        "address", "00:16:3e:00:00:0b"});
    EXPECT_EQ(primaryMAC(), QByteArray("00:16:3e:00:00:0b")) << "universal beats local";
    ip({"link", "set", "zzv1", "address", "06:00:00:00:00:0b"});

    // Both local and down: the first in the system's order.
    const QByteArray listing = testenv::run("ip", {"-o", "link", "show"}).out;
    const bool zzv0First = listing.indexOf("zzv0") < listing.indexOf("zzv1");
    const QByteArray first = zzv0First ? "02:00:00:00:00:0a" : "06:00:00:00:00:0b";
    const QByteArray second = zzv0First ? "06:00:00:00:00:0b" : "02:00:00:00:00:0a";
    EXPECT_EQ(primaryMAC(), first);
    ip({"link", "set", zzv0First ? "zzv1" : "zzv0", "up"});
    EXPECT_EQ(primaryMAC(), second) << "an interface that is up wins";
    ip({"link", "del", "zzv0"});
}

} // namespace
