// The receiver's socket layer: whole writes, the line reader, the session's close signaler that
// ends every blocked reader at once, UDP packet reads and the TCP listener with its stop.
#include "TestEnv.h"

#include "dezovurodarazar/SVSConnectionError.h"
#include "dezovurodarazar/SVSSocketCloseSignaler.h"
#include "dezovurodarazar/SVSSocketLineReader.h"
#include "dezovurodarazar/SVSTCPSocket.h"
#include "dezovurodarazar/SVSUDPSocket.h"

#include <gtest/gtest.h>

#include <QScopeGuard>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Exercises the socket layer on real descriptors, with socket pairs for stream reads and writes
// and loopback ports for UDP and TCP. Reads that block run on other threads or have data waiting,
// and a shared SVSSocketCloseSignaler is what ends them. In a Pair, fds[0] is usually the end
// under read and fds[1] the end written to; a test that closes one early sets it to -1 so the
// destructor does not close it again. Address helpers hand socket addresses around as raw bytes.
struct Pair
{
    Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
    ~Pair()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // The bytes go out in one write that must take them all, so this suits only small inputs;
    // larger ones need a reader on another thread.
    void send(const QByteArray &bytes) { ASSERT_EQ(write(fds[1], bytes.constData(), size_t(bytes.size())), bytes.size()); }
    int fds[2] = {-1, -1};
};

// Returns the bytes of a sockaddr_in or sockaddr_in6, so the size of the array follows the family
// and can be passed on as the address length.
QByteArray loopback(int port, int family = AF_INET)
{
    if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        address.sin6_port = htons(uint16_t(port));
        return QByteArray(reinterpret_cast<const char *>(&address), sizeof address);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    return QByteArray(reinterpret_cast<const char *>(&address), sizeof address);
}

} // namespace

TEST(SVSWrite, EmptyDataSucceedsWithoutASystemCallAndDataIsWrittenWhole)
{
    EXPECT_TRUE(SVSWrite(-1, QByteArray())) << "no write on an invalid descriptor";
    EXPECT_FALSE(SVSWrite(-1, QByteArray("x")));
    Pair pair;
    const QByteArray data(100000, 'z');
    // Drains the other end while the main thread writes, since the data may be more than the
    // socket's buffer holds. A read that fails or meets the end breaks the loop, and the
    // comparison then reports the shortfall.
    std::thread reader([&] {
        QByteArray got;
        char buffer[8192];
        while (got.size() < data.size()) {
            const ssize_t n = read(pair.fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, n);
        }
        EXPECT_EQ(got, data);
    });
    EXPECT_TRUE(SVSWrite(pair.fds[1], data));
    reader.join();
}

// Four cases in turn: a peer that has closed, one that never reads, one that never reads until the
// signaler ends the wait, and one that reads slowly. The first three must fail and the last must
// succeed.
TEST(SVSWrite, APeerThatHasGoneOrReadsNothingFailsTheWriteWithinItsBoundAndRaisesNoSignal)
{
    // A sender that closed its end: the write fails with EPIPE and the process lives on.
    {
        Pair pair;
        close(pair.fds[0]);
        pair.fds[0] = -1;
        // Cleared so that a value left by an earlier call cannot satisfy the check on errno. A
        // raised SIGPIPE would end the test process before that check.
        errno = 0;
        EXPECT_FALSE(SVSWrite(pair.fds[1], QByteArray("RTSP/1.0 200 OK\r\n\r\n")));
        EXPECT_EQ(errno, EPIPE);
    }
    // A sender that never reads: once the socket's buffer is full the write waits at most its
    // stall bound, and a close ends that wait at once.
    const QByteArray lots(8 * 1024 * 1024, 'a');
    {
        Pair pair;
        const auto start = std::chrono::steady_clock::now();
        errno = 0;
        // 8 MiB is meant to be more than the socket's buffer takes, so the write fills it and then
        // stalls for the 200 ms given here.
        EXPECT_FALSE(SVSWrite(pair.fds[1], lots, nullptr, 200));
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    }
    {
        Pair pair;
        auto signaler = SVSSocketCloseSignaler::signaler();
        ASSERT_TRUE(signaler);
        // The signaler is passed as a plain pointer. It is declared before the future, whose
        // destructor waits for the task, so it outlives the write.
        auto written = std::async(std::launch::async, [&] { return SVSWrite(pair.fds[1], lots, signaler.get()); });
        // No bound is passed here, so the default one has to be longer than these 300 ms.
        EXPECT_EQ(written.wait_for(300ms), std::future_status::timeout) << "waits while the peer may still read";
        signaler->signalClose();
        ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(written.get());
    }
    // A peer that reads slowly but steadily is waited for, however long the whole takes.
    {
        Pair pair;
        std::thread reader([&] {
            char buffer[65536];
            // Each read takes at most 64 KiB, so 8 MiB needs at least 128 of them. With 20 ms
            // before each that is over 2.5 s, well past the 1000 ms bound below, which therefore
            // has to limit one stall and not the whole write.
            for (qsizetype got = 0; got < lots.size();) {
                std::this_thread::sleep_for(20ms);
                const ssize_t n = read(pair.fds[0], buffer, sizeof buffer);
                if (n <= 0)
                    break;
                got += n;
            }
        });
        EXPECT_TRUE(SVSWrite(pair.fds[1], lots, nullptr, 1000));
        reader.join();
    }
}

