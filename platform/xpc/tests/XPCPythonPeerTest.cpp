// The wire format spoken by an independent peer (Python's plistlib and struct, written from the
// format's description): it calls us, we call it, and it checks what comes back.

#include "XPCTestSupport.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace std::chrono_literals;

// Runs a Python script as a child process on one end of a socket pair and drives a real connection
// on the other. The script's note must arrive first, then the connection calls "add:to:" and sends
// a last note, and finally the script's exit status and printed results are judged.
TEST(XPCPythonPeerTest, SpeaksTheWireFormatBothWays)
{
    UniqueFd ours, theirs;
    ASSERT_TRUE(UnixPacketSocket::makePair(ours, theirs));
    const auto object = std::make_shared<RecordingObject>();
    const auto connection = makeTestConnection(std::move(ours), object);
    connection->resume();

    // The peer finds its end as descriptor 3.
    QProcess peer;
    ASSERT_TRUE(testenv::startSocketPeer(peer, QStringLiteral("platform/xpc/tests/xpc_peer.py"), {QStringLiteral("3")}, theirs.get()));
    // Closes this process's copy, so that the child alone holds that end and its exit closes the
    // socket.
    theirs.reset();

    // Also stops when the script has ended, so an early crash shows its output at once rather than
    // after 30 seconds.
    ASSERT_TRUE(testenv::waitUntil([&] { return !object->notes().empty() || peer.state() == QProcess::NotRunning; }, 30s))
        << peer.readAll().toStdString();
    ASSERT_EQ(object->notes().size(), 1u) << peer.readAll().toStdString();
    EXPECT_EQ(object->notes().front().toString(), QStringLiteral("from python"));

    std::optional<qint64> sum;
    std::optional<Error> error;
    connection->remoteObjectProxyWithErrorHandler([&](const Error &e) { error = e; })
        .invoke(QStringLiteral("add:to:"), {qint64(40), qint64(2)}, [&](const QVariantList &values) { sum = values.at(0).toLongLong(); });
    ASSERT_TRUE(testenv::waitUntil([&] { return sum || error; }, 30s)) << peer.readAll().toStdString();
    // The error can be dereferenced because the message is evaluated only on failure: without a
    // sum, the wait above ended on an error.
    ASSERT_TRUE(sum) << error->debugDescription().toStdString();
    EXPECT_EQ(*sum, 42);
    connection->remoteObjectProxy().invoke(QStringLiteral("note:"), {QStringLiteral("bye")});

    ASSERT_TRUE(testenv::waitUntil([&] { return peer.state() == QProcess::NotRunning; }, 30s));
    // Reading empties the buffer. The earlier reads sit in failure messages that a passing run
    // never evaluates, so the whole output is still here to be counted.
    const QByteArray output = peer.readAll();
    EXPECT_EQ(peer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(peer.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains("FAIL")) << output.toStdString();
    // The exact count catches a script that skipped some checks and still exited with 0.
    EXPECT_EQ(output.count("ok "), 8) << output.toStdString();
}
