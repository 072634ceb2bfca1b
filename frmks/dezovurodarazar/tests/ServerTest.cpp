// The receiver's server in the test environment: what avahi-browse sees of its advertisement
// (the exact TXT record, renaming after a real collision with another publisher, nothing while
// it cannot listen), one admitted session and the exact 453 answer to any other sender, and a
// session that ends without holding up the main loop.
#include "DnssdTestSupport.h"
#include "SessionTestSupport.h"
#include "TestEnv.h"

#include "RSATestKeyPair.h"

#include "dezovurodarazar/SVSConnection.h"
#include "dezovurodarazar/SVSReceiverRSAKey.h"
#include "dezovurodarazar/SVSServer.h"
#include "dezovurodarazar/SVSSocket.h"
#include "foundation/NotificationCenter.h"
#include "virirez/FNApplicationInfo.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

using namespace receivertest;

namespace {

const QString kRAOP = QStringLiteral("_raop._tcp");
const QString kTestMAC = QStringLiteral("02a0b0c0d0e0"); // upper-cased in the name

// Writes down the server's callbacks in the order they come. Errors go into events as well as into
// errors, so a test that compares the whole event list also shows that no error came in between.
struct RecordingDelegate : SVSServerDelegate
{
    QString name;
    QStringList events;
    std::vector<Error> errors;
    std::vector<std::shared_ptr<SVSConnection>> accepted;

    // Returns the current value of name, so a test renames the receiver by changing that field and
    // then calling noteServerNameChanged().
    QString nameForServer(SVSServer &) override { return name; }
    SVSMetersBlock metersBlockForServer(SVSServer &) override { return {}; }
    void serverDidAcceptConnection(SVSServer &, const std::shared_ptr<SVSConnection> &c) override
    {
        events << QStringLiteral("accepted");
        // The shared pointer keeps each accepted connection alive until the fixture goes, even
        // after the server has dropped it.
        accepted.push_back(c);
    }
    void serverConnectionDidStop(SVSServer &, const std::shared_ptr<SVSConnection> &) override { events << QStringLiteral("stopped"); }
    void serverEncounteredConnectionError(SVSServer &, const Error &e) override
    {
        events << QStringLiteral("error");
        errors.push_back(e);
    }
    void serverDACPParamsDidChange(SVSServer &) override { events << QStringLiteral("dacp"); }
    void serverWillSleep(SVSServer &) override { events << QStringLiteral("willSleep"); }
    void serverDidWake(SVSServer &) override { events << QStringLiteral("didWake"); }
};

// A server on loopback with a fixed hardware address and its own delegate. Each test starts it,
// either directly or through startAndAdmitSender(), and the destructor stops it.
struct ServerFixture
{
    explicit ServerFixture(const QString &prefix = QStringLiteral("Receiver"))
    {
        // A name of its own for each fixture keeps it from colliding with other services on the
        // network, which would make the server rename itself.
        delegate.name = dnssdtest::uniqueName(prefix);
        server = SVSServer::serverWithDelegate(&delegate);
        // Keeps the machine's real sleep events out of the tests; the sleep test calls the
        // handlers itself.
        server->setUsesSleepManager(false);
        server->setBindAddress(FNBindAddress::Loopback);
        // With a known address the full service name can be worked out in advance by
        // serviceName().
        server->setMACAddressTextSource([] { return kTestMAC; });
    }
    ~ServerFixture() { server->stop(); }
    // Worked out from the delegate's present name on each call: "02A0B0C0D0E0@" and then the name.
    // A test that renames the receiver must save the old value first.
    QString serviceName() const { return kTestMAC.toUpper() + "@" + delegate.name; }
    /// Starts the server and connects a sender; -1 unless a session was made for it.
    int startAndAdmitSender()
    {
        // start() returns an error or nothing, so a true result means that it failed.
        if (server->start())
            return -1;
        const int sender = connectToPort(server->port());
        // A completed connect only means the kernel took the connection. The session exists once
        // the server lists it, so the helper waits for that; on failure it closes the socket
        // itself, and on success the caller has to close it.
        if (!testenv::waitUntil([&] { return server->connections().size() == 1; })) {
            ::close(sender);
            return -1;
        }
        return sender;
    }

