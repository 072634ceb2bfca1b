// The host program against an independent client written from the wire format and the protocol
// (Python's struct and plistlib): malformed frames, unknown selectors, wrong classes and values
// out of range are refused, the program goes on serving, and it ends with its client.

#include "PluginAudioTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace std::chrono_literals;

TEST(ZedarezeHostProtocol, RefusesWhatBreaksTheProtocolAndKeepsServing)
{
    const KSAUDescriptorPtr amp = zedareze::test::descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp"));
    ASSERT_TRUE(amp);
    const testenv::ProcessResult result = testenv::run(
        QStringLiteral("python3"),
        {testenv::sourceDir() + QStringLiteral("/apps/helpers/zedareze-host/tests/host_peer.py"),
         QStringLiteral(ZEDAREZE_HOST_LAUNCHER), amp->uid()},
        std::chrono::minutes(8));
    const QString text = QString::fromUtf8(result.out + result.err);
    const std::string output = text.toStdString();
    EXPECT_EQ(result.exitCode, 0) << output;
    EXPECT_EQ(text.count(QStringLiteral("FAIL")), 0) << output;
    // Every check printed its line: four malformed frames, three selectors, five wrong classes,
    // four values out of range, the registration that still works, and the program's two ends.
    EXPECT_EQ(text.count(QStringLiteral("ok ")), 19) << output;
}

// Every method of the host-service and processor protocols from the independent client, with the
// reply shapes the protocols give; two hundred one-way values are taken in the order sent.
TEST(ZedarezeHostProtocol, AnswersEveryHostAndProcessorMethodWithItsReplyShape)
{
    const KSAUDescriptorPtr amp = zedareze::test::descriptorOf(QStringLiteral("http://plugin.org.uk/swh-plugins/amp"));
    ASSERT_TRUE(amp);
    const testenv::ProcessResult result = testenv::run(
        QStringLiteral("python3"),
        {testenv::sourceDir() + QStringLiteral("/apps/helpers/zedareze-host/tests/protocol_peer.py"), QStringLiteral("processor"),
         QStringLiteral(ZEDAREZE_HOST_LAUNCHER), amp->uid()},
        std::chrono::minutes(8));
    const QString text = QString::fromUtf8(result.out + result.err);
    const std::string output = text.toStdString();
    EXPECT_EQ(result.exitCode, 0) << output;
    EXPECT_EQ(text.count(QStringLiteral("FAIL")), 0) << output;
    // The script ends at its first failure: its last line says it got to the program's end.
    EXPECT_TRUE(text.contains(QStringLiteral("ok the program ends cleanly with its client"))) << output;
}
