// The view protocol of the host program from an independent client (Python, on an Xvfb display of
// its own): the view request's endpoint, every one-way method of the per-view connection taken in
// order, calls and broken frames refused there, and the window's end with prepareForCleanup.

#include "HostTestSupport.h"

#include <gtest/gtest.h>

using namespace zedareze::host_test;

TEST(ZedarezeHostViewProtocol, TakesEveryViewMethodFromAnIndependentClient)
{
    // An interface drawn without OpenGL, so that the sanitizer builds show it too.
    const QString text = runPeerScript(QStringLiteral("protocol_peer.py"), {QStringLiteral("view")},
                                       QStringLiteral("http://lsp-plug.in/plugins/lv2/comp_delay_mono"), std::chrono::minutes(4));
    EXPECT_TRUE(text.contains(QStringLiteral("ok prepareForCleanup takes the window off the display"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("ok the program ends cleanly with its client"))) << text.toStdString();
}