    // Declared before the server because the server is given its address. Members are destroyed in
    // reverse order, so the delegate outlives the fixture's hold on the server.
    RecordingDelegate delegate;
    std::shared_ptr<SVSServer> server;
};

// The order of TXT entries doesn't matter to these tests, so both sides are sorted before they are
// compared.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

} // namespace

TEST(SVSServer, AdvertisesTheReceiverWithItsExactTXTRecord)
{
    ServerFixture f;
    ASSERT_FALSE(f.server->start().has_value());
    const auto browsed = dnssdtest::waitForBrowsed(kRAOP, f.serviceName());
    ASSERT_TRUE(browsed) << "not advertised as " << qPrintable(f.serviceName()) << "; browsed: "
                         << qPrintable(dnssdtest::describeBrowsed(kRAOP, f.delegate.name));
    EXPECT_EQ(browsed->port, f.server->port());
    // The complete record: the comparison below is for equality, so an entry too many fails just
    // as a missing one does.
    const QStringList expected = {
        "txtvers=1", "pw=false", "sr=44100", "ss=16", "ch=2", "tp=UDP", "ksst=svs", "ksstx=isvs",
        "ksmach=" + FNApplicationInfo::machineName(), "ksAudioFormats=ALAC,L16", "et=0", "cn=0,1", "ek=1", "sm=false",
        "sv=false", "vn=3", "md=0,1,2",
    };
    EXPECT_EQ(sorted(browsed->txt), sorted(expected)) << "without a key it offers no encryption";

    // With a key it offers encryption, and names the key by the SHA-256 of its modulus, as
    // OpenSSL's tool reads the modulus from the public half.
    const QString publicKey = testenv::tempDir() + QStringLiteral("/receiver-public.pem");
    {
        // The inner scope closes the file, and so flushes it, before openssl is started to read
        // it.
        QFile file(publicKey);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(RSATestKeyPair::shared().publicKeyPEM());
    }
    const auto modulus = testenv::run(QStringLiteral("openssl"), {QStringLiteral("rsa"), QStringLiteral("-pubin"), QStringLiteral("-noout"),
                                                                 QStringLiteral("-modulus"), QStringLiteral("-in"), publicKey});
    ASSERT_EQ(modulus.exitCode, 0) << modulus.err.toStdString();
    // The tool prints "Modulus=" followed by hex digits. The prefix is skipped and the digits are
    // turned back into bytes, because the hash is over the modulus itself and not over its text.
    const QByteArray fingerprint =
        QCryptographicHash::hash(QByteArray::fromHex(modulus.out.trimmed().mid(int(qstrlen("Modulus=")))), QCryptographicHash::Sha256).toHex();
    Error keyError;
    // The key is set while the server is running and already advertised, so the changed record has
    // to appear without a restart.
    f.server->setRSAKey(SVSRSAKeyDictionaryFromPEM(RSATestKeyPair::shared().privateKeyPEM(), &keyError));
    QStringList keyed = expected;
    keyed.replaceInStrings(QStringLiteral("et=0"), QStringLiteral("et=0,1"));
    keyed << QStringLiteral("ksrk=") + QString::fromLatin1(fingerprint);
    // The service is already visible under this name with its old record. Waiting for the name
    // alone would succeed at once, so the predicate waits for the new record.
    EXPECT_TRUE(dnssdtest::waitForBrowsed(kRAOP, f.serviceName(), [&](const dnssdtest::BrowsedService &s) {
        return sorted(s.txt) == sorted(keyed);
    })) << qPrintable(dnssdtest::describeBrowsed(kRAOP, f.delegate.name));

    // A password and a preference for PCM show once the service is published again, and a new
    // name is published in place of the old.
    f.server->setPassword(QStringLiteral("secret"));
    f.server->setPrefersPCM(true);
    EXPECT_TRUE(dnssdtest::waitForBrowsed(kRAOP, f.serviceName(), [](const dnssdtest::BrowsedService &s) {
        return s.txt.contains(QStringLiteral("pw=true")) && s.txt.contains(QStringLiteral("ksAudioFormats=L16,ALAC"));
    })) << qPrintable(dnssdtest::describeBrowsed(kRAOP, f.delegate.name));
    // Saved before the rename, since serviceName() follows the delegate's name and would give the
    // new one afterwards.
    const QString oldName = f.serviceName();
    f.delegate.name += QStringLiteral(" Renamed");
    f.server->noteServerNameChanged();
    EXPECT_TRUE(dnssdtest::waitForBrowsed(kRAOP, f.serviceName())) << qPrintable(dnssdtest::describeBrowsed(kRAOP, oldName.mid(oldName.indexOf('@'))));
    const auto services = dnssdtest::browse(kRAOP);
    // The new name being visible isn't enough; the old one must also be gone, or senders would see
    // two receivers.
    EXPECT_TRUE(std::none_of(services.begin(), services.end(), [&](const auto &s) { return s.name == oldName; }));
}

