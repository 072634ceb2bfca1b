/*
 * Checks how one IPv4 and one IPv6 socket come to share a port, how socket addresses turn into
 * text or get another port, which host addresses are listed, and which MAC address names the
 * computer. The binding cases use real sockets and read back from the kernel what was bound, while
 * small guard types hold a port occupied or close what the call handed out. The address cases are
 * tables of raw sockaddr bytes built by lambdas. The MAC case runs this same binary again in new
 * network namespaces, so its one body has a parent path and a child path.
 */
#include "virirez/FNNetwork.h"

#include <TestEnv.h>

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Asks the kernel for the bound port, in host byte order, so that the port a call returned can be
// compared with what really happened. Gives -1 when getsockname fails, as it does for a descriptor
// of -1.
int portOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port);
    // Whatever is not AF_INET is read as IPv6; the callers here pass sockets of these two families
    // only.
    return ntohs(reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port);
}

// The address starts zeroed, so a failed getsockname gives AF_UNSPEC, which matches neither family
// the tests expect.
int familyOf(int fd)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return address.ss_family;
}

// A socket of one family holding a port the system picked; closed on destruction.
struct Occupier {
    // The zeroed address stands for the wildcard address and port 0, which makes the kernel choose
    // a free port; portOf then finds out which one it was.
    Occupier(int family, int type)
    {
        fd = socket(family, type, 0);
        const int on = 1;
        // Without this, a wildcard IPv6 socket can claim the port for IPv4 too, and a case meant
        // to block one family would block both.
        if (family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_storage address{};
        address.ss_family = sa_family_t(family);
        bind(fd, reinterpret_cast<sockaddr *>(&address),
             family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        if (type == SOCK_STREAM)
            listen(fd, 1);
        port = portOf(fd);
    }
    ~Occupier() { close(fd); }
    int fd = -1;
    int port = -1;
};

// Owns the two descriptors that FNBindSocketsToPort writes through its pointers. -1 marks an empty
// slot, so a refused call leaves nothing to close, and a failed ASSERT that returns early still
// releases what was bound.
struct Bound {
    ~Bound()
    {
        if (v4 >= 0)
            close(v4);
        if (v6 >= 0)
            close(v6);
    }
    int v4 = -1;
    int v6 = -1;
};

// One family's port is occupied and the call is told to start right there. With 40000 taken in
// IPv6 only, for example, IPv4 could still have 40000, yet both sockets must end up together on
// 40001 or later.
TEST(BindSocketsToPort, FirstPortTakenInEitherFamilyMovesBothToTheNextFreeOne)
{
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        for (int takenFamily : {AF_INET, AF_INET6}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " taken family " << takenFamily);
            Occupier taken(takenFamily, type);
            ASSERT_GT(taken.port, 0);
            Bound b;
            const int port = FNBindSocketsToPort(&b.v4, &b.v6, type, taken.port);
            ASSERT_GT(port, taken.port);
            // The bound is exclusive: the highest port accepted is the first one plus
            // FNBindSocketsPortAttempts - 1, so the occupied port counts as one of the attempts.
            EXPECT_LT(port, taken.port + FNBindSocketsPortAttempts);
            ASSERT_GE(b.v4, 0);
            ASSERT_GE(b.v6, 0) << "this host has IPv6 on loopback";
            EXPECT_EQ(portOf(b.v4), port);
            EXPECT_EQ(portOf(b.v6), port);
            EXPECT_EQ(familyOf(b.v4), AF_INET);
            EXPECT_EQ(familyOf(b.v6), AF_INET6);
            // Starts at 0, so only the kernel's answer can make it 1.
            int v6only = 0;
            socklen_t length = sizeof v6only;
            getsockopt(b.v6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &length);
            EXPECT_EQ(v6only, 1);
            int socketType = 0;
            // getsockopt takes length as the buffer size and writes the result's size into it, so
            // it is set again before each reuse.
            length = sizeof socketType;
            getsockopt(b.v4, SOL_SOCKET, SO_TYPE, &socketType, &length);
            EXPECT_EQ(socketType, type);
        }
    }
}

