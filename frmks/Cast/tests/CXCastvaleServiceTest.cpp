// The Cast device records: the property-list forms of the three kinds and the malformed ones
// refused, equality, the model, and the resolutions that need no daemon (a socket address, a
// host name without a time-out).

#include "Cast/CXCastvaleService.h"
#include "Cast/CXCastvaleServiceMembers.h"
#include "Cast/CXSocketAddress.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QThread>

#include <mutex>
#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;

// One resolution's answer and the thread it came on.
class Resolution
{
public:
    // The closure holds a bare pointer to this object, so a Resolution must stay alive until its
    // answer has come; the tests call wait() before it leaves scope.
    CXCastvaleService::ResolveCompletion completion()
    {
        return [this](const QList<QByteArray> &addresses) {
            // List and thread are stored under one lock, so whoever sees the list also sees the
            // thread that brought it.
            std::lock_guard lock(m_lock);
            m_addresses = addresses;
            m_thread = QThread::currentThread();
        };
    }
    // Gives nullopt if nothing came within 20 seconds, which keeps "no answer" apart from
    // "answered with an empty list".
    std::optional<QList<QByteArray>> wait()
    {
        // The predicate locks afresh at each poll and lets go in between; a lock held across the
        // wait would shut the completion out.
        testenv::waitUntil([&] { std::lock_guard lock(m_lock); return m_addresses.has_value(); }, 20s);
        std::lock_guard lock(m_lock);
        return m_addresses;
    }
    // Null until an answer has come, so call it after wait(). The pointer is for comparing, not
    // for dereferencing: the answering thread may have ended.
    QThread *thread()
    {
        std::lock_guard lock(m_lock);
        return m_thread;
    }

private:
    std::mutex m_lock;
    std::optional<QList<QByteArray>> m_addresses;
    QThread *m_thread = nullptr;
};

QByteArray ipv4(uint8_t last, uint16_t port)
{
    return CXSocketAddressMakeIPv4(std::array<uint8_t, 4>{127, 0, 0, last}, port);
}

} // namespace