TEST(SVSServer, PasswordChangesReloadOnlyWhenTheyChangeSomething)
{
    ServerFixture f;
    // Given in seconds: 50 ms keeps the repeated publications short.
    f.server->setServiceReloadDelay(0.05);
    const auto started = f.server->start();
    // The description is only evaluated when the assertion fails, and that is exactly when there
    // is an error to describe.
    ASSERT_FALSE(started.has_value()) << qPrintable(started->debugDescription());
    // The republication is a 50 ms timer; the generous wait is for a machine busy with other tests.
    const auto waitForService = [&] { return testenv::waitUntil([&] { return f.server->service() != nullptr; }, 30s); };
    ASSERT_TRUE(waitForService()) << "not published after start";

    struct Step { const char *password; bool reloads; };
    // Each step is compared with the one before it. The first "" matches a server that never had a
    // password, so nothing is reloaded; the second "one" repeats the first; going back to ""
    // removes a password and so does reload.
    const Step steps[] = {{"", false}, {"one", true}, {"one", false}, {"two", true}, {"", true}, {"", false}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.password);
        f.server->setPassword(QString::fromUtf8(step.password));
        // A reload withdraws the service at once and publishes a new one later.
        EXPECT_EQ(f.server->service() == nullptr, step.reloads);
        // The service must be back before the next step. Otherwise a service still missing from
        // this reload would look like a reload by a step that should cause none.
        ASSERT_TRUE(waitForService()) << "not published again";
        EXPECT_EQ(f.server->txtRecordDictionary().value(QStringLiteral("pw")),
                  QByteArray(*step.password ? "true" : "false"));
    }
}

TEST(SVSServer, RenamesAfterARealLocalCollision)
{
    struct Case { QString suffix; QString renamed; };
    // A plain name gets " (2)". A name that already ends in a number has it raised, so " (3)"
    // becomes " (4)" and not " (3) (2)".
    const Case cases[] = {{QString(), QStringLiteral(" (2)")}, {QStringLiteral(" (3)"), QStringLiteral(" (4)")}};
    for (const Case &c : cases) {
        ServerFixture f;
        f.delegate.name += c.suffix;
        SCOPED_TRACE(qPrintable(f.serviceName()));
        // The other publisher has to hold the name before the server starts. If both were still
        // probing, the other one might be the one to give way.
        dnssdtest::Publisher other(f.serviceName(), kRAOP, 7000, {QStringLiteral("am=Other")});
        ASSERT_TRUE(other.waitUntilEstablished()) << qPrintable(other.errors());

        ASSERT_FALSE(f.server->start().has_value());
        QString expected = f.serviceName();
        // Takes the old number off the expected name before the new one is added.
        if (!c.suffix.isEmpty())
            expected.chop(c.suffix.size());
        expected += c.renamed;
        // Probing, the collision, the rename and probing again: under a sanitizer on a loaded
        // machine this has taken longer than the usual wait.
        const auto browsed = dnssdtest::waitForBrowsed(kRAOP, expected, {}, std::chrono::seconds(40));
        ASSERT_TRUE(browsed) << "not republished as " << qPrintable(expected);
        // The other publisher announced port 7000, so the port shows that the renamed service is
        // the server's own.
        EXPECT_EQ(browsed->port, f.server->port());
        EXPECT_TRUE(browsed->txt.contains(QStringLiteral("ksst=svs")));
        EXPECT_EQ(f.server->publishedName(), expected);
    }
}