TEST(BindSocketsToPort, FreeFirstPortIsTakenAsIsAndNoneLetsTheSystemPick)
{
    int free = 0;
    {
        // The probe only learns a free port number. Its scope must end before the call below, or
        // the port would still be occupied and the search would move on.
        Occupier probe(AF_INET, SOCK_DGRAM);
        free = probe.port;
    }
    Bound exact;
    EXPECT_EQ(FNBindSocketsToPort(&exact.v4, &exact.v6, SOCK_DGRAM, free), free);

    // Both values mean no preference. Asking the system separately for each family would normally
    // give two unrelated numbers, so the point is that both sockets report the one port returned.
    for (int any : {-1, 0}) {
        Bound picked;
        const int port = FNBindSocketsToPort(&picked.v4, &picked.v6, SOCK_STREAM, any);
        EXPECT_GT(port, 0);
        EXPECT_EQ(portOf(picked.v4), port);
        EXPECT_EQ(portOf(picked.v6), port);
    }
}

TEST(BindSocketsToPort, LoopbackScopeBindsTheLoopbackAddressesAlone)
{
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        for (FNBindAddress where : {FNBindAddress::Any, FNBindAddress::Loopback}) {
            Bound b;
            ASSERT_GT(FNBindSocketsToPort(&b.v4, &b.v6, type, 0, where), 0);
            ASSERT_GE(b.v6, 0) << "this host has IPv6 on loopback";
            sockaddr_in v4{};
            socklen_t length = sizeof v4;
            getsockname(b.v4, reinterpret_cast<sockaddr *>(&v4), &length);
            sockaddr_in6 v6{};
            length = sizeof v6;
            getsockname(b.v6, reinterpret_cast<sockaddr *>(&v6), &length);
            const bool loopback = where == FNBindAddress::Loopback;
            // The INADDR constants are in host byte order, hence ntohl; the IN6 macros look at the
            // address bytes as they are.
            EXPECT_EQ(ntohl(v4.sin_addr.s_addr), loopback ? INADDR_LOOPBACK : INADDR_ANY);
            EXPECT_TRUE(loopback ? IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr) : IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr));
        }
    }
}

TEST(BindSocketsToPort, RefusalsLeaveNoSockets)
{
    Bound b;
    // Cleared first, so that a leftover errno cannot pass for the refusal's own EINVAL.
    errno = 0;
    EXPECT_EQ(FNBindSocketsToPort(&b.v4, &b.v6, SOCK_RAW, 5000), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(b.v4, -1);
    EXPECT_EQ(b.v6, -1);
    // A port has 16 bits, so 65535 is the highest. Cut to 16 bits, 70000 would turn into 4464 and
    // bind a port nobody asked for.
    EXPECT_EQ(FNBindSocketsToPort(&b.v4, &b.v6, SOCK_DGRAM, 70000), -1);
}

TEST(StringForIPAddress, Table)
{
    // The port is set to a nonzero value so that it would show if it slipped into the text.
    auto v4 = [](const char *text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7000);
        inet_pton(AF_INET, text, &a.sin_addr);
        return QByteArray(reinterpret_cast<const char *>(&a), sizeof a);
    };
    auto v6 = [](const char *text, uint32_t scope) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(7000);
        a.sin6_scope_id = scope;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        return QByteArray(reinterpret_cast<const char *>(&a), sizeof a);
    };
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // The scope of a link-local address is an interface index. One that exists is printed by name,
    // as in %lo, and 99999 is expected back as a number; if_nametoindex gives 0 for an unknown
    // name.
    const unsigned loopbackIndex = if_nametoindex("lo");
    ASSERT_GT(loopbackIndex, 0u);

    const std::pair<QByteArray, QString> cases[] = {
        {v4("192.0.2.1"), "192.0.2.1"},
        {v4("0.0.0.0"), "0.0.0.0"},
        {v6("2001:db8::1", 0), "2001:db8::1"},
        {v6("::1", 0), "::1"},
        {v6("::ffff:192.0.2.7", 0), "::ffff:192.0.2.7"},
        {v6("fe80::1", loopbackIndex), "fe80::1%lo"},
        {v6("fe80::1", 99999), "fe80::1%99999"},
        {QByteArray(reinterpret_cast<const char *>(&local), sizeof local), ""},
        {v6("2001:db8::1", 0).left(12), ""}, // too short for its family
        {QByteArray(), ""},
    };
    for (const auto &[bytes, expected] : cases) {
        EXPECT_EQ(FNStringForIPAddress(bytes), expected) << expected.toStdString();
        // The pointer overload gets no length and has only the family to go by. The 12-byte and
        // the empty entry are kept from it, because it could read past their end.
        if (bytes.size() >= qsizetype(sizeof(sockaddr_in))) {
            EXPECT_EQ(FNStringForIPAddress(reinterpret_cast<const sockaddr *>(bytes.constData())), expected);
        }
    }
    EXPECT_EQ(FNStringForIPAddress(static_cast<const sockaddr *>(nullptr)), QString());
}

