// Prefixed debug lines and typed proxies of the hosting code.

#include "Hosting/KSAUHostingLog.h"
#include "Hosting/KSAUTypedProxy.h"
#include "Logging/KSAUDebugLogger.h"

#include "StderrCapture.h"
#include "xpc/UnixPacketSocket.h"

#include <gtest/gtest.h>

namespace zedareze_test {
// An empty type is enough, since debugLog uses it only for its name. The expected lines start with
// RemoteView, without the namespace.
struct RemoteView {
};
} // namespace zedareze_test

TEST(HostingLogTest, LinesNameTheTypeOrObjectAndTheFunction)
{
    const auto logger = KSAUDebugLogger::sharedLogger();
    int made = 0;
    {
        StderrCapture capture;
        // The message comes from a callable so that building it costs nothing while logging is
        // off. The counter shows this: made is still 0 after the call.
        debugLog<zedareze_test::RemoteView>(QStringLiteral("layout()"), [&] { ++made; return QStringLiteral("x"); });
        EXPECT_EQ(capture.text(), QByteArray());
    }
    EXPECT_EQ(made, 0);
    logger->setEnabled(true);
    {
        StderrCapture capture;
        debugLog<zedareze_test::RemoteView>(QStringLiteral("layout()"), [] { return QStringLiteral("size 4x4"); });
        // With no message the line still keeps the space after the function name, so the expected
        // text ends in "viewDidLoad() " before the line break.
        debugLog<zedareze_test::RemoteView>(QStringLiteral("viewDidLoad()"));
        debugLog(QStringLiteral("<Proxy: 0x1>"), QStringLiteral("reset()"), [] { return QStringLiteral("done"); });
        EXPECT_EQ(capture.text(), QByteArray("[Audio Unit] RemoteView-layout() size 4x4\n"
                                             "[Audio Unit] RemoteView-viewDidLoad() \n"
                                             "[Audio Unit] <Proxy: 0x1>-reset() done\n"));
    }
    logger->setEnabled(false);
}

TEST(HostingLogTest, TypedProxyOnlyForTheExpectedProtocolAndSynchronousFailuresAreLogged)
{
    XPCInterface expected(QStringLiteral("HostProtocol"));
    expected.addMethod(QStringLiteral("ping:"), {}, QList<XPCClassSet>{});
    auto adopting = std::make_shared<XPCInterface>(QStringLiteral("WiderHostProtocol"));
    // This interface has another name and adds no method of its own. Adopting the expected
    // protocol is what makes it acceptable below.
    adopting->adoptProtocol(expected);
    auto unrelated = std::make_shared<XPCInterface>(QStringLiteral("Other"));
    unrelated->addMethod(QStringLiteral("other"), {});

    UniqueFd a, b;
    ASSERT_TRUE(UnixPacketSocket::makePair(a, b));
    auto connection = XPCConnection::connectionWithSocket(std::move(a));
    // The connection has no remote interface yet, so there is nothing to match and no proxy comes
    // back. The unrelated interface gives the same result.
    EXPECT_FALSE(typedProxy(connection, expected, false, "f", 1));
    connection->setRemoteObjectInterface(unrelated);
    EXPECT_FALSE(typedProxy(connection, expected, false, "f", 1));
    connection->setRemoteObjectInterface(adopting);
    const auto asynchronous = KSAU_TYPED_PROXY(connection, expected, false);
    ASSERT_TRUE(asynchronous);
    EXPECT_FALSE(asynchronous->isSynchronous());

    // No one answers on the other end: the peer is gone.
    b.reset();
    // The other end is closed before the connection starts, so the synchronous call below fails
    // instead of waiting for an answer.
    connection->resume();
    const auto synchronous = typedProxy(connection, expected, true, "View.cpp", 77);
    ASSERT_TRUE(synchronous);
    EXPECT_TRUE(synchronous->isSynchronous());
    KSAUDebugLogger::sharedLogger()->setEnabled(true);
    {
        StderrCapture capture;
        // The failure is logged before invoke returns, so it is already in the capture. The file
        // and line in the text are those given to typedProxy, not the place of this call.
        synchronous->invoke(QStringLiteral("ping:"), {}, [](const QVariantList &) {});
        EXPECT_TRUE(capture.text().startsWith("[Audio Unit] file=View.cpp line=77 ")) << capture.text().toStdString();
    }
    KSAUDebugLogger::sharedLogger()->setEnabled(false);
    connection->invalidate();
}
