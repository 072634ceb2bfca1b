// Connections between two ends of a socket pair and through a listener endpoint: calls and
// replies, one-way ordering, synchronous calls and their time-out, interruption and invalidation.

#include "XPCTestSupport.h"

#include "TestEnv.h"
#include "xpc/XPCError.h"
#include "xpc/XPCListener.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <atomic>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Two connections joined by one socket pair in this process. What the left end sends is recorded
// by rightObject, and the reverse. Neither end is resumed here, so a test can set handlers, or
// choose the thread of each end, first.
struct Pair {
    std::shared_ptr<RecordingObject> leftObject = std::make_shared<RecordingObject>();
    std::shared_ptr<RecordingObject> rightObject = std::make_shared<RecordingObject>();
    std::shared_ptr<XPCConnection> left, right;

    Pair()
    {
        UniqueFd a, b;
        EXPECT_TRUE(UnixPacketSocket::makePair(a, b));
        left = makeTestConnection(std::move(a), leftObject);
        right = makeTestConnection(std::move(b), rightObject);
    }
};

/// Collects what an asynchronous call ends with.
struct Outcome {
    // Both members are empty while the call is pending. A reply with no values still counts as
    // done, because the optional then holds an empty list.
    std::optional<QVariantList> values;
    std::optional<Error> error;
    bool done() const { return values || error; }
};

// Starts a call and returns without waiting. Both callbacks hold a reference to the outcome, so it
// must live until the call has ended or its connection can no longer run them.
void callAsync(const std::shared_ptr<XPCConnection> &connection, const QString &selector, const QVariantList &arguments,
               Outcome &outcome)
{
    connection->remoteObjectProxyWithErrorHandler([&outcome](const Error &error) { outcome.error = error; })
        .invoke(selector, arguments, [&outcome](const QVariantList &values) { outcome.values = values; });
}

} // namespace

TEST(XPCConnectionTest, CallsCarryValuesBothWays)
{
    Pair pair;
    pair.left->resume();
    pair.right->resume();
    // Two linked points: x = 1 leads to x = -9, whose own next stays null. The chain tests an
    // object nested in a field of its own class.
    auto chain = std::make_shared<XPCTestPoint>();
    chain->x = 1;
    chain->name = QStringLiteral("first");
    auto second = std::make_shared<XPCTestPoint>();
    second->x = -9;
    second->name = QStringLiteral("second");
    chain->next = second;

    // The key "$class" is also the wire's marker for objects, so this dictionary must come back as
    // plain data and not be taken for an object of that class.
    const QVariantMap withClassKey{{QStringLiteral("$class"), QStringLiteral("not a class")},
                                   {QStringLiteral("n"), qint64(3)}};
    // Each case is one call: a selector, its arguments and a name for the failure trace. Apart
    // from the sum, the peer is expected to hand its argument back.
    const struct {
        const char *name;
        QString selector;
        QVariantList arguments;
    } cases[] = {
        {"sum", QStringLiteral("add:to:"), {qint64(2), qint64(40)}},
        {"string", QStringLiteral("echo:"), {QStringLiteral("grüße")}},
        {"nested", QStringLiteral("echo:"),
         {QVariantMap{{QStringLiteral("list"), QVariantList{qint64(1), 2.5, true, QByteArray("\0\1", 2)}},
                      {QStringLiteral("when"), QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC)}}}},
        {"dictionary holding a $class key", QStringLiteral("echo:"), {withClassKey}},
        {"object chain", QStringLiteral("point:"), {XPCObjectValue(chain)}},
        {"absent object", QStringLiteral("point:"), {QVariant()}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome fromLeft, fromRight;
        // Both calls are started before either is awaited, so each connection acts as caller and
        // as callee at the same time.
        callAsync(pair.left, c.selector, c.arguments, fromLeft);
        callAsync(pair.right, c.selector, c.arguments, fromRight);
        ASSERT_TRUE(testenv::waitUntil([&] { return fromLeft.done() && fromRight.done(); }, 10s));
        ASSERT_FALSE(fromLeft.error) << fromLeft.error->debugDescription().toStdString();
        ASSERT_FALSE(fromRight.error);
        ASSERT_EQ(fromLeft.values->size(), 1);
        if (c.selector == QLatin1String("add:to:")) {
            EXPECT_EQ(fromLeft.values->at(0).toLongLong(), 42);
        } else if (c.selector == QLatin1String("point:")) {
            // The reader rebuilds a new object, so points are compared field by field and not as
            // variants.
            const auto point = XPCObjectCast<XPCTestPoint>(fromLeft.values->at(0));
            // An absent object must come back as an invalid variant, and there are no fields left
            // to check after that.
            if (!c.arguments.at(0).isValid()) {
                EXPECT_FALSE(fromLeft.values->at(0).isValid());
                continue;
            }
            ASSERT_TRUE(point);
            EXPECT_EQ(point->x, 1);
            EXPECT_EQ(point->name, QStringLiteral("first"));
            ASSERT_TRUE(point->next);
            EXPECT_EQ(point->next->x, -9);
            EXPECT_FALSE(point->next->next);
        } else {
            // The echo has to match in both directions, including the nested list's integer,
            // double, boolean and bytes with an embedded zero.
            EXPECT_EQ(fromLeft.values->at(0), c.arguments.at(0));
            EXPECT_EQ(fromRight.values->at(0), c.arguments.at(0));
        }
    }
    // Both ends live in this process, so the peer's identity is our own.
    EXPECT_EQ(pair.left->processIdentifier(), ::getpid());
    EXPECT_EQ(pair.left->effectiveUserIdentifier(), ::geteuid());
}