TEST(SVSServer, WithoutAListenerNothingIsAdvertisedAndTheErrorIsReported)
{
    // Every port the listener may try is taken.
    std::vector<int> taken;
    int firstPort = 0;
    // Looks for a run of free ports, one longer than the number of attempts, and occupies all of
    // it. If one port in the run can't be had, the sockets are closed and the search moves on to
    // the next run. When a run succeeds the loop ends with its sockets still open, which keeps the
    // ports taken.
    for (int base = 41000; base < 60000 && !firstPort; base += FNBindSocketsPortAttempts + 1) {
        for (int fd : taken)
            ::close(fd);
        taken.clear();
        bool all = true;
        for (int port = base; port < base + FNBindSocketsPortAttempts + 1 && all; ++port) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(port));
            // The same address the fixture binds to, so that the two really compete for the ports.
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            all = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0;
            // The socket is kept even when bind or listen failed, so that the clean-up closes it
            // too.
            taken.push_back(fd);
        }
        if (all)
            firstPort = base;
    }
    ASSERT_NE(firstPort, 0);

    ServerFixture f;
    // The server's attempts begin at the first occupied port, so none of them can find a free one.
    f.server->setPreferredPort(firstPort);
    f.server->setServiceReloadDelay(0.05);
    const ErrorOr error = f.server->start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), NSPOSIXErrorDomain);
    // The error reaches the caller of start() and the delegate as well, and the delegate gets it
    // once.
    EXPECT_EQ(f.delegate.errors.size(), 1u);
    EXPECT_FALSE(f.server->isStarted());

    // Renaming does not bring it out either.
    f.server->noteServerNameChanged();
    // The condition is never true, so this just lets 1.5 seconds go by. That is thirty times the
    // reload delay of 50 ms, long enough for a publication that was wrongly scheduled to show.
    testenv::waitUntil([] { return false; }, 1500ms);
    EXPECT_EQ(f.server->service(), nullptr);
    const auto services = dnssdtest::browse(kRAOP);
    EXPECT_TRUE(std::none_of(services.begin(), services.end(), [&](const auto &s) { return s.name == f.serviceName(); }));
    // Frees the ports so that the same server, started again after its failure, can listen.
    for (int fd : taken)
        ::close(fd);

    // Once it can listen, it is advertised.
    ASSERT_FALSE(f.server->start().has_value());
    EXPECT_TRUE(dnssdtest::waitForBrowsed(kRAOP, f.serviceName()));
}

