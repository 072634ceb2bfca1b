// Reverse lookups against the environment's avahi-daemon, checked with avahi-resolve: the name
// that answers for an address, and an address of no IP family refused.
#include "DnssdTestSupport.h"
#include "TestEnv.h"

#include "dnssd/AddressResolver.h"
#include "dnssd/NetService.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace std::chrono_literals;

TEST(AddressResolver, FindsTheNameAvahiResolveFinds)
{
    // avahi-resolve prints the address and the name with a tab between them, so a hit gives
    // exactly two fields. The assertion ends the test on any other output, before fields[1] is
    // read below.
    const auto peer = testenv::run("avahi-resolve", {"-a", "127.0.0.1"}, 20s);
    const QList<QByteArray> fields = peer.out.trimmed().split('\t');
    ASSERT_EQ(fields.size(), 2) << peer.out.constData() << peer.err.constData();

    // The same address as given to avahi-resolve: htonl stores INADDR_LOOPBACK (0x7f000001) as the
    // bytes 127, 0, 0, 1.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(5000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QStringList names;
    std::vector<Error> errors;
    // The callback writes to `names` and `errors` by reference. Both are declared before the
    // resolver and so are destroyed after it.
    dnssd::AddressResolver resolver(QByteArray(reinterpret_cast<const char *>(&address), sizeof address),
                                    [&](const QString &name, const ErrorOr &error) {
                                        if (error)
                                            errors.push_back(*error);
                                        else
                                            names << name;
                                    });
    // Waiting for either outcome lets an error end the wait at once instead of using up the 15
    // seconds.
    EXPECT_TRUE(testenv::waitUntil([&] { return !names.isEmpty() || !errors.empty(); }, 15s));
    EXPECT_EQ(names, QStringList{QString::fromUtf8(fields[1])});
    EXPECT_TRUE(errors.empty());
}

TEST(AddressResolver, AnAddressOfAnotherFamilyIsRefused)
{
    // A complete socket address whose only fault is its family, so a refusal cannot be put down to
    // missing bytes.
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::vector<Error> errors;
    dnssd::AddressResolver resolver(QByteArray(reinterpret_cast<const char *>(&local), sizeof local),
                                    [&](const QString &, const ErrorOr &error) {
                                        if (error)
                                            errors.push_back(*error);
                                    });
    EXPECT_TRUE(errors.empty()) << "reported on a later pass, not from inside the constructor";
    // Fatal on timeout, because errors[0] below needs an element.
    ASSERT_TRUE(testenv::waitUntil([&] { return !errors.empty(); }));
    EXPECT_TRUE(errors[0].is(NSNetServicesErrorDomain, NSNetServicesBadArgumentError));
}
