// The weak proxy: calls reach a living target (on the main thread when asked), the connection does
// not keep the target alive, and once it is gone calls are swallowed while questions about it are
// still answered from its class.

#include "Shared/KSAUWeakProxy.h"

#include "TestEnv.h"
#include "XPCTestSupport.h"
#include "xpc/UnixPacketSocket.h"
#include "xpc/XPCConnection.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

namespace {

// Exercises a proxy that refers weakly to its target, called directly and as the exported object
// of a socket connection. A call passes from the proxy to the target's invoke, which records the
// count and the thread and answers twice: through the reply block. The class description that the
// test target returns is what the proxy answers from after the target is destroyed. Both ends of
// the connection use the protocol object built here, so their selectors and argument classes
// match.
std::shared_ptr<XPCInterface> unitProtocol()
{
    auto protocol = std::make_shared<XPCInterface>(QStringLiteral("TestUnitProtocol"));
    protocol->addMethod(QStringLiteral("twice:"), {{XPCClassNSNumber}}, QList<XPCClassSet>{{XPCClassNSNumber}});
    protocol->addMethod(QStringLiteral("note:"), {{XPCClassNSString}});
    protocol->addMethod(QStringLiteral("optionalSample:"), {{XPCClassNSNumber}});
    return protocol;
}

class TestUnit : public KSAUProxyTarget
{
public:
    // Atomic, since invoke runs on whichever thread the proxy delivers on, while the test reads
    // from its own.
    std::atomic<int> calls{0};
    std::atomic<QThread *> lastThread{nullptr};
    std::shared_ptr<XPCInterface> protocol = unitProtocol();

    KSAUProxyTargetClass proxyTargetClass() const override
    {
        // In order: the class name, its superclasses, its protocols, and the optional protocol
        // methods it lacks. Listing optionalSample: last is what makes respondsToSelector deny it
        // although the protocol declares it.
        return {QStringLiteral("TestUnit"), {QStringLiteral("TestUnitBase")}, {protocol},
                {QStringLiteral("optionalSample:")}};
    }
    void invoke(const QString &selector, const QVariantList &arguments, XPCReplyBlock reply) override
    {
        ++calls;
        lastThread = QThread::currentThread();
        // Other selectors are only counted, and their reply block is left uncalled.
        if (selector == QStringLiteral("twice:"))
            reply({arguments.at(0).toLongLong() * 2});
    }
};

} // namespace

TEST(WeakProxyTest, DeliversOnTheCallingThreadOrInlineOnTheMainThread)
{
    for (const bool mainThread : {false, true}) {
        SCOPED_TRACE(mainThread);
        auto unit = std::make_shared<TestUnit>();
        const auto proxy = KSAUWeakProxy::proxyWithTarget(unit, mainThread);
        std::optional<qint64> answer;
        // Called on the main thread: both kinds run the call before returning.
        proxy->forwardInvocation(QStringLiteral("twice:"), {qint64(21)},
                                 [&](const QVariantList &values) { answer = values.at(0).toLongLong(); });
        // Nothing processes events between the call and this check, so a delivery that was merely
        // queued would fail here. A main-thread proxy called on the main thread has to run the
        // call inline, since a blocking queued call to one's own thread deadlocks in Qt.
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, 42);
        EXPECT_EQ(unit->lastThread.load(), QThread::currentThread());
    }
}