// Each result is compared byte for byte with an address built afresh with port 3689, so leftover
// padding, a flow label or extra length makes the case fail.
TEST(AddressWithPort, Table)
{
    auto v4 = [](const char *text, uint16_t port, const char *zero = "") {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, text, &a.sin_addr);
        // The copy is capped at the eight bytes of sin_zero; "junk" fills four of them.
        std::memcpy(a.sin_zero, zero, std::min(std::strlen(zero), sizeof a.sin_zero));
        return QByteArray(reinterpret_cast<const char *>(&a), sizeof a);
    };
    auto v6 = [](const char *text, uint16_t port, uint32_t scope, uint32_t flow = 0) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_scope_id = scope;
        a.sin6_flowinfo = htonl(flow);
        inet_pton(AF_INET6, text, &a.sin6_addr);
        return QByteArray(reinterpret_cast<const char *>(&a), sizeof a);
    };
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // A peer address as getpeername leaves it in a sockaddr_storage: the family's bytes, then zeros.
    const QByteArray stored = v4("127.0.0.1", 52000) + QByteArray(sizeof(sockaddr_storage) - sizeof(sockaddr_in), '\0');

    // The sockaddr_storage case goes in with 128 bytes and must come out with the 16 of a
    // sockaddr_in, so that equal peers give equal bytes however they were stored.
    const struct {
        const char *name;
        QByteArray address;
        QByteArray expected;
    } cases[] = {
        {"IPv4", v4("192.0.2.1", 7000), v4("192.0.2.1", 3689)},
        {"IPv4 in a whole sockaddr_storage", stored, v4("127.0.0.1", 3689)},
        {"IPv4 with stray padding", v4("192.0.2.1", 7000, "junk"), v4("192.0.2.1", 3689)},
        {"IPv6 keeps its scope", v6("fe80::1", 7000, 3), v6("fe80::1", 3689, 3)},
        {"IPv6 flow label is no part of the address", v6("2001:db8::1", 7000, 0, 0x12345), v6("2001:db8::1", 3689, 0)},
        {"another family", QByteArray(reinterpret_cast<const char *>(&local), sizeof local), QByteArray()},
        {"too short for its family", v6("2001:db8::1", 7000, 0).left(12), QByteArray()},
        {"none", QByteArray(), QByteArray()},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FNAddressWithPort(c.address, 3689).toHex().toStdString(), c.expected.toHex().toStdString())
            << c.name;
    }
}

