// A client view controller against an independent host end (Python, written from the client view
// protocol): every method a host may call, the health check's ping answered while the window shows
// and left unanswered behind a sheet or while hidden, and broken frames refused.

#include "ClientTestSupport.h"
#include "ZedarezeTestSupport.h"

#include "Client/ZedarezeClientViewController.h"
#include "Client/ZedarezeClientView.h"
#include "Hosting/KSAURegistration.h"
#include "Shared/KSAUClientWindowState.h"
#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "Shared/KSAUViewSizingPolicy.h"
#include "TestEnv.h"
#include "xpc/XPCListenerEndpoint.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QUuid>
#include <QWidget>
#include <QWindow>

using namespace zedareze::client_test;
using namespace zedareze::test;
using namespace std::chrono_literals;

// Starts a Python peer as the host side of a client view connection and judges the view controller
// by what that peer prints and how it exits. One end of a socket pair goes to the peer, the other
// travels as a listener endpoint inside the window state from which the controller is built. The
// two sides then work in step: the peer prints HIDE, the test hides the window and answers
// "hidden".
TEST(ZedarezeClientViewPeer, AnIndependentHostCallsEveryClientViewMethodAndPings)
{
    PrivateHome home;
    KSAUClientWindowState::registerClass();
    KSAUServiceWindowInitialState::registerClass();
    KSAUViewSizingPolicy::registerClass();
    KSAUSecureEvent::registerClass();

    // The peer holds the listening end; the controller connects through the other.
    UniqueFd listening, endpointEnd;
    ASSERT_TRUE(UnixPacketSocket::makePair(listening, endpointEnd));
    const auto info = std::make_shared<KSAUServiceWindowInitialState>(
        QRectF(0, 0, 300, 200), 0, 0, XPCListenerEndpoint(std::move(endpointEnd)), std::make_shared<KSAUViewSizingPolicy>(true, true));
    const auto registration = std::make_shared<KSAURegistration>(unit(QStringLiteral("aufx.Vwpr.vwpr"), QStringLiteral("Views")),
                                                                 QUuid::createUuid().toString(QUuid::WithoutBraces));

    QProcess peer;
    ASSERT_TRUE(testenv::startSocketPeer(peer, QStringLiteral("frmks/Zedareze/src/Client/tests/view_host_peer.py"), {QStringLiteral("3")}, listening.get()));
    // Closing this process's descriptor leaves the peer as the only holder of the listening end.
    listening.reset();

    QWidget window;
    window.resize(640, 480);
    auto controller = ZedarezeClientViewController::create(info, registration);
    controller->view()->setParent(&window);
    controller->view()->move(20, 30);
    window.show();
    ASSERT_TRUE(waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));

    QByteArray output;
    // Adds what the peer has printed so far and returns true once it has exited, so a wait also
    // ends when the peer quits early.
    const auto read = [&] {
        output += peer.readAll();
        return peer.state() == QProcess::NotRunning;
    };
    ASSERT_TRUE(waitFor([&] { return read() || output.contains("HIDE\n"); }, 120s)) << output.toStdString();
    // The wait above also ends on the peer's exit, so the marker is checked again before anything
    // is written back.
    ASSERT_TRUE(output.contains("HIDE\n")) << output.toStdString();
    window.hide();
    ASSERT_TRUE(waitFor([&] { return !window.isVisible(); }));
    peer.write("hidden\n");

    ASSERT_TRUE(waitFor([&] { return read(); }, 120s)) << output.toStdString();
    // read() empties the pipe before it looks at the state, so text arriving between those two
    // steps is collected here.
    output += peer.readAll();
    const std::string text = output.toStdString();
    EXPECT_EQ(peer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(peer.exitCode(), 0) << text;
    EXPECT_FALSE(output.contains("FAIL")) << text;
    // Proves that the peer got as far as the hidden stage.
    EXPECT_TRUE(output.contains("ok a hidden view answers a size request with nil")) << text;
}