TEST(WeakProxyTest, MainThreadProxyRunsCallsOfAConnectionThreadOnTheMainThreadBeforeReplying)
{
    auto unit = std::make_shared<TestUnit>();
    // A connected socket pair plays the two processes, and each connection takes ownership of one
    // end.
    UniqueFd a, b;
    ASSERT_TRUE(UnixPacketSocket::makePair(a, b));
    std::shared_ptr<XPCConnection> hostSide = XPCConnection::connectionWithSocket(std::move(a));
    hostSide->setRemoteObjectInterface(unit->protocol);
    hostSide->resume();

    // The client's side of the connection lives on a thread of its own, as connections do.
    LoopThread clientThread;
    std::shared_ptr<XPCConnection> clientSide;
    clientThread.run([&] {
        clientSide = XPCConnection::connectionWithSocket(std::move(b));
        clientSide->setExportedInterface(unit->protocol);
        // Exporting the proxy instead of the unit keeps the connection from owning the unit. The
        // true argument moves calls that arrive on clientThread over to the main thread.
        clientSide->setExportedObject(KSAUWeakProxy::proxyWithTarget(unit, true));
        clientSide->resume();
    });

    std::optional<qint64> answer;
    hostSide->remoteObjectProxy().invoke(QStringLiteral("twice:"), {qint64(8)},
                                         [&](const QVariantList &values) { answer = values.at(0).toLongLong(); });
    // The main thread must keep processing events while it waits, because the unit's invoke runs
    // on it. A plain blocking wait would hold up the very call whose reply is awaited.
    ASSERT_TRUE(testenv::waitUntil([&] { return answer.has_value(); }, 20s));
    EXPECT_EQ(*answer, 16);
    EXPECT_EQ(unit->lastThread.load(), QCoreApplication::instance()->thread());

    // The connection holds only the proxy: the unit goes when its owner lets it go (the call's
    // own hold on it, on the connection's thread, may end just after its reply went out), and the
    // host's later messages are swallowed.
    std::weak_ptr<TestUnit> weakUnit = unit;
    unit.reset();
    EXPECT_TRUE(testenv::waitUntil([&] { return weakUnit.expired(); }, 5s));
    hostSide->remoteObjectProxy().invoke(QStringLiteral("note:"), {QStringLiteral("after")});
    std::optional<qint64> late;
    hostSide->remoteObjectProxy().invoke(QStringLiteral("twice:"), {qint64(1)},
                                         [&](const QVariantList &values) { late = values.at(0).toLongLong(); });
    // Silence can only be shown by giving a late reply time to arrive, so this wait is expected to
    // run its full 500 ms.
    EXPECT_FALSE(testenv::waitUntil([&] { return late.has_value(); }, 500ms));

    // The client side is torn down on the thread it was created on, while that thread still runs.
    clientThread.run([&] { clientSide->invalidate(); clientSide.reset(); });
    hostSide->invalidate();
}

TEST(WeakProxyTest, AnswersFromTheTargetClassOnceTheTargetIsGone)
{
    auto unit = std::make_shared<TestUnit>();
    const auto proxy = KSAUWeakProxy::proxyWithTarget(unit);
    EXPECT_FALSE(proxy->runOnMainThread());
    EXPECT_EQ(proxy->target(), unit);
    EXPECT_TRUE(proxy->description().contains(QStringLiteral(" target=<TestUnit: 0x")))
        << proxy->description().toStdString();
    // The proxy shares no ownership, so dropping this reference destroys the unit, and the answers
    // below come from the class description alone.
    unit.reset();

    EXPECT_EQ(proxy->target(), nullptr);
    EXPECT_EQ(proxy->targetClass().name, QStringLiteral("TestUnit"));
    bool replied = false;
    proxy->forwardInvocation(QStringLiteral("twice:"), {qint64(2)}, [&](const QVariantList &) { replied = true; });
    // With the target gone the reply block is not run at all, not even with an empty list, so a
    // caller cannot count on a reply to end its wait.
    EXPECT_FALSE(replied);

    struct Question {
        const char *what;
        bool answer;
        bool expected;
    };
    // The answers are computed while this array is built, after the unit has gone. The proxy takes
    // on its target's class, so it denies being a KSAUWeakProxy, even though its description
    // starts with that name.
    const Question questions[] = {
        {"responds to a protocol method", proxy->respondsToSelector(QStringLiteral("twice:")), true},
        {"does not respond to an optional method it lacks", proxy->respondsToSelector(QStringLiteral("optionalSample:")), false},
        {"does not respond to an unknown selector", proxy->respondsToSelector(QStringLiteral("other:")), false},
        {"conforms to its protocol", proxy->conformsToProtocol(QStringLiteral("TestUnitProtocol")), true},
        {"conforms to no other", proxy->conformsToProtocol(QStringLiteral("Other")), false},
        {"is its class", proxy->isKindOfClass(QStringLiteral("TestUnit")), true},
        {"is of its superclass", proxy->isKindOfClass(QStringLiteral("TestUnitBase")), true},
        {"is of no other class", proxy->isKindOfClass(QStringLiteral("KSAUWeakProxy")), false},
        {"has the method's signature", proxy->methodSignatureForSelector(QStringLiteral("twice:")).has_value(), true},
        {"has no signature for an unknown selector", proxy->methodSignatureForSelector(QStringLiteral("x:")).has_value(), false},
    };
    for (const auto &question : questions)
        EXPECT_EQ(question.answer, question.expected) << question.what;
    const auto signature = proxy->methodSignatureForSelector(QStringLiteral("twice:"));
    ASSERT_TRUE(signature);
    // twice: was declared with reply classes, so its signature expects an answer.
    EXPECT_FALSE(signature->isOneWay());
    EXPECT_TRUE(proxy->description().startsWith(QStringLiteral("<KSAUWeakProxy: 0x")));
    EXPECT_TRUE(proxy->description().endsWith(QStringLiteral(" target=(null)>")));
}