TEST(HostAddresses, ListsByFamily)
{
    const QStringList v4 = FNIPAddressList();
    const QStringList v6 = FNIPv6AddressList();
    EXPECT_TRUE(v4.contains("127.0.0.1")) << v4.join(' ').toStdString();
    EXPECT_TRUE(v6.contains("::1")) << v6.join(' ').toStdString();
    for (const QString &a : v4)
        EXPECT_FALSE(a.contains(':'));
    for (const QString &a : v6)
        EXPECT_TRUE(a.contains(':'));
    EXPECT_FALSE(FNIsFirewallGoingToCauseProblems());
}

// Which interface names this computer is settled in a network namespace of its own, made for each
// case with a veth pair whose two ends get the case's addresses and states. The test binary runs
// again in there (ZZ_EXPECTED_MAC tells it what to find) and answers through its exit status.
TEST(HostAddresses, PrimaryMACAddressPrefersAMakersAddressThenAnInterfaceThatIsUp)
{
    // Set only for the child, which checks its namespace and returns. Without that return, each
    // child would go on to start children of its own.
    const QByteArray expectedInChild = qgetenv("ZZ_EXPECTED_MAC");
    if (!expectedInChild.isEmpty()) {
        // No case uses this pattern, so the buffer shows whether the function wrote to it.
        uint8_t bytes[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        const bool found = FNPrimaryMACAddressGetBytes(bytes);
        const std::string got = QByteArray(reinterpret_cast<const char *>(bytes), 6).toHex(':').toStdString();
        if (expectedInChild == "none") {
            EXPECT_FALSE(found) << got;
            EXPECT_EQ(got, "ee:ee:ee:ee:ee:ee") << "the bytes are left alone when there is none";
        } else {
            EXPECT_TRUE(found);
            EXPECT_EQ(got, expectedInChild.toStdString());
        }
        return;
    }

    // The addresses and link states of zzmac0 and zzmac1. A null first means that no pair is made
    // and the namespace has only its loopback.
    struct Case {
        const char *what;
        const char *first, *firstState, *second, *secondState;
        const char *expected;
    };
    // The 0x02 bit of the first byte marks a locally administered address: 00:16:3e has it clear,
    // 02:5a has it set.
    const Case cases[] = {
        {"a maker's address wins over one that is up", "00:16:3e:5a:00:01", "down", "02:5a:00:00:00:02", "up",
         "00:16:3e:5a:00:01"},
        {"of locally administered ones, the interface that is up", "02:5a:00:00:00:01", "down",
         "02:5a:00:00:00:02", "up", "02:5a:00:00:00:02"},
        {"loopback alone names nothing", nullptr, nullptr, nullptr, nullptr, "none"},
    };
    const QString self = QCoreApplication::applicationFilePath();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Stops at the first failing ip command, so the check never runs on a half-made setup.
        QString script = QStringLiteral("set -e; ");
        if (c.first) {
            // Both addresses come before both states here, unlike the field order of Case.
            script += QStringLiteral("ip link add zzmac0 address %1 type veth peer name zzmac1 address %2; "
                                     "ip link set zzmac0 %3; ip link set zzmac1 %4; ")
                          .arg(c.first, c.second, c.firstState, c.secondState);
        }
        // sh -c takes the word after the script as $0, here the path of this binary. exec replaces
        // the shell, so the exit status is the child test's own, and the filter picks just this
        // test.
        script += QStringLiteral("ZZ_EXPECTED_MAC=%1 exec \"$0\" --gtest_filter=%2.%3")
                      .arg(c.expected, testing::UnitTest::GetInstance()->current_test_info()->test_suite_name(),
                           testing::UnitTest::GetInstance()->current_test_info()->name());
        const testenv::ProcessResult r = testenv::run("unshare", {"--net", "sh", "-c", script, self});
        EXPECT_EQ(r.exitCode, 0) << r.out.toStdString() << r.err.toStdString();
    }
}

} // namespace
