// An installed plugin's X11 interface shown out of process: the client launches the host
// program, registers the unit with it and asks for its interface through the effect container;
// the host's window, holding the plugin's own, is embedded in the client window on a virtual X
// display of the test's own, and goes from the display when the container lets the view go.

#include "HostTestSupport.h"
#include "PluginAudioTestSupport.h"
#include "ScreenTestSupport.h"
#include "ZedarezeTestSupport.h"

#include "Client/ZedarezeClient.h"
#include "Client/ZedarezeClientRemoteViewSource.h"
#include "Client/ZedarezeClientView.h"
#include "Client/ZedarezeClientViewController.h"
#include "Hosting/KSAURegistration.h"
#include "Instance/KSAUInstance.h"
#include "Shared/KSAUValueCoding.h"
#include "Views/KSAULoadingSpinner.h"
#include "Views/KSAUView.h"
#include "Shared/KSAUServiceConstants.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <QUuid>
#include <QWindow>

#include <xcb/xcb.h>

#include <mutex>

using namespace zedareze::host_test;
using namespace zedareze::test;
using namespace std::chrono_literals;

namespace {

// Drawn without OpenGL, so that the sanitizer run shows it too.
const QString kCompensationDelay = QStringLiteral("http://lsp-plug.in/plugins/lv2/comp_delay_mono");

/// A window's parent and children on the display; none when the display does not have it.
struct TreeFacts
{
    xcb_window_t parent = 0;
    std::vector<xcb_window_t> children;
};

std::optional<TreeFacts> treeOf(xcb_window_t window)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    std::optional<TreeFacts> facts;
    if (!xcb_connection_has_error(connection)) {
        if (xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr)) {
            const xcb_window_t *children = xcb_query_tree_children(tree);
            facts = TreeFacts{tree->parent, std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree))};
            free(tree);
        }
    }
    xcb_disconnect(connection);
    return facts;
}

/// The plugin set's interfaces greet a new version over everything else once: the home has seen
/// it. The host program inherits the home.
bool hasSeenThePluginSetsVersion(const PrivateHome &home)
{
    QDir(home.path()).mkpath(QStringLiteral(".config/lsp-plugins"));
    QFile config(home.path() + QStringLiteral("/.config/lsp-plugins/lsp-plugins.cfg"));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    return config.write("_ui_last_version = \"1.2.5\"\nlsp_plugins_version = \"1.2.5\"\n") > 0;
}

/// This process as the application whose effects the host program runs.
void actAsTheApplication()
{
    KSAUForceLinkSwiftClasses();
    KSAURegistration::registerClass();
    KSAUBundle::setLaunchBundleIdentifier(QStringLiteral("org.zizarid.HostTests"));
}

} // namespace

TEST(ZedarezeClientView, AnInstalledPluginsInterfaceFromTheHostProgramIsEmbeddedInTheClientWindow)
{
    const PrivateHome home;
    ASSERT_TRUE(hasSeenThePluginSetsVersion(home));
    actAsTheApplication();
    ZedarezeClientEnvironment environment;
    environment.insideAudioDaemon = false;
    environment.observeApplication = false;
    {
        const auto client = ZedarezeClient::initWithBundle(KSAUClientBundle::mainBundle(), environment);
        ZedarezeClientRemoteViewSource source(client);
        ZedarezeClientRemoteViewSource::install(&source);

        const KSAUDescriptorPtr descriptor = descriptorOf(kCompensationDelay);
        ASSERT_TRUE(descriptor) << "the plugin sets of scripts/bootstrap are missing";
        descriptor->setHasCustomView(true);
        const auto instance =
            KSAUInstance::initWithDescriptor(descriptor, QUuid::createUuid().toString(QUuid::WithoutBraces), false);
        ASSERT_FALSE(instance->inProcess());
        // The unit runs in the host before anyone asks for its interface.
        std::mutex lock;
        std::optional<qint32> status;
        std::shared_ptr<const KSAUInitialState> state;
        client->registerWithRegistration(std::make_shared<KSAURegistration>(*instance->config()), 48000, 1, QVariantMap(),
                                         [&](std::shared_ptr<const KSAUInitialState> initial, qint32 code) {
                                             std::lock_guard guard(lock);
                                             status = code;
                                             state = std::move(initial);
                                         });
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard guard(lock);
            return status.has_value();
        }, 120s));
        ASSERT_EQ(*status, noErr);
        ASSERT_TRUE(state);
        // The unit's processor connection, which the proxy unit would hold, keeps it in the host.
        const ProcessorConnection processor(*state);

        QWidget window;
        window.resize(900, 600);
        window.setWindowTitle(QStringLiteral("effects"));
        window.show();
        ASSERT_TRUE(waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }));
        auto *container = new KSAUView(instance, &window);
        container->move(20, 20);
        container->show();

        ZedarezeClientView *clientView = nullptr;
        ASSERT_TRUE(waitFor([&] {
            clientView = qobject_cast<ZedarezeClientView *>(container->audioUnitView());
            return clientView && clientView->contextView();
        }, 120s)) << "the hosted interface never came";
        const auto controller = clientView->controller();
        ASSERT_TRUE(controller);
        EXPECT_EQ(container->viewController(), controller.get());
        EXPECT_EQ(controller->oldWindow(), &window);
        const xcb_window_t hostWindow = controller->windowInfo()->contextID();
        ASSERT_NE(hostWindow, 0u);
        EXPECT_EQ(clientView->contextID(), hostWindow);

        // The host program's window lives in ours: a child of the native window that embeds it,
        // inside our view; and the plugin's own window lives in the host's.
        ASSERT_TRUE(waitFor([&] {
            const std::optional<TreeFacts> tree = treeOf(hostWindow);
            return tree && tree->parent == xcb_window_t(clientView->contextView()->winId());
        }, 30s)) << "the host's window is not embedded: its parent is " << treeOf(hostWindow).value_or(TreeFacts()).parent
                   << ", the container's " << clientView->contextView()->winId() << ", the view's " << clientView->winId()
                   << ", the window's " << window.winId();
        const std::optional<TreeFacts> hostTree = treeOf(hostWindow);
        ASSERT_TRUE(hostTree);
        EXPECT_EQ(hostTree->children.size(), 1u);
        EXPECT_EQ(clientView->parentWidget(), container);
        EXPECT_EQ(clientView->size(), controller->windowInfo()->frame().size().toSize());
        EXPECT_EQ(container->size(), clientView->size());

        // The interface draws: far more than a blank window's colours. (The slot's unit is never
        // loaded here, so its spinner would go on turning above it.)
        container->stopAnimatingSpinner();
        container->loadingSpinner()->hide();
        QImage shot;
        EXPECT_TRUE(waitFor([&] {
            shot = grabOnScreen(clientView);
            return distinctColours(shot) > 200;
        }, 60s)) << distinctColours(shot);
        if (const QByteArray path = qgetenv("ZEDAREZE_CLIENT_VIEW_SCREENSHOT"); !path.isEmpty())
            QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(path));


        // The host hears of the client window.
        EXPECT_TRUE(waitFor([&] { return controller->lastState().windowID() == qint64(window.internalWinId()); }));

        // The container lets the view go: the host ends the interface and its window leaves the
        // display.
        container->removeAudioUnitView();
        EXPECT_TRUE(waitFor([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return !treeOf(hostWindow);
        }, 60s)) << "the host's window stayed";
        KSAURemoteViewSource::setShared(nullptr);
    }
    KSAUBundle::setLaunchBundleIdentifier(std::nullopt);
}

