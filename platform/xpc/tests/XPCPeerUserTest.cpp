// Peers of another user are refused: a connection told to accept only one user, and a listener
// asked to connect by a process that runs as someone else.

#include "XPCTestSupport.h"

#include "TestEnv.h"
#include "xpc/XPCError.h"
#include "xpc/XPCFrame.h"
#include "xpc/XPCListener.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

/// A user that is not this process's: "nobody" when we are root (the test environment runs as
/// root), else root.
constexpr uid_t otherUser(uid_t self) { return self == 0 ? 65534 : 0; }

class CountingDelegate : public XPCListenerDelegate
{
public:
    std::vector<std::shared_ptr<XPCConnection>> accepted;
    bool shouldAcceptNewConnection(XPCListener &, std::shared_ptr<XPCConnection> connection) override
    {
        connection->setExportedInterface(makeTestInterface());
        connection->setExportedObject(std::make_shared<RecordingObject>());
        connection->resume();
        accepted.push_back(connection);
        return true;
    }
};

/// A child process that becomes `uid`, makes a socket pair and asks the listener behind the
/// endpoint to connect with one end; it keeps the other and reports on its exit status whether
/// it saw that end closed (0) or still open (1). 2: it could not change user.
pid_t connectAsUser(const XPCListenerEndpoint &endpoint, uid_t uid)
{
    const QByteArray request = XPCFrame{XPCFrame::Kind::OneWay, 0, QStringLiteral("$connect"),
                                        XPCKeyedArchiver::archivedDataWithValues({}, nullptr)}.encoded();
    const pid_t child = ::fork();
    if (child != 0)
        return child;
    // Only system calls from here on: the parent has threads.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0)
        ::_exit(2);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0)
        ::_exit(3);
    if (UnixPacketSocket::send(endpoint.fileDescriptor(), request, {pair[1]}) != 0)
        ::_exit(4);
    ::close(pair[1]);
    pollfd closed{pair[0], POLLIN, 0};
    char byte;
    const int ready = ::poll(&closed, 1, 10000);
    ::_exit(ready == 1 && ::recv(pair[0], &byte, 1, 0) == 0 ? 0 : 1);
}

int waitForChild(pid_t child)
{
    int status = 0;
    testenv::waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(XPCPeerUserTest, ConnectionRefusesAPeerOfAnotherUser)
{
    UniqueFd a, b;
    ASSERT_TRUE(UnixPacketSocket::makePair(a, b));
    const auto object = std::make_shared<RecordingObject>();
    auto guarded = makeTestConnection(std::move(a), object);
    auto peer = makeTestConnection(std::move(b), std::make_shared<RecordingObject>());
    // The pair was made by this process, so its peer is this process's user: tell the connection
    // to expect another one.
    guarded->setExpectedPeerUID(otherUser(::geteuid()));
    int invalidations = 0, peerInterruptions = 0;
    guarded->setInvalidationHandler([&] { ++invalidations; });
    peer->setInterruptionHandler([&] { ++peerInterruptions; });
    peer->resume();
    guarded->resume();
    EXPECT_EQ(invalidations, 1);

    std::optional<Error> error;
    guarded->remoteObjectProxyWithErrorHandler([&](const Error &e) { error = e; }).invoke(QStringLiteral("note:"), {qint64(1)});
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(NSCocoaErrorDomain, XPCConnectionPeerNotAllowedError)) << error->debugDescription().toStdString();
    // Nothing from the refused peer is delivered, and it sees the connection end.
    peer->remoteObjectProxy().invoke(QStringLiteral("note:"), {qint64(2)});
    ASSERT_TRUE(testenv::waitUntil([&] { return peerInterruptions == 1; }, 10s));
    EXPECT_TRUE(object->notes().empty());
}

TEST(XPCPeerUserTest, ListenerRefusesAProcessOfAnotherUser)
{
    ASSERT_EQ(::geteuid(), 0u) << "the test environment runs as root, which may become another user";
    CountingDelegate delegate;
    const auto listener = XPCListener::anonymousListener();
    listener->setDelegate(&delegate);
    listener->resume();

    const struct {
        const char *name;
        uid_t uid;
        bool accepted;
    } cases[] = {
        {"another user", otherUser(0), false},
        {"the same user", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = delegate.accepted.size();
        const pid_t child = connectAsUser(listener->endpoint(), c.uid);
        ASSERT_GT(child, 0);
        if (c.accepted) {
            ASSERT_TRUE(testenv::waitUntil([&] { return delegate.accepted.size() == before + 1; }, 10s));
            EXPECT_EQ(delegate.accepted.back()->processIdentifier(), child);
            delegate.accepted.back()->invalidate(); // lets the child see its end closed
        }
        EXPECT_EQ(waitForChild(child), 0) << "the child's socket was not closed";
        QCoreApplication::processEvents();
        EXPECT_EQ(delegate.accepted.size(), before + (c.accepted ? 1 : 0));
    }
}
