// What the browser window shows of a service as text: the type a meta-browse result stands for,
// the addresses, and the TXT record.

#include "dnssd/NetService.h"
#include "zuruvur/NPServiceText.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace {

/// A socket address as a resolved service holds it: sockaddr_in for AF_INET, sockaddr_in6 else.
QByteArray socketAddress(int family, const char *text, quint16 port)
{
    // Both structures start zeroed, so padding, flow information and scope are zero and equal
    // arguments give equal bytes.
    sockaddr_in in{};
    sockaddr_in6 in6{};
    if (family == AF_INET) {
        in.sin_family = AF_INET;
        // Ports are held in network byte order, hence htons.
        in.sin_port = htons(port);
        // The result is not checked, so the text has to be a valid address of the given family.
        inet_pton(AF_INET, text, &in.sin_addr);
        // QByteArray copies the bytes, so the local structure may go out of scope.
        return QByteArray(reinterpret_cast<const char *>(&in), sizeof in);
    }
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    inet_pton(AF_INET6, text, &in6.sin6_addr);
    return QByteArray(reinterpret_cast<const char *>(&in6), sizeof in6);
}

QByteArray ipv4(const char *text, quint16 port) { return socketAddress(AF_INET, text, port); }
QByteArray ipv6(const char *text, quint16 port) { return socketAddress(AF_INET6, text, port); }

/// TXT wire form of the keys and values (a null value: a key without "=").
QByteArray txt(const TXTRecordDictionary &dictionary)
{
    return NetService::dataFromTXTRecordDictionary(dictionary);
}

} // namespace

TEST(ServiceText, MetaBrowseResultsStandForTheTypeWithoutTheDomain)
{
    const struct {
        const char *name, *type, *expected;
    } cases[] = {
        {"_raop", "_tcp.local.", "_raop._tcp."},
        {"_googlecast", "_tcp.local.", "_googlecast._tcp."},
        {"_sleep-proxy", "_udp.local.", "_sleep-proxy._udp."},
        // Cut before the first "local." only; a type without it is kept whole.
        {"_x", "_tcp.local.local.", "_x._tcp."},
        {"_x", "_tcp.", "_x._tcp."},
    };
    // The dot before "local." survives the cut: "_tcp.local.local." becomes "_tcp.", and joining
    // "_x" to it with a dot gives "_x._tcp.".
    for (const auto &c : cases)
        EXPECT_EQ(NPServiceTypeFromNameAndType(c.name, c.type).toStdString(), c.expected) << c.name << " " << c.type;
}

TEST(ServiceText, AddressesArePresentedOnePerLineAndTheUnpresentableLeftOut)
{
    // The left-out entries fail in different ways. The 18 bytes are long enough but name another
    // family; the IPv6 address cut to 12 bytes has its family but not its whole address; a single
    // byte does not even hold the two-byte family. None leaves an empty line, and the last line
    // has no line break.
    const struct {
        const char *what;
        QList<QByteArray> addresses;
        const char *expected;
    } cases[] = {
        {"none", {}, ""},
        {"IPv4 without its port", {ipv4("192.168.1.20", 7000)}, "192.168.1.20"},
        {"IPv6 compressed", {ipv6("fe80::1:2", 7000)}, "fe80::1:2"},
        {"both, in the order given", {ipv4("10.0.0.1", 1), ipv6("::1", 1), ipv4("127.0.0.1", 2)},
         "10.0.0.1\n::1\n127.0.0.1"},
        {"another family between them", {ipv4("10.0.0.1", 1), QByteArray("\x01\x00junkjunkjunkjunk", 18), ipv6("::2", 1)},
         "10.0.0.1\n::2"},
        {"a truncated IPv6 address", {ipv6("::1", 1).left(12), ipv4("10.0.0.2", 1)}, "10.0.0.2"},
        {"too short to hold a family", {QByteArray("\x02", 1)}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NPAddressesText(c.addresses).toStdString(), c.expected) << c.what;
}

TEST(ServiceText, TXTRecordsListTheirKeysSortedWithoutRegardToCase)
{
    // A flag and an empty value read the same, "flag = " and "pw = ". The five bytes with 0xff,
    // which never occurs in UTF-8, become one group of four and one of one. The literal
    // "K\xc3\xbc" is split from "che" because the hex escape would otherwise take in the "c".
    const struct {
        const char *what;
        QByteArray data;
        const char *expected;
    } cases[] = {
        {"no TXT data", {}, ""},
        {"sorted case-insensitively", txt({{"Zeta", "1"}, {"alpha", "2"}, {"Beta", "3"}}),
         "alpha = 2\nBeta = 3\nZeta = 1\n"},
        {"an empty value and a flag", txt({{"pw", ""}, {"flag", QByteArray()}}), "flag = \npw = \n"},
        {"UTF-8 text", txt({{"name", "K\xc3\xbc" "che"}}), "name = K\xc3\xbc" "che\n"},
        {"bytes that are not UTF-8, in groups of four", txt({{"pk", "\x01\x02\xff\xfe\x10"}, {"a", "b"}}),
         "a = b\npk = <0102fffe 10>\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NPTXTRecordText(c.data).toStdString(), c.expected) << c.what;
}