// The effect slot's own view request for a unit it runs out of process goes through the slot's
// proxy: the answer is the client view of the host's window, with its controller.
TEST(ZedarezeClientView, TheViewOfAnEffectSlotRunningOutOfProcessComesThroughItsProxy)
{
    const PrivateHome home;
    ASSERT_TRUE(hasSeenThePluginSetsVersion(home));
    actAsTheApplication();
    ZedarezeClientRemoteViewSource::installViewControllerFactory();

    const KSAUDescriptorPtr descriptor = descriptorOf(kCompensationDelay);
    ASSERT_TRUE(descriptor) << "the plugin sets of scripts/bootstrap are missing";
    descriptor->setHasCustomView(true);
    const auto instance = KSAUInstance::initWithDescriptor(descriptor, QUuid::createUuid().toString(QUuid::WithoutBraces), false);
    std::optional<OSStatus> loaded;
    instance->instantiateAudioUnitWithSettings({}, 48000, 1, false, [&](AudioUnit, OSStatus status) { loaded = status; });
    ASSERT_TRUE(waitFor([&] { return loaded.has_value(); }, 120s));
    ASSERT_EQ(*loaded, noErr);
    ASSERT_EQ(instance->units().size(), 1u);
    ASSERT_TRUE(instance->units().front()->proxy()) << "the unit was opened in this process";

    QWidget *view = nullptr;
    QObject *viewController = nullptr;
    bool answered = false;
    instance->getViewWithBlock([&](QWidget *v, QObject *c) {
        answered = true;
        view = v;
        viewController = c;
    }, QMargins(0, 4, 0, 0));
    ASSERT_TRUE(waitFor([&] { return answered; }, 120s)) << "the view request was never answered";
    auto *clientView = qobject_cast<ZedarezeClientView *>(view);
    ASSERT_TRUE(clientView) << "no client view came";
    const auto controller = clientView->controller();
    ASSERT_TRUE(controller) << "the view does not keep its controller";
    EXPECT_EQ(viewController, controller.get());
    EXPECT_NE(controller->windowInfo()->contextID(), 0u) << "no host window";

    // Shown in a window of ours, the host's window is embedded in it.
    QWidget window;
    window.resize(900, 600);
    clientView->setParent(&window);
    window.show();
    const xcb_window_t hostWindow = controller->windowInfo()->contextID();
    EXPECT_TRUE(waitFor([&] {
        const std::optional<TreeFacts> tree = treeOf(hostWindow);
        return clientView->contextView() && tree && tree->parent == xcb_window_t(clientView->contextView()->winId());
    }, 60s)) << "the host's window is not embedded";
    delete clientView;
    instance->destroyAudioUnit();
    KSAUBundle::setLaunchBundleIdentifier(std::nullopt);
}
