// The view protocol of the host program from an independent client (Python, on an Xvfb display of
// its own): the view request's endpoint, every one-way method of the per-view connection taken in
// order, calls and broken frames refused there, and the window's end with prepareForCleanup.

#include "PluginAudioTestSupport.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

TEST(ZedarezeHostViewProtocol, TakesEveryViewMethodFromAnIndependentClient)
{
    // An interface drawn without OpenGL, so that the sanitizer builds show it too.
    const KSAUDescriptorPtr unit = zedareze::test::descriptorOf(QStringLiteral("http://lsp-plug.in/plugins/lv2/comp_delay_mono"));
    ASSERT_TRUE(unit);
    const testenv::ProcessResult result = testenv::run(
        QStringLiteral("python3"),
        {testenv::sourceDir() + QStringLiteral("/apps/helpers/zedareze-host/tests/protocol_peer.py"), QStringLiteral("view"),
         QStringLiteral(ZEDAREZE_HOST_LAUNCHER), unit->uid()},
        std::chrono::minutes(4));
    const QString text = QString::fromUtf8(result.out + result.err);
    const std::string output = text.toStdString();
    EXPECT_EQ(result.exitCode, 0) << output;
    EXPECT_EQ(text.count(QStringLiteral("FAIL")), 0) << output;
    EXPECT_TRUE(text.contains(QStringLiteral("ok prepareForCleanup takes the window off the display"))) << output;
    EXPECT_TRUE(text.contains(QStringLiteral("ok the program ends cleanly with its client"))) << output;
}