TEST(XPCConnectionTest, OneWayMessagesArriveInTheOrderSent)
{
    Pair pair;
    pair.left->resume();
    pair.right->resume();
    const auto proxy = pair.left->remoteObjectProxy();
    constexpr int count = 300;
    for (int i = 0; i < count; ++i)
        proxy.invoke(QStringLiteral("note:"), {qint64(i)});
    // Waits for the full number first; the loop below then finds any message that is out of place,
    // which the count alone would not show.
    ASSERT_TRUE(testenv::waitUntil([&] { return pair.rightObject->notes().size() == count; }, 20s));
    const auto notes = pair.rightObject->notes();
    // The note at position i must carry the number i, so a swap, a loss or a duplicate fails at
    // its first position.
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(notes[i].toLongLong(), i);
}

TEST(XPCConnectionTest, SynchronousCallWaitsForItsReplyAndKeepsOthersForTheirOwner)
{
    Pair pair;
    // A synchronous call blocks its calling thread. The peer therefore needs a thread with its own
    // loop, or nobody would be left to answer.
    LoopThread peerThread;
    // The right end is resumed on the thread that is to serve it, while the left one stays on the
    // test's thread.
    peerThread.run([&] { pair.right->resume(); });
    pair.left->resume();

    // An asynchronous call first: its reply may reach the synchronous caller's read, and must still
    // come to its own reply block on the connection's thread.
    Outcome async;
    callAsync(pair.left, QStringLiteral("add:to:"), {qint64(1), qint64(1)}, async);
    std::optional<qint64> sum;
    std::optional<Error> syncError;
    pair.left->synchronousRemoteObjectProxyWithErrorHandler([&](const Error &error) { syncError = error; })
        .invoke(QStringLiteral("add:to:"), {qint64(20), qint64(22)},
                [&](const QVariantList &values) { sum = values.at(0).toLongLong(); });
    // No wait is needed: the synchronous proxy runs the reply block or the error handler before
    // invoke() returns. Here 20 + 22 must give 42.
    ASSERT_FALSE(syncError);
    ASSERT_TRUE(sum);
    EXPECT_EQ(*sum, 42);
    // The asynchronous reply needs the event loop to run before it can be checked. Its value, 1 +
    // 1 = 2, differs from 42, so replies given to the wrong caller would show.
    ASSERT_TRUE(testenv::waitUntil([&] { return async.done(); }, 10s));
    ASSERT_TRUE(async.values);
    EXPECT_EQ(async.values->at(0).toLongLong(), 2);
    // The right connection is ended and released on its own thread. Left to the destructors, it
    // would be released here, after peerThread, which is declared later and so destroyed first.
    peerThread.run([&] { pair.right->invalidate(); pair.right.reset(); });
}

