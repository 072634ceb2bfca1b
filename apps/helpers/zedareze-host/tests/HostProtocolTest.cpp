// The host program against an independent client written from the wire format and the protocol
// (Python's struct and plistlib): malformed frames, unknown selectors, wrong classes and values
// out of range are refused, the program goes on serving, and it ends with its client.

#include "HostTestSupport.h"

#include <gtest/gtest.h>

using namespace zedareze::host_test;

namespace {
const QString kPeerAmplifier = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");
} // namespace

TEST(ZedarezeHostProtocol, RefusesWhatBreaksTheProtocolAndKeepsServing)
{
    const QString text = runPeerScript(QStringLiteral("host_peer.py"), {}, kPeerAmplifier, std::chrono::minutes(8));
    // Every check printed its line: four malformed frames, three selectors, five wrong classes,
    // four values out of range, the registration that still works, and the program's two ends.
    EXPECT_EQ(text.count(QStringLiteral("ok ")), 19) << text.toStdString();
}

// Every method of the host-service and processor protocols from the independent client, with the
// reply shapes the protocols give; two hundred one-way values are taken in the order sent.
TEST(ZedarezeHostProtocol, AnswersEveryHostAndProcessorMethodWithItsReplyShape)
{
    const QString text = runPeerScript(QStringLiteral("protocol_peer.py"), {QStringLiteral("processor")}, kPeerAmplifier,
                                       std::chrono::minutes(8));
    // The script ends at its first failure: its last line says it got to the program's end.
    EXPECT_TRUE(text.contains(QStringLiteral("ok the program ends cleanly with its client"))) << text.toStdString();
}