TEST(SVSSocketLineReader, LineTable)
{
    struct Row
    {
        const char *name;
        QByteArray input;
        QStringList lines;
    };
    // The non-ASCII literals are split in two because the c that follows would otherwise be read
    // as another hex digit. Bytes c3 bc decode as UTF-8 and a lone fc falls back to Latin 1; both
    // give the same character.
    const Row rows[] = {
        {"two lines", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n", {QStringLiteral("OPTIONS * RTSP/1.0"), QStringLiteral("CSeq: 1")}},
        {"empty line", "\r\n", {QStringLiteral("")}},
        {"bare LF stays in the line", "a\nb\r\n", {QStringLiteral("a\nb")}},
        {"UTF-8", "Client-computer-name: K\xc3\xbc" "che\r\n", {QStringLiteral("Client-computer-name: K\u00fcche")}},
        {"not UTF-8 is Latin 1", "Client-computer-name: K\xfc" "che\r\n", {QStringLiteral("Client-computer-name: K\u00fcche")}},
    };
    for (const Row &row : rows) {
        Pair pair;
        SVSSocketLineReader reader(pair.fds[0], SVSSocketCloseSignaler::signaler());
        // Sent before the first read: the rows are short enough to wait in the socket's buffer.
        pair.send(row.input);
        for (const QString &expected : row.lines) {
            Error error;
            const auto line = reader.readLineError(&error);
            ASSERT_TRUE(line) << row.name << ": " << error.debugDescription().toStdString();
            EXPECT_EQ(*line, expected) << row.name;
        }
    }
}

TEST(SVSSocketLineReader, MoreThanOneMebibyteWithoutCRLFIsOneLine)
{
    Pair pair;
    SVSSocketLineReader reader(pair.fds[0], SVSSocketCloseSignaler::signaler());
    // Ten bytes over the limit with no CRLF among them, so the reader has to give up looking for a
    // line end and return what it has.
    const QByteArray big(SVSSocketLineReader::kMaxLineBytes + 10, 'A');
    // Written from another thread because over a mebibyte may not fit the socket's buffer before
    // anyone reads.
    std::thread writer([&] {
        SVSWrite(pair.fds[1], big);
        SVSWrite(pair.fds[1], "tail\r\n");
    });
    Error error;
    const auto line = reader.readLineError(&error);
    ASSERT_TRUE(line);
    // Reads come in blocks: the line is the whole buffer once it passed the limit.
    EXPECT_GT(line->size(), SVSSocketLineReader::kMaxLineBytes);
    EXPECT_TRUE(line->startsWith(QStringLiteral("AAAA")));
    writer.join();
    QString rest = *line;
    // How much the first line took depends on how the blocks fell, so the rest is collected until
    // the tail shows up; the loop may not run at all.
    while (!rest.endsWith(QStringLiteral("tail"))) {
        const auto next = reader.readLineError(&error);
        ASSERT_TRUE(next);
        rest += *next;
    }
    // The four extra characters are the word tail; its CRLF ends the line and is not counted.
    EXPECT_EQ(rest.size(), big.size() + 4) << "no byte lost or added";
}

// Line and body come from the same reader, so bytes it already took in while looking for the CRLF
// must still be there for the body read.
TEST(SVSSocketLineReader, BodyBytesAndPeerClose)
{
    Pair pair;
    SVSSocketLineReader reader(pair.fds[0], SVSSocketCloseSignaler::signaler());
    pair.send("line\r\n\x01\x02\x03\x04");
    Error error;
    EXPECT_EQ(reader.readLineError(&error), QStringLiteral("line"));
    EXPECT_EQ(reader.readDataOfLength(3, &error), QByteArray("\x01\x02\x03"));
    close(pair.fds[1]);
    pair.fds[1] = -1;
    // One of the four body bytes is left and two are asked for, so the read cannot be met once the
    // peer has closed. It fails with the peer-closed error, not the closed one that a signal
    // gives.
    EXPECT_FALSE(reader.readDataOfLength(2, &error));
    EXPECT_TRUE(error.is(kSVSConnectionErrorDomain, SVSConnectionErrorPeerClosed));
}

// Blocks a line read, a packet read and a state wait on three threads, ends them all with one
// signal, then checks that calls made afterwards fail without blocking.
TEST(SVSSocketCloseSignaler, OneSignalEndsEveryReaderAtOnceAndForEver)
{
    const auto signaler = SVSSocketCloseSignaler::signaler();
    ASSERT_TRUE(signaler);
    Pair pair;
    auto udp = SVSUDPSocket::socketWithCloseSignaler(signaler, 0, FNBindAddress::Loopback);
    ASSERT_TRUE(udp);

    // Blocked readers on two threads, woken by one signal.
    auto lineRead = std::async(std::launch::async, [&] {
        SVSSocketLineReader reader(pair.fds[0], signaler);
        Error error;
        const bool got = bool(reader.readLineError(&error));
        return !got && error.is(kSVSConnectionErrorDomain, SVSConnectionErrorClosed);
    });
    auto packetRead = std::async(std::launch::async, [&] {
        Error error;
        const bool got = bool(udp->readPacketWithMaxLength(100, &error));
        return !got && error.is(kSVSConnectionErrorDomain, SVSConnectionErrorClosed);
    });
    // The condition never becomes true and the time-out is ten minutes, so only the signal can end
    // this wait in reasonable time. It then returns false.
    auto stateWait = std::async(std::launch::async, [&] { return signaler->waitUntil([] { return false; }, 600.0); });
    std::this_thread::sleep_for(50ms); // let them block (the result does not depend on it)
    // True means the time passed without a signal; after the signal the same call returns false.
    EXPECT_TRUE(signaler->waitForTimeout(0.01)) << "not signalled yet: the time-out passes";
    signaler->signalClose();
    signaler->signalClose(); // a second signal changes nothing
    EXPECT_TRUE(lineRead.get());
    EXPECT_TRUE(packetRead.get());
    EXPECT_FALSE(stateWait.get());

    // Later calls return at once.
    SVSSocketLineReader later(pair.fds[0], signaler);
    Error error;
    EXPECT_FALSE(later.readLineError(&error));
    EXPECT_TRUE(error.is(kSVSConnectionErrorDomain, SVSConnectionErrorClosed));
    EXPECT_FALSE(udp->readPacketWithMaxLength(100, &error));
    EXPECT_TRUE(error.is(kSVSConnectionErrorDomain, SVSConnectionErrorClosed));
    EXPECT_FALSE(signaler->waitForTimeout(600.0));
    // Lists end with -1. The same value comes back when the signaler has been closed, so it never
    // names a descriptor.
    const int list[] = {pair.fds[0], -1};
    EXPECT_EQ(signaler->waitOnFileDescriptors(list), -1);
}

TEST(SVSSocketCloseSignaler, WaitUntilWakesOnTheStateChangeAndListsAreChecked)
{
    const auto signaler = SVSSocketCloseSignaler::signaler();
    std::atomic<bool> arrived{false};
    std::thread timing([&] {
        std::this_thread::sleep_for(20ms);
        // The state is set before the wake. The other way round, the waiter could look again,
        // still see false and go back to sleep for the rest of its 600 s.
        arrived = true;
        signaler->wakeWaiters();
    });
    EXPECT_TRUE(signaler->waitUntil([&] { return arrived.load(); }, 600.0));
    timing.join();
    EXPECT_FALSE(signaler->waitUntil([] { return false; }, 0.05)) << "the time-out ends the wait";

    // The first readable descriptor in list order.
    Pair a, b;
    // The second pair gets its byte first, so the expected answer can come only from the order of
    // the list and not from the order of arrival.
    b.send("x");
    a.send("y");
    const int list[] = {a.fds[0], b.fds[0], -1};
    EXPECT_EQ(signaler->waitOnFileDescriptors(list), a.fds[0]);
    const int tooMany[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};
    // The call runs in a child process that has to die and name the class on stderr; the test
    // process itself goes on.
    EXPECT_DEATH(signaler->waitOnFileDescriptors(tooMany), "SVSSocketCloseSignaler");
}

TEST(SVSUDPSocket, ReadsDatagramsOnEitherFamilyWithoutSharingItsPort)
{
    const auto signaler = SVSSocketCloseSignaler::signaler();
    auto udp = SVSUDPSocket::socketWithCloseSignaler(signaler, 0, FNBindAddress::Loopback);
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->_socketType(), 2);
    EXPECT_TRUE(udp->description().startsWith(QStringLiteral("<SVSUDPSocket ")));
    EXPECT_TRUE(udp->description().endsWith(QStringLiteral(" port:%1>").arg(udp->port())));

    auto sender = SVSUDPSocket::socketWithCloseSignaler(signaler, 0, FNBindAddress::Loopback);
    // The same two sockets serve both rounds: the receiver takes IPv4 and IPv6 on one port, and
    // the sender is connected again to the other family.
    for (int family : {AF_INET, AF_INET6}) {
        ASSERT_TRUE(sender->connectToAddress(loopback(udp->port(), family)));
        ASSERT_TRUE(sender->sendData(QByteArray("0123456789")));
        Error error;
        // Four of ten bytes are asked for and the rest of the datagram is gone. The second round
        // therefore reads 0123 again and not 4567.
        const auto packet = udp->readPacketWithMaxLength(4, &error);
        ASSERT_TRUE(packet) << error.debugDescription().toStdString();
        EXPECT_EQ(*packet, QByteArray("0123")) << "at most the length asked for";
    }

    // An empty datagram is passed over, not taken for the end of anything.
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const QByteArray to = loopback(udp->port());
    // For the empty payload sendto returns 0, which equals its size, so one check covers both
    // sends.
    for (const QByteArray &payload : {QByteArray(), QByteArray("after")})
        ASSERT_EQ(::sendto(raw, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<const sockaddr *>(to.constData()),
                           socklen_t(to.size())),
                  payload.size());
    ::close(raw);
    Error error;
    const auto after = udp->readPacketWithMaxLength(100, &error);
    ASSERT_TRUE(after) << error.debugDescription().toStdString();
    EXPECT_EQ(*after, QByteArray("after"));

    // The port is this socket's alone: a second bind on it fails even when the newcomer asks to
    // share.
    const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const QByteArray address = loopback(udp->port());
    // On Linux two UDP sockets can share an address through SO_REUSEADDR only if both set it, so
    // the failure shows that the receiver's socket did not.
    EXPECT_NE(bind(other, reinterpret_cast<const sockaddr *>(address.constData()), socklen_t(address.size())), 0);
    close(other);
}