TEST(XPCConnectionTest, SynchronousCallTimesOutAndItsLateReplyIsDropped)
{
    Pair pair;
    LoopThread peerThread;
    peerThread.run([&] { pair.right->resume(); });
    pair.left->resume();
    // A short limit keeps the test quick, and it is set before the call it must apply to.
    pair.left->setSynchronousTimeout(300ms);

    std::optional<Error> error;
    bool replied = false;
    // The peer notes a "silence:" call but holds its reply until answerSilenced(), so only the
    // time-out can end this call.
    pair.left->synchronousRemoteObjectProxyWithErrorHandler([&](const Error &e) { error = e; })
        .invoke(QStringLiteral("silence:"), {}, [&](const QVariantList &) { replied = true; });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(NSCocoaErrorDomain, XPCConnectionTimedOutError)) << error->debugDescription().toStdString();
    EXPECT_FALSE(replied);

    // The peer answers now; nobody waits for that reply any more.
    ASSERT_TRUE(testenv::waitUntil([&] { return pair.rightObject->silencedCount() == 1; }, 10s));
    // Sent only once the peer is known to hold the call; before that there would be nothing to
    // answer.
    pair.rightObject->answerSilenced();
    // The time-out must end the one call and not the connection: the next call still gets 3 + 4 =
    // 7, and the abandoned reply block has still not run.
    Outcome after;
    callAsync(pair.left, QStringLiteral("add:to:"), {qint64(3), qint64(4)}, after);
    ASSERT_TRUE(testenv::waitUntil([&] { return after.done(); }, 10s));
    ASSERT_TRUE(after.values);
    EXPECT_EQ(after.values->at(0).toLongLong(), 7);
    EXPECT_FALSE(replied);
    // As above, the right end is released on the thread that served it.
    peerThread.run([&] { pair.right->invalidate(); pair.right.reset(); });
}

TEST(XPCConnectionTest, PeerClosingInterruptsAndFailsPendingCalls)
{
    Pair pair;
    pair.left->resume();
    pair.right->resume();
    int interruptions = 0;
    // Counts the runs, since the handler must fire once for the loss of the peer and not once per
    // failed call.
    pair.left->setInterruptionHandler([&] { ++interruptions; });
    Outcome pendingCall;
    // This call is never answered, so its outcome can only come from the peer's end closing.
    callAsync(pair.left, QStringLiteral("silence:"), {}, pendingCall);
    ASSERT_TRUE(testenv::waitUntil([&] { return pair.rightObject->silencedCount() == 1; }, 10s));

    pair.right.reset(); // the peer goes away without a word
    ASSERT_TRUE(testenv::waitUntil([&] { return pendingCall.done(); }, 10s));
    ASSERT_TRUE(pendingCall.error);
    EXPECT_TRUE(pendingCall.error->is(NSCocoaErrorDomain, NSXPCConnectionInterrupted));
    // The handler has already run by the time the pending call is seen to fail.
    EXPECT_EQ(interruptions, 1);

    // Later calls fail the same way, at once.
    Outcome later;
    callAsync(pair.left, QStringLiteral("add:to:"), {qint64(1), qint64(2)}, later);
    // Checked without running the event loop: on an interrupted connection the error handler runs
    // inside invoke(). The count below stays at 1, as a later failure is no new interruption.
    ASSERT_TRUE(later.error);
    EXPECT_TRUE(later.error->is(NSCocoaErrorDomain, NSXPCConnectionInterrupted));
    EXPECT_EQ(interruptions, 1);
}

TEST(XPCConnectionTest, InvalidateRunsTheHandlerOnceAndFailsCalls)
{
    Pair pair;
    pair.left->resume();
    pair.right->resume();
    // Counted separately, because the end that invalidates must report an invalidation and no
    // interruption, while its peer reports the opposite kind.
    int invalidations = 0, interruptions = 0;
    pair.left->setInvalidationHandler([&] { ++invalidations; });
    pair.left->setInterruptionHandler([&] { ++interruptions; });
    int rightInterruptions = 0;
    pair.right->setInterruptionHandler([&] { ++rightInterruptions; });
    Outcome pendingCall;
    callAsync(pair.left, QStringLiteral("silence:"), {}, pendingCall);
    ASSERT_TRUE(testenv::waitUntil([&] { return pair.rightObject->silencedCount() == 1; }, 10s));

    pair.left->invalidate();
    // The second call must change nothing; the handler count below stays at 1.
    pair.left->invalidate();
    // There is no wait here, so invalidate() itself must fail the pending calls before it returns.
    ASSERT_TRUE(pendingCall.error);
    EXPECT_TRUE(pendingCall.error->is(NSCocoaErrorDomain, NSXPCConnectionInvalid));
    EXPECT_EQ(invalidations, 1);
    Outcome later;
    callAsync(pair.left, QStringLiteral("add:to:"), {qint64(1), qint64(2)}, later);
    ASSERT_TRUE(later.error);
    EXPECT_TRUE(later.error->is(NSCocoaErrorDomain, NSXPCConnectionInvalid));
    // The peer sees the end as an interruption.
    ASSERT_TRUE(testenv::waitUntil([&] { return rightInterruptions == 1; }, 10s));
    // Lets anything still queued run first, so that a late second invalidation or a stray
    // interruption would be counted below.
    QCoreApplication::processEvents();
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(interruptions, 0);
}