TEST(CastvaleService, PlistFormsGiveTheirKindBack)
{
    const QVariantMap forms[] = {
        {{"class", "HostName"}, {"name", "cast.example"}},
        {{"class", "NetService"}, {"domain", "local."}, {"name", "Hall"}, {"type", "_googlecast._tcp."}},
        {{"class", "SocketAddress"}, {"address", ipv4(1, 8009)}},
    };
    for (const QVariantMap &form : forms) {
        const auto service = CXCastvaleService::initWithPlistRepresentation(form);
        // Fatal, because the lines below dereference the service.
        ASSERT_NE(service, nullptr) << form.value("class").toString().toStdString();
        // The whole map is compared, so an added key fails as surely as a lost one.
        EXPECT_EQ(service->plistRepresentation().toMap(), form);
        EXPECT_TRUE(service->isEqual(*CXCastvaleService::initWithPlistRepresentation(form)));
        EXPECT_EQ(service->model(), "<unknown>");
    }
    // Each form gives the cluster's member for its kind, as the initialisers do.
    EXPECT_NE(dynamic_cast<CXCastvaleService_HostName *>(CXCastvaleService::initWithPlistRepresentation(forms[0]).get()), nullptr);
    EXPECT_NE(dynamic_cast<CXCastvaleService_NetService *>(CXCastvaleService::initWithPlistRepresentation(forms[1]).get()), nullptr);
    EXPECT_NE(dynamic_cast<CXCastvaleService_SocketAddress *>(CXCastvaleService::initWithPlistRepresentation(forms[2]).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<CXCastvaleService_HostName *>(CXCastvaleService::initWithHostName("cast.example").get()), nullptr);
    EXPECT_NE(dynamic_cast<CXCastvaleService_NetService *>(
                  CXCastvaleService::initWithNetService("local.", "_googlecast._tcp.", "Hall").get()),
              nullptr);
    EXPECT_NE(dynamic_cast<CXCastvaleService_SocketAddress *>(CXCastvaleService::initWithSocketAddress(ipv4(1, 8009)).get()),
              nullptr);
    // The name depends on the kind: the host name as given, the instance name without its type and
    // domain, or the address and port written out.
    EXPECT_EQ(CXCastvaleService::initWithPlistRepresentation(forms[0])->name(), "cast.example");
    EXPECT_EQ(CXCastvaleService::initWithPlistRepresentation(forms[1])->name(), "Hall");
    EXPECT_EQ(CXCastvaleService::initWithPlistRepresentation(forms[2])->name(), "127.0.0.1:8009");
    EXPECT_FALSE(CXCastvaleService::initWithPlistRepresentation(forms[0])->isEqual(
        *CXCastvaleService::initWithPlistRepresentation(forms[2])));
}

TEST(CastvaleService, MalformedFormsGiveNoService)
{
    QByteArray shortIPv6 = ipv4(1, 8009);
    shortIPv6[1] = char(AF_INET6); // an IPv6 family on 16 bytes: reading it would run past the end
    // A valid address with 8 bytes too many, 24 instead of 16: the size has to fit the family
    // exactly, not just be large enough.
    QByteArray longIPv4 = ipv4(1, 8009) + QByteArray(8, '\0');
    // Family and port take 4 bytes and the IPv4 address the next 4, so 7 bytes cut off its last
    // number.
    QByteArray truncated = ipv4(1, 8009).left(7);
    const QVariant forms[] = {
        QVariant(),
        QVariant(QStringLiteral("HostName")),
        QVariantMap{{"class", "Other"}, {"name", "x"}},
        QVariantMap{{"class", "HostName"}},
        QVariantMap{{"class", "HostName"}, {"name", 7}},
        QVariantMap{{"class", "NetService"}, {"name", "Hall"}, {"type", "_googlecast._tcp."}},
        QVariantMap{{"class", "NetService"}, {"domain", "local."}, {"name", "Hall"}, {"type", QByteArray("x")}},
        QVariantMap{{"class", "SocketAddress"}, {"address", "127.0.0.1"}},
        QVariantMap{{"class", "SocketAddress"}, {"address", shortIPv6}},
        QVariantMap{{"class", "SocketAddress"}, {"address", longIPv4}},
        QVariantMap{{"class", "SocketAddress"}, {"address", truncated}},
        QVariantMap{{"class", "SocketAddress"}, {"address", QByteArray()}},
    };
    for (const QVariant &form : forms)
        EXPECT_EQ(CXCastvaleService::initWithPlistRepresentation(form), nullptr) << form.toString().toStdString();
}

TEST(CastvaleService, ModelIsTheRecordsMdUnlessEmpty)
{
    // A TXT record entry is a length byte and then its text: 0x0a is 10, the length of
    // "md=Chromey", which makes 11 bytes in all.
    EXPECT_EQ(CXCastvaleService::initWithNetService("local.", "_googlecast._tcp.", "A", QByteArray("\x0amd=Chromey", 11))->model(),
              "Chromey");
    // The key is there but its value is empty (length 3, "md="), and this counts as no model.
    EXPECT_EQ(CXCastvaleService::initWithNetService("local.", "_googlecast._tcp.", "B", QByteArray("\x03md=", 4))->model(),
              "<unknown>");
    EXPECT_EQ(CXCastvaleService::initWithNetService("local.", "_googlecast._tcp.", "C")->model(), "<unknown>");
}

TEST(CastvaleService, ResolutionsAnswerOnAnotherThread)
{
    const auto address = CXCastvaleService::initWithSocketAddress(ipv4(9, 8009));
    Resolution direct;
    // The address is known already, yet the answer still comes through the completion on another
    // thread, so a caller must not expect it to run on its own.
    address->resolveWithTimeout(5, direct.completion());
    EXPECT_EQ(direct.wait(), QList<QByteArray>{ipv4(9, 8009)});
    EXPECT_NE(direct.thread(), QThread::currentThread());

    // No time-out: the look-up's answer, however long it takes, then kept.
    const auto host = CXCastvaleService::initWithHostName(QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(host->addresses().isEmpty());
    Resolution first;
    host->resolveWithTimeout(0, first.completion());
    // Only a host was given; port 8009 is filled in by the service. A numeric host keeps the
    // look-up independent of any name server.
    EXPECT_EQ(first.wait(), QList<QByteArray>{ipv4(1, 8009)});
    EXPECT_EQ(host->addresses(), QList<QByteArray>{ipv4(1, 8009)});
    Resolution cached;
    host->resolveWithTimeout(0, cached.completion());
    // A second request still answers through its completion, with the same single address and not
    // a list that has grown.
    EXPECT_EQ(cached.wait(), QList<QByteArray>{ipv4(1, 8009)});
}