TEST(SVSServer, AdmitsOneSessionAndAnswersAnySecondSenderWith453)
{
    ServerFixture f;
    const int first = f.startAndAdmitSender();
    ASSERT_GE(first, 0);
    const QByteArray options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    EXPECT_TRUE(exchange(first, options).startsWith("RTSP/1.0 200 OK\r\n"));
    // Asking for a stream is what makes it the session that keeps others out.
    EXPECT_TRUE(exchange(first, "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
                                "Content-Length: 5\r\n\r\nv=0\r\n")
                    .startsWith("RTSP/1.0 200 OK\r\n"));
    // The claim comes from the ANNOUNCE. The next test shows that a connection which only sent
    // OPTIONS doesn't keep others out.
    EXPECT_TRUE(f.server->connections().front()->hasClaimedSession());

    const int second = connectToPort(f.server->port());
    ASSERT_GE(second, 0);
    // The second sender has sent nothing, so there is no sequence number to repeat and the answer
    // carries CSeq 0.
    EXPECT_EQ(readUntilClosed(second), QByteArray("RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 0\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(f.server->busyResponseData(), QByteArray("RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: 0\r\nContent-Length: 0\r\n\r\n"));
    ::close(second);

    // The answer is written before the server returns, on its own thread: a flood of
    // connections starts no thread per refusal.
    const auto listener = SVSTCPSocket::socketWithCloseSignaler(nullptr, {}, 0, FNBindAddress::Loopback);
    ASSERT_TRUE(listener);
    LoopbackPair refused;
    // Hands the server an accepted connection directly, as its listener would, so that the refusal
    // can be observed at the moment the call returns.
    f.server->socket(*listener, refused.accepted);
    char answer[128];
    // MSG_DONTWAIT is the point of the check: if the answer were written later or on another
    // thread, there might be nothing to read yet and the call would return -1.
    const ssize_t got = ::recv(refused.sender, answer, sizeof answer, MSG_DONTWAIT);
    // A failed read is counted as zero bytes, so it shows up as a mismatch and not as a negative
    // length.
    EXPECT_EQ(QByteArray(answer, int(std::max<ssize_t>(got, 0))), f.server->busyResponseData());
    // Zero means the other side has closed. A connection still open with nothing to read would
    // give -1.
    EXPECT_EQ(::recv(refused.sender, answer, sizeof answer, MSG_DONTWAIT), 0) << "and the connection closed";

    // The running session is untouched.
    EXPECT_EQ(f.server->connections().size(), 1u);
    // Two refusals have happened by now, and neither was reported to the delegate as accepted,
    // stopped or failed.
    EXPECT_EQ(f.delegate.events, QStringList{QStringLiteral("accepted")});
    EXPECT_TRUE(exchange(first, "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n").contains("CSeq: 3\r\n"));
    ::close(first);
}

TEST(SVSServer, OnlyASenderThatAskedForAStreamKeepsOthersOut)
{
    // A first client that holds the connection without asking for a stream: the second
    // sender is served within a few seconds all the same.
    struct Row
    {
        const char *name;
        std::function<void(int fd, std::atomic<bool> &stop)> behave;
    };
    // Three ways to hold a connection without claiming the session: silence, a request that never
    // seems to end, and a complete request that asks for no stream.
    const Row rows[] = {
        {"stalls: sends nothing", [](int, std::atomic<bool> &) {}},
        {"trickles a request a byte a second",
         [](int fd, std::atomic<bool> &stop) {
             // The request has 31 bytes, so at one a second it takes about half a minute, far
             // longer than the 6 seconds the second sender may wait. Regular traffic must
             // therefore not be enough to hold the place.
             const QByteArray request = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
             for (qsizetype i = 0; i < request.size() && !stop; ++i) {
                 // The server may close this connection in the middle of the request. Without
                 // MSG_NOSIGNAL the next send could raise SIGPIPE and end the whole test program.
                 if (::send(fd, request.constData() + i, 1, MSG_NOSIGNAL) != 1)
                     return;
                 // The second is slept in ten parts so that the thread notices stop within about
                 // 100 ms and the join below is short.
                 for (int t = 0; t < 10 && !stop; ++t)
                     std::this_thread::sleep_for(100ms);
             }
         }},
        {"asks for options, then nothing more", [](int fd, std::atomic<bool> &) { SVSWrite(fd, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ServerFixture f;
        const int first = f.startAndAdmitSender();
        ASSERT_GE(first, 0);
        std::atomic<bool> stop{false};
        // std::thread copies its arguments; std::ref makes the client watch the same flag that the
        // test sets.
        std::thread client(row.behave, first, std::ref(stop));

        // Taken before the second connect, so the measured time covers connecting, being admitted
        // and getting the answer.
        const auto started = std::chrono::steady_clock::now();
        const int second = connectToPort(f.server->port());
        ASSERT_GE(second, 0);
        const QByteArray answer = exchange(second, "OPTIONS * RTSP/1.0\r\nCSeq: 7\r\n\r\n");
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(answer.startsWith("RTSP/1.0 200 OK\r\n")) << answer.toStdString();
        EXPECT_LT(waited, 6s);
        // The client is stopped and joined before its descriptor is closed. A thread still sending
        // could otherwise write to a later socket that was given the same number.
        stop = true;
        client.join();
        // Reads away what the server had answered, so that the next read sees the end of the
        // connection and not leftover data.
        readUntilClosed(first);
        char byte;
        EXPECT_EQ(::recv(first, &byte, 1, MSG_DONTWAIT), 0) << "the first client's connection was closed";
        ::close(first);
        ::close(second);
    }
}

TEST(SVSServer, AClientThatDoesNotFinishItsRequestIsClosed)
{
    ServerFixture f;
    const int sender = f.startAndAdmitSender();
    ASSERT_GE(sender, 0);
    const auto started = std::chrono::steady_clock::now();
    // Half a request, and then nothing: the connection ends once its time is up.
    ASSERT_TRUE(SVSWrite(sender, "OPTIONS * RTSP/1.0\r\nCSeq"));
    readUntilClosed(sender);
    ASSERT_TRUE(testenv::waitUntil([&] { return f.server->connections().empty(); }, 10s));
    // The lower bound matters too: a server that dropped incomplete requests at once would also
    // cut off senders that are merely slow.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    ASSERT_EQ(f.delegate.errors.size(), 1u);
    // The time running out reaches the application as an error, in contrast to the hang-up in the
    // next test.
    EXPECT_EQ(f.delegate.errors.front().code(), ETIMEDOUT);
    ::close(sender);
}

TEST(SVSServer, APeerThatHangsUpEndsItsSessionQuietly)
{
    ServerFixture f;
    const int sender = f.startAndAdmitSender();
    ASSERT_GE(sender, 0);
    // Held here because the server drops the session once it has stopped, and hasStopped() is
    // asked after that.
    const std::shared_ptr<SVSConnection> session = f.server->connections().front();
    ::close(sender);
    ASSERT_TRUE(testenv::waitUntil([&] { return f.delegate.events.contains(QStringLiteral("stopped")); }, 20s));
    EXPECT_TRUE(session->hasStopped());
    EXPECT_TRUE(f.server->connections().empty());
    // A hang-up is the ordinary end: no error reaches the application.
    EXPECT_TRUE(f.delegate.errors.empty());
    // Comparing the whole list shows that "stopped" came exactly once and that no "error" came
    // with it.
    EXPECT_EQ(f.delegate.events, (QStringList{QStringLiteral("accepted"), QStringLiteral("stopped")}));

    // The next sender is admitted.
    const int next = connectToPort(f.server->port());
    EXPECT_TRUE(testenv::waitUntil([&] { return f.server->connections().size() == 1; }));
    ::close(next);
}

TEST(SVSServer, StoppingASessionDoesNotHoldUpTheMainLoop)
{
    ServerFixture f;
    const int sender = f.startAndAdmitSender();
    ASSERT_GE(sender, 0);
    const std::shared_ptr<SVSConnection> session = f.server->connections().front();

    // The session waits for its RTSP thread and gives the sender a moment to notice the close;
    // work queued on the main loop after the stop runs before that is over.
    session->stop();
    // Queued, so it can't run inside this call; it waits until the main loop is turned by
    // waitUntil below.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { f.delegate.events << QStringLiteral("main loop"); },
                              Qt::QueuedConnection);
    ASSERT_TRUE(testenv::waitUntil([&] { return f.delegate.events.contains(QStringLiteral("stopped")); }, 20s));
    // "main loop" between the two others shows that stop() returned before the session was
    // finished. Had it waited for the end, "stopped" would come first.
    EXPECT_EQ(f.delegate.events, (QStringList{QStringLiteral("accepted"), QStringLiteral("main loop"), QStringLiteral("stopped")}));
    EXPECT_TRUE(f.server->connections().empty());
    // Nothing was sent before the close: the sender gets the end of the connection without any
    // data.
    EXPECT_EQ(readUntilClosed(sender), QByteArray()) << "the sender sees its connection closed";
    ::close(sender);
}

TEST(SVSServer, SleepIsRefusedWhileASessionRunsAndAForcedSleepStopsTheServer)
{
    ServerFixture f;
    ASSERT_FALSE(f.server->start().has_value());
    bool cancel = false;
    // The handler returns true when sleep may go ahead, and it sets the flag only to refuse. The
    // flag starts as false so that the refusal further down is visible.
    EXPECT_TRUE(f.server->sleepManager(nullptr, 1L, &cancel)) << "idle sleep without a session";
    EXPECT_FALSE(cancel);

    // The server is already running, so the sender connects directly; startAndAdmitSender() would
    // start it a second time.
    const int sender = connectToPort(f.server->port());
    ASSERT_TRUE(testenv::waitUntil([&] { return f.server->connections().size() == 1; }));
    EXPECT_FALSE(f.server->sleepManager(nullptr, 2L, &cancel)) << "idle sleep with a session";
    EXPECT_TRUE(cancel);

    // The session is still running, yet this kind of sleep isn't refused: the server stops and
    // withdraws its service before the call returns.
    EXPECT_TRUE(f.server->sleepManager(nullptr, 3L)) << "a forced sleep goes ahead";
    EXPECT_FALSE(f.server->isStarted());
    EXPECT_EQ(f.server->service(), nullptr);
    // The session itself ends later than the server does. Waiting for it here fixes the order of
    // "stopped" and "didWake" in the list below.
    EXPECT_TRUE(testenv::waitUntil([&] { return f.delegate.events.contains(QStringLiteral("stopped")); }, 20s));
    ::close(sender);

    // Waking starts the server again without a call to start() from the test.
    f.server->sleepManagerDidWake(nullptr);
    EXPECT_TRUE(f.server->isStarted());
    EXPECT_EQ(f.delegate.events, (QStringList{"accepted", "willSleep", "stopped", "didWake"}));
    // Published again under the name it withdrew: the daemon probes afresh, slowly on a loaded machine.
    EXPECT_TRUE(dnssdtest::waitForBrowsed(kRAOP, f.serviceName(), {}, std::chrono::seconds(40)));
}

TEST(SVSServer, TheRemoteAuthTokenSkipsThePassword)
{
    ServerFixture f;
    f.server->setPassword(QStringLiteral("secret"));
    // There is no token until one is made.
    EXPECT_TRUE(f.server->dodovevazuRemoteAuthToken().isEmpty());
    const QString token = f.server->makeDodovevazuRemoteAuthToken();
    EXPECT_EQ(token.size(), 40);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{40}$")).match(token).hasMatch());
    // Making a second token replaces the first. That leaves an outdated token in hand for the
    // check below, and the valid one is read back from the server.
    EXPECT_NE(f.server->makeDodovevazuRemoteAuthToken(), token) << "a new token each time";
    const QString current = f.server->dodovevazuRemoteAuthToken();

    const int sender = f.startAndAdmitSender();
    ASSERT_GE(sender, 0);
    // The outdated token counts as no token, so the password is asked for. The 401 doesn't close
    // the connection; the request with the valid token goes over the same one.
    EXPECT_TRUE(exchange(sender, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nX-DodovevazuRemoteAuthToken: " + token.toUtf8() + "\r\n\r\n")
                    .startsWith("RTSP/1.0 401")) << "an old token";
    EXPECT_TRUE(exchange(sender, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nX-DodovevazuRemoteAuthToken: " + current.toUtf8() + "\r\n\r\n")
                    .startsWith("RTSP/1.0 200"));
    ::close(sender);
}

TEST(SVSServer, AnAudioStreamThatCannotResumeEndsTheSessionWithItsError)
{
    ServerFixture f;
    const int sender = f.startAndAdmitSender();
    ASSERT_GE(sender, 0);
    // Without a player nothing plays again.
    f.server->connections().front()->audioSessionResumed();
    ASSERT_TRUE(testenv::waitUntil([&] { return f.delegate.events.contains(QStringLiteral("stopped")); }, 20s));
    // Asserted, not just expected, because the lines below read the first element.
    ASSERT_EQ(f.delegate.errors.size(), 1u);
    // Domain and code are compared together, since a code has a meaning only within its domain.
    EXPECT_TRUE(f.delegate.errors[0].is(kSVSConnectionErrorDomain, SVSConnectionErrorAudioStreamNotResumed));
    EXPECT_EQ(f.delegate.errors[0].localizedDescription(), QStringLiteral("The audio stream could not be resumed."));
    ::close(sender);
}

TEST(SVSServer, ASenderArrivingWhileTheLastSessionStopsIsAdmittedAfterIt)
{
    // Senders probe on one connection, close it and open the stream at once.
    ServerFixture f;
    // Stands for the short first connection. Its socket stays open until the end of the test, so
    // the stop comes from the server's side.
    const int probe = f.startAndAdmitSender();
    ASSERT_GE(probe, 0);
    f.server->connections().front()->stop();
    // Connects right after stop() was called, while the old session may still be finishing.
    const int stream = connectToPort(f.server->port());
    ASSERT_GE(stream, 0);
    const QByteArray answer = exchange(stream, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    EXPECT_TRUE(answer.startsWith("RTSP/1.0 200 OK")) << answer.constData();
    // The second "accepted" comes after "stopped": the new sender was kept waiting for the old
    // session to end, neither turned away with 453 nor admitted beside it.
    EXPECT_EQ(f.delegate.events, (QStringList{"accepted", "stopped", "accepted"}));
    EXPECT_EQ(f.server->connections().size(), 1u);
    ::close(stream);
    ::close(probe);
}