namespace {

// Accepts every connection and serves them all with one shared object. The listener keeps no
// reference after the callback, so the accepted list holds them for the test.
class AcceptingDelegate : public XPCListenerDelegate
{
public:
    std::shared_ptr<RecordingObject> object = std::make_shared<RecordingObject>();
    std::vector<std::shared_ptr<XPCConnection>> accepted;
    bool shouldAcceptNewConnection(XPCListener &, std::shared_ptr<XPCConnection> connection) override
    {
        // The interfaces and the object are set before resume(), so the first call to arrive
        // already finds its target.
        const auto interface = makeTestInterface();
        connection->setExportedInterface(interface);
        connection->setRemoteObjectInterface(interface);
        connection->setExportedObject(object);
        connection->resume();
        accepted.push_back(connection);
        return true;
    }
};

} // namespace

TEST(XPCConnectionTest, ListenerEndpointTravelsAcrossAConnection)
{
    Pair pair;
    pair.left->resume();
    pair.right->resume();
    // Declared before the listener, and so destroyed after it, as the listener does not retain its
    // delegate.
    AcceptingDelegate delegate;
    const auto listener = XPCListener::anonymousListener();
    listener->setDelegate(&delegate);
    listener->resume();

    pair.left->remoteObjectProxy().invoke(QStringLiteral("endpoint:"), {QVariant::fromValue(listener->endpoint())});
    ASSERT_TRUE(testenv::waitUntil([&] { return pair.rightObject->endpoints().size() == 1; }, 10s));
    // A copy shares the received descriptor, so it can go on making connections below.
    const XPCListenerEndpoint received = pair.rightObject->endpoints().front();
    ASSERT_TRUE(received.isValid());
    // A descriptor of its own, not the sender's number.
    EXPECT_NE(received.fileDescriptor(), listener->endpoint().fileDescriptor());

    // Two connections from the one endpoint, each its own.
    for (int round = 0; round < 2; ++round) {
        auto viaEndpoint = XPCConnection::connectionWithListenerEndpoint(received);
        // This end only makes calls, so it needs the remote interface and no exported object.
        viaEndpoint->setRemoteObjectInterface(makeTestInterface());
        viaEndpoint->resume();
        Outcome outcome;
        // The round number is part of the sum, so the expected answers differ: 0 + 10 = 10, then 1
        // + 10 = 11.
        callAsync(viaEndpoint, QStringLiteral("add:to:"), {qint64(round), qint64(10)}, outcome);
        ASSERT_TRUE(testenv::waitUntil([&] { return outcome.done(); }, 10s));
        ASSERT_TRUE(outcome.values) << outcome.error->debugDescription().toStdString();
        EXPECT_EQ(outcome.values->at(0).toLongLong(), round + 10);
        viaEndpoint->invalidate();
    }
    // One accepted connection per round shows that the second one did not reuse the first.
    EXPECT_EQ(delegate.accepted.size(), 2u);
    EXPECT_EQ(delegate.accepted.front()->processIdentifier(), ::getpid());

    // After the listener is gone, a connection from its endpoint is invalid at once.
    listener->invalidate();
    auto late = XPCConnection::connectionWithListenerEndpoint(received);
    late->setRemoteObjectInterface(makeTestInterface());
    Outcome refused;
    // The connection is not resumed and the event loop does not run, so the error must arrive
    // during the call itself.
    callAsync(late, QStringLiteral("add:to:"), {qint64(1), qint64(1)}, refused);
    ASSERT_TRUE(refused.error);
    EXPECT_TRUE(refused.error->is(NSCocoaErrorDomain, NSXPCConnectionInvalid));
}