// Reads five datagrams through a batch of three: the first call fills it, the second takes the
// remaining two, and a third finds nothing. A wake descriptor and the close signal then give the
// two other ways a blocking batch read can end.
TEST(SVSUDPSocket, ABatchReadTakesWhatWaitsInOrderAndWaitsForNothingMore)
{
    const auto signaler = SVSSocketCloseSignaler::signaler();
    auto udp = SVSUDPSocket::socketWithCloseSignaler(signaler, 0, FNBindAddress::Loopback);
    ASSERT_TRUE(udp);
    // Room for three datagrams of up to 64 bytes each.
    SVSUDPPacketBatch batch(3, 64);
    Error error;
    // Nothing read yet: nothing waits, and nothing blocks.
    EXPECT_EQ(udp->readWaitingPackets(batch, &error), 0);

    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const QByteArray to = loopback(udp->port());
    const auto send = [&](const QByteArray &payload) {
        ASSERT_EQ(::sendto(raw, payload.constData(), size_t(payload.size()), 0, reinterpret_cast<const sockaddr *>(to.constData()),
                           socklen_t(to.size())),
                  payload.size());
    };
    const QList<QByteArray> sent = {"one", QByteArray(), "three", "four", QByteArray(100, 'x')};
    for (const QByteArray &payload : sent)
        send(payload);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // Asked after the sends, because an unbound UDP socket gets its port with the first of them.
    ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr *>(&from), &fromLength), 0);

    // Copies the bytes out, since the next read fills the same batch again.
    const auto taken = [&] {
        QList<QByteArray> out;
        for (int i = 0; i < batch.count(); ++i)
            out.append(QByteArray(reinterpret_cast<const char *>(batch.packet(i).data()), qsizetype(batch.packet(i).size())));
        return out;
    };
    // As many as the batch holds, in the order sent, the empty one among them; each with its source.
    ASSERT_EQ(udp->readPackets(batch, &error, -1), 3) << error.debugDescription().toStdString();
    EXPECT_EQ(taken(), (QList<QByteArray>{"one", QByteArray(), "three"}));
    const auto &source = reinterpret_cast<const sockaddr_in &>(batch.source(0));
    // Only the port is compared: the sending socket was never bound to an address, so its own name
    // does not tell which one the receiver sees.
    EXPECT_EQ(source.sin_port, from.sin_port);
    // The rest without waiting, cut at the room each datagram has.
    ASSERT_EQ(udp->readWaitingPackets(batch, &error), 2);
    // The 100-byte datagram is cut to the 64 bytes of its slot and still counts as one.
    EXPECT_EQ(taken(), (QList<QByteArray>{"four", QByteArray(64, 'x')}));
    EXPECT_EQ(udp->readWaitingPackets(batch, &error), 0);
    // A read that finds nothing also empties the batch, so packets from the call before cannot be
    // taken for new ones.
    EXPECT_EQ(batch.count(), 0);
    send("later");
    // This read does not wait, so it is repeated until the datagram is there.
    ASSERT_TRUE(testenv::waitUntil([&] { return udp->readWaitingPackets(batch, &error) == 1; }, 10s));
    EXPECT_EQ(taken(), (QList<QByteArray>{"later"}));
    ::close(raw);

    // A wake descriptor readable first: 0, its count taken.
    const int wake = ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
    // The counter starts at 1, so the descriptor is readable at once and the call returns 0
    // although no datagram is waiting.
    EXPECT_EQ(udp->readPackets(batch, &error, wake), 0);
    uint64_t left = 0;
    // With the count taken, a read on this non-blocking descriptor fails instead of waiting.
    EXPECT_LT(::read(wake, &left, sizeof left), 0) << "the wake was taken";
    ::close(wake);

    signaler->signalClose();
    // A close gives -1 with an error, which callers can tell from the 0 of a wake.
    EXPECT_EQ(udp->readPackets(batch, &error, -1), -1);
    EXPECT_TRUE(error.is(kSVSConnectionErrorDomain, SVSConnectionErrorClosed));
}

