// Interfaces of installed plugins opened by the host program on a virtual X display of the
// test's own: the answer names a window of the host's that exists there and holds the plugin's
// own window, and the per-view connection takes the client's calls.

#include "HostTestSupport.h"
#include "PluginAudioTestSupport.h"

#include "Hosting/KSAUXPCProtocols.h"
#include "Shared/KSAUClientWindowState.h"
#include "Shared/KSAUServiceWindowInitialState.h"
#include "Shared/KSAUViewSizingPolicy.h"
#include "TestEnv.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QUuid>

#include <xcb/xcb.h>

#include <sys/prctl.h>
#include <unistd.h>

using namespace zedareze::host_test;
using namespace zedareze::test;
using namespace std::chrono_literals;

namespace {

/// Xvfb on a display it chooses and names on a pipe of ours; ended with the test.
class VirtualDisplay
{
public:
    VirtualDisplay()
    {
        int names[2];
        if (::pipe(names) != 0)
            return;
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.setChildProcessModifier([fd = names[1]] {
            ::dup2(fd, 3);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        m_server.start(QStringLiteral("Xvfb"), testenv::virtualDisplayArguments(3));
        ::close(names[1]);
        QByteArray number;
        char c;
        while (m_server.waitForStarted() && ::read(names[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(names[0]);
        if (!number.isEmpty())
            m_name = ":" + number;
    }
    ~VirtualDisplay() { testenv::stopProcess(m_server); }
    const QByteArray &name() const { return m_name; }

private:
    QProcess m_server;
    QByteArray m_name;
};

/// A window's size and children on the display; none when the display does not have it.
struct WindowFacts
{
    QSize size;
    std::vector<xcb_window_t> children;
};

std::optional<WindowFacts> windowOnDisplay(const QByteArray &display, xcb_window_t window)
{
    xcb_connection_t *connection = xcb_connect(display.constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return std::nullopt;
    }
    std::optional<WindowFacts> facts;
    if (xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr)) {
        facts = WindowFacts{QSize(geometry->width, geometry->height), {}};
        free(geometry);
        if (xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr)) {
            const xcb_window_t *children = xcb_query_tree_children(tree);
            facts->children.assign(children, children + xcb_query_tree_children_length(tree));
            free(tree);
        }
    }
    xcb_disconnect(connection);
    return facts;
}

} // namespace

TEST(ZedarezeHostView, OpensThePluginsX11InterfaceInAWindowOnTheDisplay)
{
    const VirtualDisplay display;
    ASSERT_FALSE(display.name().isEmpty());
    // An interface drawn without OpenGL (lsp's), and one drawn with it (x42's toolkit). Under a
    // sanitizer the host leaves the GL one out: the display's software GL driver, which nobody
    // built with the sanitizer, keeps memory the leak checker reports and stalls the display.
    const QStringList plugins{QStringLiteral("http://lsp-plug.in/plugins/lv2/comp_delay_mono"),
#ifndef ZZ_HOST_VIEW_WITHOUT_GL
                              QStringLiteral("http://gareus.org/oss/lv2/balance"),
#endif
    };
    HostProcess host({{QStringLiteral("DISPLAY"), QString::fromLatin1(display.name())}});
    ASSERT_TRUE(host.isRunning());
    for (const QString &plugin : plugins) {
        SCOPED_TRACE(plugin.toStdString());
        const auto registration = std::make_shared<KSAURegistration>(descriptorOf(plugin), QUuid::createUuid().toString(QUuid::WithoutBraces));
        const Registered registered = registerUnit(host, registration, 48000, 2);
        ASSERT_EQ(registered.status, noErr);
        // The client's proxy connects at once, and keeps the unit.
        const ProcessorConnection processor(*registered.state);

        const QMarginsF insets(4, 8, 4, 8);
        const CallResult view = callSynchronously(
            host.connection, QStringLiteral("viewControllerForRegistrationWithRegistration:insets:completion:"),
            {XPCObjectValue(registration), KSAUWireInsets(insets)});
        ASSERT_TRUE(view.values) << view.error->debugDescription().toStdString();
        const auto window = XPCObjectCast<KSAUServiceWindowInitialState>(view.values->value(0));
        ASSERT_TRUE(window);
        ASSERT_NE(window->windowID(), 0);
        EXPECT_EQ(qint64(window->contextID()), window->windowID());
        EXPECT_TRUE(window->endpoint().isValid());
        EXPECT_GT(window->frame().width(), insets.left() + insets.right());
        EXPECT_GT(window->frame().height(), insets.top() + insets.bottom());

        const std::optional<WindowFacts> facts = windowOnDisplay(display.name(), xcb_window_t(window->windowID()));
        ASSERT_TRUE(facts) << "window " << window->windowID() << " is not on the display";
        EXPECT_EQ(facts->size, window->frame().size().toSize());
        EXPECT_EQ(facts->children.size(), 1u) << "the plugin's own window lives in the host's";

        // The client's view controller reaches the view; its cleanup ends the interface, and the
        // window leaves the display.
        const auto perView = XPCConnection::connectionWithListenerEndpoint(window->endpoint());
        perView->setExportedInterface(ZedarezeClientViewControllerXPCInterace());
        const auto client = std::make_shared<RecordingObject>();
        // A client whose window is not visible answers a size request with no state.
        client->setAnswer(QStringLiteral("requestSizeChangeWithSize:sizingPolicy:changed:"), {QVariant()});
        perView->setExportedObject(client);
        perView->setRemoteObjectInterface(ZedarezeHostViewControllerXPCInterface());
        perView->resume();
        const QRectF grown(0, 0, window->frame().width() + 40, window->frame().height() + 20);
        const auto state = std::make_shared<KSAUClientWindowState>(grown, 0, false, false, false, 0, 1, 1);
        perView->remoteObjectProxy().invoke(QStringLiteral("clientWindowUpdatedWithState:isLiveResize:"), {XPCObjectValue(state), false});
        if (window->sizingPolicy()->canResizeHorizontally()) {
            EXPECT_TRUE(testenv::waitUntil([&] {
                const auto now = windowOnDisplay(display.name(), xcb_window_t(window->windowID()));
                return now && now->size == grown.size().toSize();
            }, 30s)) << "a resizable interface's window follows the client's view";
        }
        perView->remoteObjectProxy().invoke(QStringLiteral("prepareForCleanup"), {});
        EXPECT_TRUE(testenv::waitUntil([&] { return !windowOnDisplay(display.name(), xcb_window_t(window->windowID())); }, 30s));
        perView->invalidate();
    }
}

TEST(ZedarezeHostView, AnswersNoViewWithoutADisplay)
{
    HostProcess host({{QStringLiteral("DISPLAY"), QString()}});
    ASSERT_TRUE(host.isRunning());
    const auto registration = std::make_shared<KSAURegistration>(descriptorOf(QStringLiteral("http://gareus.org/oss/lv2/balance")),
                                                                 QUuid::createUuid().toString(QUuid::WithoutBraces));
    ASSERT_EQ(registerUnit(host, registration, 48000, 2).status, noErr);
    const CallResult view = callSynchronously(host.connection,
                                              QStringLiteral("viewControllerForRegistrationWithRegistration:insets:completion:"),
                                              {XPCObjectValue(registration), KSAUWireInsets(QMarginsF())});
    ASSERT_TRUE(view.values);
    EXPECT_FALSE(view.values->value(0).isValid());
}