TEST(SVSUDPSocket, ABatchTellsHowLongAgoEachDatagramArrivedOnceArrivalsAreStamped)
{
    const auto signaler = SVSSocketCloseSignaler::signaler();
    auto udp = SVSUDPSocket::socketWithCloseSignaler(signaler, 0, FNBindAddress::Loopback);
    ASSERT_TRUE(udp);
    SVSUDPPacketBatch batch(4, 64);
    Error error;
    const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A failed assertion returns from the test early; the guard closes the socket on that path
    // too.
    const auto closeRaw = qScopeGuard([&] { ::close(raw); });
    const QByteArray to = loopback(udp->port());
    // Returns whether the send worked, so the assertion stands in the test body and can end the
    // test. Empty payloads would count as failed.
    const auto send = [&](const char *payload) {
        return ::sendto(raw, payload, std::strlen(payload), 0, reinterpret_cast<const sockaddr *>(to.constData()),
                        socklen_t(to.size())) > 0;
    };

    // Not stamped: every datagram reads as just come.
    ASSERT_TRUE(send("unstamped"));
    // The datagram really does wait 100 ms here, yet without stamps its age must read as exactly
    // 0.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(udp->readPackets(batch, &error, -1), 1);
    EXPECT_EQ(batch.arrivalAge(0), 0.0);

    // Stamped: the time each one waited unread, however late the reader comes.
    ASSERT_TRUE(udp->enableArrivalStamps());
    // The kernel turns stamping on for the system a moment later (until then a datagram is
    // stamped when read); a session's socket is made long before its first reply.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(send("first"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(send("second"));
    std::this_thread::sleep_for(100ms);
    // Two of the four slots are filled: the read returns with what waits and does not hold out for
    // a full batch.
    ASSERT_EQ(udp->readPackets(batch, &error, -1), 2);
    const double first = batch.arrivalAge(0), second = batch.arrivalAge(1);
    // The first datagram waited 300 + 100 ms and the second 100 ms, so ages of 0.4 and 0.1 s are
    // the least expected, with 10 ms of slack. Sleeps can only run longer, so the lower bounds are
    // tight and the upper one is wide.
    EXPECT_GE(first, 0.39);
    EXPECT_GE(second, 0.09);
    EXPECT_GE(first - second, 0.29) << "each datagram has its own stamp";
    EXPECT_LT(first, 5.0);
}

TEST(SVSSocket, HumanReadableAddresses)
{
    EXPECT_EQ(SVSSocket::humanReadableStringForAddress(loopback(5)), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(SVSSocket::humanReadableStringForAddress(loopback(5, AF_INET6)), QStringLiteral("::1"));
    // One byte is too short to hold even an address family, and gives a null string.
    EXPECT_TRUE(SVSSocket::humanReadableStringForAddress(QByteArray("\x02")).isNull());
    // Sixteen bytes is the size of an IPv4 socket address, so the length alone gives no ground for
    // refusal; the family has to. On a little-endian machine the first byte is the low byte of
    // that family.
    QByteArray unix_(16, '\0');
    unix_[0] = char(AF_UNIX);
    EXPECT_TRUE(SVSSocket::humanReadableStringForAddress(unix_).isNull());
}

namespace {

// Collects the descriptors handed to it and owns them: they stay open until the delegate is
// destroyed, which outlasts the first listener in the test below.
class AcceptingDelegate : public SVSTCPSocketDelegate
{
public:
    void socket(SVSTCPSocket &, int descriptor) override { accepted.append(descriptor); }
    ~AcceptingDelegate() override
    {
        for (int fd : accepted)
            close(fd);
    }
    QList<int> accepted;
};

// Returns a connected descriptor that the caller must close, or -1 with nothing left open.
int connectTo(int port, int family = AF_INET)
{
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const QByteArray address = loopback(port, family);
    if (connect(fd, reinterpret_cast<const sockaddr *>(address.constData()), socklen_t(address.size())) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(SVSTCPSocket, AcceptsOnBothFamiliesAndStopsAtOnceFreeingItsPort)
{
    auto delegate = std::make_shared<AcceptingDelegate>();
    auto listener = SVSTCPSocket::socketWithCloseSignaler(nullptr, delegate, 0, FNBindAddress::Loopback);
    ASSERT_TRUE(listener);
    // Kept apart from the listener, because the port is still needed after the listener has been
    // destroyed.
    const int port = listener->port();
    EXPECT_EQ(listener->_socketType(), 1);

    const int v4 = connectTo(port);
    const int v6 = connectTo(port, AF_INET6);
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);
    // Turns the main loop so that the accepted connections can be handed to the delegate.
    EXPECT_TRUE(testenv::waitUntil([&] { return delegate->accepted.size() == 2; }, 20s));

    // A connection accepted but not yet handed over when the listener goes is never reported.
    // A connection accepted but not yet handed over (the main loop has not run) when the
    // listener goes is never reported. The listening thread sits in poll without a time-out:
    // only the stop signal can end it.
    const int late = connectTo(port);
    ASSERT_GE(late, 0);
    // A plain sleep, not waitUntil: the listening thread gets time to accept while the main loop
    // stands still, so the handover stays pending.
    std::this_thread::sleep_for(100ms);
    listener.reset();
    EXPECT_LT(connectTo(port), 0) << "nothing listens on the port any more";
    // Turns the main loop for 100 ms now that the listener is gone, so a handover still queued
    // would be delivered and show up in the count.
    testenv::waitUntil([] { return false; }, 100ms);
    EXPECT_EQ(delegate->accepted.size(), 2);

    // Binds the same port while the earlier connections on it are still open at both ends, since
    // the delegate holds the accepted ones.
    auto again = SVSTCPSocket::socketWithCloseSignaler(nullptr, delegate, port, FNBindAddress::Loopback);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->port(), port) << "a new listener gets the port again";
    close(v4);
    close(v6);
    close(late);
}
