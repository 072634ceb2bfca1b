// The effect container on a virtual X display: an installed plugin's X11 interface embedded in
// the container's window and joined to the unit's parameters both ways, the status of a unit whose
// bundle is gone, the generic view and its scroller, loading only while the window shows, removal
// after leaving it, the lock, and the resize handle.

#include "Views/KSAUView.h"

#include "Catalogue/KSAUDescriptor.h"
#include "Instance/KSAUInstance.h"
#include "Views/KSAUGenericScroller.h"
#include "Views/KSAULoadingSpinner.h"
#include "Views/KSAUPluginView.h"
#include "Views/KSAURemoteViewSource.h"
#include "Views/KSAUViewStatus.h"
#include "audiotoolbox/AudioUnitEmbeddedUI.h"

#include "PluginAudioTestSupport.h"
#include "PluginTestSupport.h"
#include "ScreenTestSupport.h"
#include "ZedarezeTestSupport.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace zedareze::test;

const QString kCompressor = QStringLiteral("http://lsp-plug.in/plugins/lv2/compressor_mono");

/// A window that holds containers, as a host's effect window would.
struct HostWindow
{
    HostWindow()
    {
        window.resize(1000, 720);
        window.setWindowTitle(QStringLiteral("effects"));
    }
    KSAUView *add(KSAUView *view)
    {
        view->setParent(&window);
        view->move(10, 10);
        view->show();
        return view;
    }
    bool showAndWait()
    {
        window.show();
        return waitFor([this] { return window.windowHandle() && window.windowHandle()->isExposed(); });
    }
    QWidget window;
};

std::shared_ptr<KSAUInstance> loadedInstance(const QString &uri)
{
    const KSAUDescriptorPtr descriptor = descriptorOf(uri);
    if (!descriptor)
        return nullptr;
    auto instance = KSAUInstance::initWithDescriptor(descriptor);
    if (instance->instantiateAudioUnitWithSettings({}, 44100, 1, true, nullptr) != noErr || !instance->audioUnit())
        return nullptr;
    return instance;
}

/// A slot whose unit runs in a host service, of a unit that has an interface of its own.
std::shared_ptr<KSAUInstance> hostedInstance(const QString &uid)
{
    const KSAUDescriptorPtr descriptor = descriptorOf(kSWHAmpURI);
    if (!descriptor)
        return nullptr;
    descriptor->setHasCustomView(true);
    return KSAUInstance::initWithDescriptor(descriptor, uid, false);
}

/// The parent of an X window, over a display connection of the test's own.
xcb_window_t parentOfWindow(xcb_window_t window)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    xcb_window_t parent = 0;
    if (!xcb_connection_has_error(connection)) {
        if (xcb_query_tree_reply_t *reply = xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr)) {
            parent = reply->parent;
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return parent;
}

/// The bounding box of the topmost band of rows in which two images of one size differ: a knob
/// redrawn above its changed value text.
QRect changedArea(const QImage &a, const QImage &b)
{
    QRect area;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y) {
        QRect row;
        for (int x = 0; x < std::min(a.width(), b.width()); ++x)
            if (a.pixel(x, y) != b.pixel(x, y))
                row |= QRect(x, y, 1, 1);
        if (row.isEmpty() && !area.isEmpty())
            break;
        area |= row;
    }
    return area;
}

/// A generic parameter view that wants a given size.
class SizedView : public QWidget
{
public:
    explicit SizedView(QSize wanted) : m_wanted(wanted) {}
    QSize sizeHint() const override { return m_wanted; }

private:
    QSize m_wanted;
};

class ViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The interfaces of one plugin set greet a new version over everything else once; tell
        // them this home has seen it.
        QDir(home.path()).mkpath(QStringLiteral(".config/lsp-plugins"));
        QFile config(home.path() + QStringLiteral("/.config/lsp-plugins/lsp-plugins.cfg"));
        if (config.open(QIODevice::WriteOnly))
            config.write("_ui_last_version = \"1.2.5\"\nlsp_plugins_version = \"1.2.5\"\n");
    }
    PrivateHome home;
};

/// Waits until two grabs a moment apart agree, and answers the last.
QImage settledGrab(const QWidget *widget)
{
    QImage last = grabOnScreen(widget), now;
    waitFor([&] {
        QThread::msleep(300);
        now = grabOnScreen(widget);
        const bool same = now == last;
        last = now;
        return same;
    });
    return last;
}

/// Turns the wheel `clicks` notches (up when positive) at a point of the screen, as a user would.
bool turnWheelAt(const QPoint &global, int clicks)
{
    QStringList arguments{QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())};
    for (int i = 0; i < std::abs(clicks); ++i)
        arguments << QStringLiteral("click") << (clicks > 0 ? QStringLiteral("4") : QStringLiteral("5"));
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace

TEST_F(ViewTest, AnInstalledPluginsX11InterfaceIsEmbeddedInTheContainersWindow)
{
    const auto instance = loadedInstance(kCompressor);
    ASSERT_NE(instance, nullptr) << "the plugin sets of scripts/bootstrap are missing";
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());
    KSAUView *view = host.add(new KSAUView(instance));

    ASSERT_TRUE(waitFor([&] { return qobject_cast<KSAUPluginView *>(view->audioUnitView()) != nullptr; }));
    auto *pluginView = qobject_cast<KSAUPluginView *>(view->audioUnitView());
    EXPECT_FALSE(view->isGeneric());
    EXPECT_FALSE(view->loadingView());
    ASSERT_NE(pluginView->interfaceWindow(), 0u);
    // The interface's window lives in the container's: a child of the plugin view's native window.
    EXPECT_EQ(parentOfWindow(xcb_window_t(pluginView->interfaceWindow())), xcb_window_t(pluginView->winId()));
    // The container took the interface's size, and remembered it for the unit and instance.
    EXPECT_EQ(view->size(), pluginView->size());
    EXPECT_GE(pluginView->width(), 100);
    EXPECT_TRUE(KSAUView::hasLastKnownViewSizeForDescriptorUID(instance->descriptor()->uid(), instance->uid()));
    EXPECT_EQ(KSAUView::lastKnownViewSizeForDescriptorUID(instance->descriptor()->uid(), instance->uid()),
              QSizeF(pluginView->size()));
    EXPECT_TRUE(view->statusTextView()->isHidden());

    // Its interface follows the size its host gives it: a handle at the bottom-right corner
    // resizes it, and the container and the remembered size follow.
    EXPECT_TRUE(view->audioUnitViewCanResize());
    EXPECT_EQ(view->resizeHandle(), nullptr);
    view->setInstallResizeHandles(true);
    KSAUViewResizeHandle *handle = view->resizeHandle();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->geometry().bottomRight(), pluginView->geometry().bottomRight());
    const QSize opened = pluginView->size();
    const QPointF start = handle->mapToGlobal(QPointF(8, 8));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(8, 8), start, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(handle, &press);
    QMouseEvent drag(QEvent::MouseMove, QPointF(38, 28), start + QPointF(-30, 20), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(handle, &drag);
    EXPECT_TRUE(KSAUView::isLiveResizeActive());
    EXPECT_TRUE(view->isLiveResizing());
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(38, 28), start + QPointF(-30, 20), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(handle, &release);
    EXPECT_FALSE(KSAUView::isLiveResizeActive());
    EXPECT_EQ(pluginView->size(), opened + QSize(-30, 20));
    EXPECT_EQ(view->size(), pluginView->size());
    EXPECT_EQ(KSAUView::lastKnownViewSizeForDescriptorUID(instance->descriptor()->uid(), instance->uid()),
              QSizeF(pluginView->size()));
    EXPECT_EQ(handle->geometry().bottomRight(), pluginView->geometry().bottomRight());

    // The interface draws: far more than a blank window's colours.
    QImage shot;
    EXPECT_TRUE(waitFor([&] {
        shot = grabOnScreen(pluginView);
        return distinctColours(shot) > 20;
    })) << distinctColours(shot);
}

TEST_F(ViewTest, TheEmbeddedInterfaceAndTheUnitsParametersFollowEachOther)
{
    // The sidechain reactivity knob (milliseconds, 0 to 250, 10 at first).
    constexpr AudioUnitParameterID kReactivity = 11;
    const auto instance = loadedInstance(kCompressor);
    ASSERT_NE(instance, nullptr);
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());
    KSAUView *view = host.add(new KSAUView(instance));
    ASSERT_TRUE(waitFor([&] { return qobject_cast<KSAUPluginView *>(view->audioUnitView()) != nullptr; }));
    QWidget *pluginView = view->audioUnitView();
    ASSERT_TRUE(waitFor([&] { return distinctColours(grabOnScreen(pluginView)) > 20; }));
    EXPECT_FLOAT_EQ(instance->valueForParameter(kReactivity), 10.0f);

    // A change in the unit reaches the interface, which draws the knob anew.
    const QImage before = settledGrab(pluginView);
    instance->setValue(200.0f, kReactivity);
    QImage after;
    ASSERT_TRUE(waitFor([&] {
        after = grabOnScreen(pluginView);
        return after != before;
    }));
    after = settledGrab(pluginView);
    const QRect knob = changedArea(before, after);
    ASSERT_FALSE(knob.isEmpty());
    EXPECT_LT(knob.width() * knob.height(), pluginView->width() * pluginView->height() / 4) << "more than the knob changed";

    // Turning that knob with the wheel reaches the unit through the interface's write function.
    ASSERT_TRUE(turnWheelAt(pluginView->mapToGlobal(knob.center()), -5));
    EXPECT_TRUE(waitFor([&] { return instance->valueForParameter(kReactivity) < 200.0f; }))
        << instance->valueForParameter(kReactivity);

    // Locked, the same turn reaches nothing; unlocked again, it does.
    ASSERT_TRUE(waitFor([&] {
        const float a = instance->valueForParameter(kReactivity);
        QThread::msleep(200);
        return a == instance->valueForParameter(kReactivity);
    }));
    const float turned = instance->valueForParameter(kReactivity);
    view->setIsLocked(true);
    ASSERT_TRUE(turnWheelAt(pluginView->mapToGlobal(knob.center()), -5));
    waitFor([] { return false; }, std::chrono::seconds(1));
    EXPECT_EQ(instance->valueForParameter(kReactivity), turned);
    view->setIsLocked(false);
    ASSERT_TRUE(turnWheelAt(pluginView->mapToGlobal(knob.center()), -5));
    EXPECT_TRUE(waitFor([&] { return instance->valueForParameter(kReactivity) < turned; }));
    if (const QByteArray path = qgetenv("ZEDAREZE_VIEW_SCREENSHOT"); !path.isEmpty())
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(path));
}

TEST_F(ViewTest, AUnitWhoseBundleIsGoneShowsMissingInsteadOfAView)
{
    // Never installed: the catalogue knows the identifier, the registry has no such component.
    const KSAUDescriptorPtr absent = KSAUDescriptor::initWithUid(QStringLiteral("aufx.gone.Zzzz"));
    ASSERT_NE(absent, nullptr);
    ASSERT_FALSE(absent->validOnDisk());
    auto instance = KSAUInstance::initWithDescriptor(absent);
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());
    int made = 0;
    KSAUView *view = host.add(new KSAUView(instance, [&made]() -> QWidget * {
        ++made;
        return new SizedView(QSize(200, 200));
    }));
    ASSERT_TRUE(waitFor([&] { return !view->statusTextView()->isHidden(); }));
    EXPECT_EQ(view->statusTextView()->text(), QStringLiteral("⚠️ Audio Component Missing"));
    EXPECT_FALSE(view->loadingSpinner()->isAnimating());
    EXPECT_FALSE(view->loadingView());
    EXPECT_TRUE(view->audioUnitView() == nullptr || view->audioUnitView()->isHidden());

    // A bundle deleted while its unit is shown: the catalogue's rescan marks it invalid on disk.
    const auto amp = loadedInstance(kSWHAmpURI);
    ASSERT_NE(amp, nullptr);
    KSAUView *shown = host.add(new KSAUView(amp, [] { return new SizedView(QSize(200, 120)); }));
    ASSERT_TRUE(waitFor([&] { return shown->isGeneric(); }));
    EXPECT_TRUE(shown->statusTextView()->isHidden());
    amp->descriptor()->setIsValidOnDisk(false);
    ASSERT_TRUE(waitFor([&] { return !shown->statusTextView()->isHidden(); }));
    EXPECT_EQ(shown->statusTextView()->text(), KSAUViewStatus::missingText);
    EXPECT_TRUE(shown->genericScrollView()->isHidden()) << "the view is hidden under the status line";
    // The line fits the container at the largest size that fits, bold.
    EXPECT_TRUE(shown->statusTextView()->font().bold());
    EXPECT_LE(shown->statusTextView()->geometry().right(), shown->width());

    amp->descriptor()->setIsValidOnDisk(true);
    amp->descriptor()->setEnabled(true);
    EXPECT_TRUE(waitFor([&] { return shown->statusTextView()->isHidden() && shown->isGeneric(); }));
}

TEST_F(ViewTest, AUnitWithoutItsOwnInterfaceFallsBackToTheGenericViewInAScrollerOfAtMost600)
{
    struct Row
    {
        int wantedHeight;
        int shownHeight;
    };
    const Row rows[] = {{900, 600}, {250, 250}};
    const auto instance = loadedInstance(kSWHAmpURI);
    ASSERT_NE(instance, nullptr);
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());
    for (const Row &row : rows) {
        instance->descriptor()->setHasCustomView(true);
        KSAUView *view = host.add(new KSAUView(instance, [&row] { return new SizedView(QSize(320, row.wantedHeight)); }));
        ASSERT_TRUE(waitFor([&] { return view->isGeneric() && view->height() == row.shownHeight; }))
            << row.wantedHeight << ": " << view->height();
        // The unit has no interface this host can show: marked, so that it goes generic at once next time.
        EXPECT_TRUE(view->customViewLoadingFailed());
        EXPECT_FALSE(instance->descriptor()->hasCustomView());
        EXPECT_EQ(view->genericScrollView()->height(), row.shownHeight);
        EXPECT_EQ(view->genericScrollView()->widget(), view->audioUnitView());
        EXPECT_EQ(view->audioUnitView()->height(), row.wantedHeight);
        EXPECT_GE(view->width(), 320);
        EXPECT_EQ(view->genericScrollView()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_EQ(view->resizeHandle(), nullptr) << "a generic view is never resized by a handle";
        // The wheel scrolls only content taller than what shows; otherwise it goes on outwards.
        QWheelEvent wheel(QPointF(10, 10), view->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        wheel.setAccepted(true);
        QApplication::sendEvent(view->genericScrollView()->viewport(), &wheel);
        const bool scrolls = row.wantedHeight > row.shownHeight;
        EXPECT_EQ(view->genericScrollView()->verticalScrollBar()->value() > 0, scrolls) << row.wantedHeight;
        delete view;
    }
}

TEST_F(ViewTest, TheInterfaceLoadsOnlyWhileTheWindowShowsAndGoesSoonAfterTheContainerLeavesIt)
{
    const auto instance = loadedInstance(kSWHAmpURI);
    ASSERT_NE(instance, nullptr);
    int made = 0;
    HostWindow host;
    KSAUView *view = host.add(new KSAUView(instance, [&made] {
                                              ++made;
                                              return new SizedView(QSize(200, 100));
                                          },
                                          true));
    // A window that was never shown: nothing is asked for.
    waitFor([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(view->uiLoadAttempted());
    EXPECT_EQ(view->audioUnitView(), nullptr);

    ASSERT_TRUE(host.showAndWait());
    ASSERT_TRUE(waitFor([&] { return view->isGeneric(); }));
    EXPECT_EQ(made, 1);
    // Shown again and again, it loads once.
    host.window.update();
    waitFor([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(made, 1);

    // The window hidden: the view goes; shown again: a new one is made.
    host.window.hide();
    EXPECT_EQ(view->audioUnitView(), nullptr);
    host.window.show();
    ASSERT_TRUE(waitFor([&] { return view->isGeneric(); }));
    EXPECT_EQ(made, 2);

    // Out of its window and back before the delay: the view stays.
    view->setParent(nullptr);
    host.add(view);
    waitFor([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(view->isGeneric());

    // Out of its window for good: not at once, but shortly after.
    QPointer<QWidget> generic = view->audioUnitView();
    view->setParent(nullptr);
    EXPECT_NE(view->audioUnitView(), nullptr);
    EXPECT_TRUE(waitFor([&] { return view->audioUnitView() == nullptr && generic.isNull(); }));
    EXPECT_FALSE(view->uiLoadAttempted());
    delete view;
}

TEST_F(ViewTest, WhileLockedClicksInsideTheContainerReachNothingOfIt)
{
    const auto instance = loadedInstance(kSWHAmpURI);
    ASSERT_NE(instance, nullptr);
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());
    KSAUView *view = host.add(new KSAUView(instance, [] { return new SizedView(QSize(200, 100)); }, true));
    ASSERT_TRUE(waitFor([&] { return view->isGeneric(); }));
    const QPoint inside(view->width() / 2, view->height() / 2);
    const auto reached = [&] {
        QWidget *hit = QApplication::widgetAt(view->mapToGlobal(inside));
        return hit && (hit == view || view->isAncestorOf(hit));
    };
    ASSERT_TRUE(waitFor(reached));
    EXPECT_NE(view->hitTest(inside), nullptr);

    view->setIsLocked(true);
    EXPECT_FALSE(reached());
    EXPECT_EQ(view->hitTest(inside), nullptr);
    view->setIsLocked(false);
    EXPECT_TRUE(reached());
}

namespace {

/// Where the X server has a top-level window now (no window manager: the window's own place).
std::optional<QPoint> placeOnScreen(const QWidget &window)
{
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    std::optional<QPoint> place;
    if (!xcb_connection_has_error(connection)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        if (xcb_translate_coordinates_reply_t *reply = xcb_translate_coordinates_reply(
                connection, xcb_translate_coordinates(connection, xcb_window_t(window.winId()), root, 0, 0), nullptr)) {
            place = QPoint(reply->dst_x, reply->dst_y);
            std::free(reply);
        }
    }
    xcb_disconnect(connection);
    return place;
}

/// Presses the left button at a point of the screen, drags by `by` in steps and lets go, as a
/// user would.
bool dragOnScreen(const QPoint &from, const QPoint &by)
{
    QStringList arguments{QStringLiteral("mousemove"), QString::number(from.x()), QString::number(from.y()),
                          QStringLiteral("mousedown"), QStringLiteral("1")};
    for (int step = 1; step <= 4; ++step) {
        const QPoint at = from + by * step / 4;
        arguments << QStringLiteral("sleep") << QStringLiteral("0.05") << QStringLiteral("mousemove")
                  << QString::number(at.x()) << QString::number(at.y());
    }
    arguments << QStringLiteral("sleep") << QStringLiteral("0.05") << QStringLiteral("mouseup") << QStringLiteral("1");
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace

TEST_F(ViewTest, ADragOnTheGenericViewMovesItsWindowButNotWhileLocked)
{
    const auto instance = loadedInstance(kSWHAmpURI);
    ASSERT_NE(instance, nullptr);
    HostWindow host;
    host.window.move(40, 60);
    ASSERT_TRUE(host.showAndWait());
    // A generic view that leaves presses to what is under it, as a plain panel does.
    KSAUView *view = host.add(new KSAUView(instance, [] { return new SizedView(QSize(200, 100)); }, true));
    ASSERT_TRUE(waitFor([&] { return view->isGeneric(); }));
    EXPECT_TRUE(view->mouseDownCanMoveWindow());
    ASSERT_TRUE(waitFor([&] { return placeOnScreen(host.window) == QPoint(40, 60); })) << "no window manager places it";
    const QPoint inside(view->width() / 2, view->height() / 2);
    ASSERT_TRUE(waitFor([&] { return QApplication::widgetAt(view->mapToGlobal(inside)) != nullptr; }));

    // Without a window manager the system's move is refused: the window follows the drag itself.
    ASSERT_TRUE(dragOnScreen(view->mapToGlobal(inside), QPoint(60, 40)));
    EXPECT_TRUE(waitFor([&] { return placeOnScreen(host.window) == QPoint(100, 100); }))
        << placeOnScreen(host.window).value_or(QPoint(-1, -1)).x() << "," << placeOnScreen(host.window).value_or(QPoint(-1, -1)).y();

    // Locked, the press reaches nothing of the container: the window stays.
    view->setIsLocked(true);
    ASSERT_TRUE(dragOnScreen(view->mapToGlobal(inside), QPoint(-30, 20)));
    waitFor([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(placeOnScreen(host.window), QPoint(100, 100));
    view->setIsLocked(false);

    delete view;

    // A unit with an interface of its own (hosted, its service not there yet) keeps its presses.
    const auto hosted = hostedInstance(QStringLiteral("hosted-mover"));
    ASSERT_NE(hosted, nullptr);
    KSAUView *own = host.add(new KSAUView(hosted));
    ASSERT_TRUE(waitFor([&] { return !own->statusTextView()->isHidden(); }));
    EXPECT_FALSE(own->mouseDownCanMoveWindow());
    ASSERT_TRUE(dragOnScreen(own->mapToGlobal(QPoint(own->width() / 2, own->height() / 2)), QPoint(30, 30)));
    waitFor([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_EQ(placeOnScreen(host.window), QPoint(100, 100));
    delete own;
}

namespace {

/// Stands in for a window manager that offers its own move: names the move among what it supports
/// on the root window and hears the move requests sent there.
class MoveOfferingDisplay
{
public:
    MoveOfferingDisplay() : m_connection(xcb_connect(nullptr, nullptr))
    {
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        m_supported = atom("_NET_SUPPORTED");
        m_moveResize = atom("_NET_WM_MOVERESIZE");
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(m_connection, XCB_PROP_MODE_REPLACE, m_root, m_supported, XCB_ATOM_ATOM, 32, 1, &m_moveResize);
        xcb_flush(m_connection);
    }
    ~MoveOfferingDisplay()
    {
        xcb_delete_property(m_connection, m_root, m_supported);
        xcb_flush(m_connection);
        xcb_disconnect(m_connection);
    }
    /// Whether a request to move `window` (not to resize it) has come since the last call.
    bool moveRequestedFor(xcb_window_t window)
    {
        bool requested = false;
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                // The third word says what is asked for: 8 is a move by the pointer.
                if (message->type == m_moveResize && message->window == window && message->data.data32[2] == 8)
                    requested = true;
            }
            std::free(event);
        }
        return requested;
    }

private:
    xcb_atom_t atom(const char *name)
    {
        xcb_intern_atom_reply_t *reply =
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    }
    xcb_connection_t *m_connection;
    xcb_window_t m_root = 0;
    xcb_atom_t m_supported = 0;
    xcb_atom_t m_moveResize = 0;
};

} // namespace

TEST_F(ViewTest, WhereTheWindowManagerOffersItsMoveThePressAsksForIt)
{
    const auto instance = loadedInstance(kSWHAmpURI);
    ASSERT_NE(instance, nullptr);
    MoveOfferingDisplay display;
    HostWindow host;
    host.window.move(40, 60);
    ASSERT_TRUE(host.showAndWait());
    KSAUView *view = host.add(new KSAUView(instance, [] { return new SizedView(QSize(200, 100)); }, true));
    ASSERT_TRUE(waitFor([&] { return view->isGeneric(); }));
    const QPoint inside = view->mapToGlobal(QPoint(view->width() / 2, view->height() / 2));
    ASSERT_TRUE(waitFor([&] { return QApplication::widgetAt(inside) != nullptr; }));
    // The toolkit learns what the window manager supports from the root window: a press after it
    // has is handed to the window manager.
    const auto click = [&] {
        return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(inside.x()),
                                                             QString::number(inside.y()), QStringLiteral("mousedown"),
                                                             QStringLiteral("1"), QStringLiteral("sleep"), QStringLiteral("0.1"),
                                                             QStringLiteral("mouseup"), QStringLiteral("1")})
               == 0;
    };
    bool requested = false;
    ASSERT_TRUE(waitFor([&] {
        requested = requested || display.moveRequestedFor(xcb_window_t(host.window.winId()));
        return requested || (click() && waitFor([&] { return display.moveRequestedFor(xcb_window_t(host.window.winId())); },
                                                std::chrono::milliseconds(500)));
    }));
    // Nothing of ours moves it: that is the window manager's to do.
    EXPECT_EQ(placeOnScreen(host.window), QPoint(40, 60));
    delete view;
}

namespace {

/// Hands out a label for any hosted unit, counting requests.
class LabelSource : public KSAURemoteViewSource
{
public:
    void requestRemoteView(const std::shared_ptr<KSAUInstance> &, const QMargins &, Completion completion) override
    {
        ++requests;
        auto *label = new QLabel(QStringLiteral("hosted"));
        label->resize(240, 160);
        completion(label, nullptr);
    }
    int requests = 0;
};

} // namespace

TEST_F(ViewTest, AHostedUnitIsShownThroughTheRemoteViewSourceAndWithoutOneItsServiceIsRestarting)
{
    const auto hosted = hostedInstance(QStringLiteral("hosted-1"));
    ASSERT_NE(hosted, nullptr);
    const KSAUDescriptorPtr descriptor = hosted->descriptor();
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());

    KSAUView *without = host.add(new KSAUView(hosted));
    ASSERT_TRUE(waitFor([&] { return !without->statusTextView()->isHidden(); }));
    EXPECT_EQ(without->statusTextView()->text(), QStringLiteral("Hosting Service Restarting ..."));
    EXPECT_TRUE(without->hasInvalidated());
    EXPECT_EQ(without->audioUnitView(), nullptr);
    EXPECT_TRUE(descriptor->hasCustomView()) << "a missing host is no reason to give up the unit's own view";
    delete without;

    LabelSource source;
    KSAURemoteViewSource::setShared(&source);
    KSAUView *with = host.add(new KSAUView(hosted));
    EXPECT_TRUE(waitFor([&] { return qobject_cast<QLabel *>(with->audioUnitView()) != nullptr; }));
    EXPECT_EQ(source.requests, 1);
    EXPECT_EQ(with->size(), QSize(240, 160));
    EXPECT_TRUE(with->statusTextView()->isHidden());
    KSAURemoteViewSource::setShared(nullptr);
}

TEST_F(ViewTest, WithAScreenReaderTheGenericViewStandsInForTheUnitsOwn)
{
    const auto instance = loadedInstance(kCompressor);
    ASSERT_NE(instance, nullptr);
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());
    KSAUView *view = host.add(new KSAUView(instance, [] { return new SizedView(QSize(200, 100)); }));
    ASSERT_TRUE(waitFor([&] { return qobject_cast<KSAUPluginView *>(view->audioUnitView()) != nullptr; }));

    bool screenReader = true;
    KSAUView::setScreenReaderQuery([&screenReader] { return screenReader; });
    view->voiceOverStatusDidChange();
    EXPECT_TRUE(waitFor([&] { return view->isGeneric(); }));
    // Told not to prefer the generic view under a screen reader, the container shows the unit's own.
    view->setPreferGenericVoiceOverUI(false);
    EXPECT_TRUE(waitFor([&] { return qobject_cast<KSAUPluginView *>(view->audioUnitView()) != nullptr; }));
    view->setPreferGenericVoiceOverUI(true);
    EXPECT_TRUE(waitFor([&] { return view->isGeneric(); }));
    // The screen reader off again: the unit's own interface comes back.
    screenReader = false;
    view->voiceOverStatusDidChange();
    EXPECT_TRUE(waitFor([&] { return qobject_cast<KSAUPluginView *>(view->audioUnitView()) != nullptr; }));
    EXPECT_TRUE(instance->descriptor()->hasCustomView());
    KSAUView::setScreenReaderQuery({});
}

TEST_F(ViewTest, ARememberedSizeIsTheContainersStartingSizeWhenBothSidesAreAtLeast40)
{
    struct Row
    {
        QSizeF remembered;
        QSize starting;
    };
    const Row rows[] = {
        {QSizeF(30, 500), QSize(300, 200)},
        {QSizeF(500, 39), QSize(300, 200)},
        {QSizeF(420, 260), QSize(420, 260)},
    };
    const KSAUDescriptorPtr descriptor = descriptorOf(kSWHAmpURI);
    ASSERT_NE(descriptor, nullptr);
    for (const Row &row : rows) {
        const auto instance = KSAUInstance::initWithDescriptor(descriptor, QStringLiteral("sized"), true);
        KSAUView::removeLastKnownViewSizesForDescriptorUID(descriptor->uid());
        // Stored as another program of the suite would have: the setter refuses nothing above 0.
        KSAUView::setLastKnownViewSize(row.remembered, descriptor->uid(), QStringLiteral("sized"));
        KSAUView view(instance);
        EXPECT_EQ(view.size(), row.starting) << row.remembered.width() << "x" << row.remembered.height();
        EXPECT_EQ(view.sizeHint(), row.starting);
    }
}

namespace {

/// Keeps the completion of every request until the test answers it.
class PendingSource : public KSAURemoteViewSource
{
public:
    void requestRemoteView(const std::shared_ptr<KSAUInstance> &, const QMargins &, Completion completion) override
    {
        pending.push_back(std::move(completion));
    }
    std::vector<Completion> pending;
};

} // namespace

TEST_F(ViewTest, TheSpinnerStartsOnlyWhenAViewTakesLongAndInTheCallersColour)
{
    const auto hosted = hostedInstance(QStringLiteral("slow-1"));
    ASSERT_NE(hosted, nullptr);
    PendingSource source;
    KSAURemoteViewSource::setShared(&source);
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());
    int announced = 0;
    NotificationObserver observer;
    auto *view = new KSAUView(hosted);
    observer.observe(KSUAUViewRemoteViewLoadedNotification, view, [&announced](const Notification &) { ++announced; });
    view->setLoadingSpinnerColor(QColor(Qt::magenta));
    host.add(view);
    ASSERT_EQ(source.pending.size(), 1u);
    EXPECT_TRUE(view->loadingView());
    // Not at once: a view that comes quickly never shows a spinner.
    EXPECT_FALSE(view->loadingSpinner()->isAnimating());
    EXPECT_TRUE(waitFor([&] { return view->loadingSpinner()->isAnimating(); }));
    EXPECT_EQ(view->loadingSpinner()->color(), QColor(Qt::magenta));
    EXPECT_EQ(view->statusTextView()->palette().color(QPalette::WindowText), QColor(Qt::magenta));
    EXPECT_TRUE(view->statusTextView()->isHidden());

    auto *label = new QLabel(QStringLiteral("hosted"));
    label->resize(200, 90);
    source.pending.front()(label, nullptr);
    ASSERT_TRUE(waitFor([&] { return view->audioUnitView() == label; }));
    EXPECT_FALSE(view->loadingView());
    EXPECT_GE(announced, 1);
    KSAURemoteViewSource::setShared(nullptr);
}

TEST_F(ViewTest, AnInvalidatedInstanceMakesItsInterfaceAgain)
{
    const auto instance = loadedInstance(kCompressor);
    ASSERT_NE(instance, nullptr);
    HostWindow host;
    ASSERT_TRUE(host.showAndWait());
    KSAUView *view = host.add(new KSAUView(instance));
    ASSERT_TRUE(waitFor([&] { return qobject_cast<KSAUPluginView *>(view->audioUnitView()) != nullptr; }));
    QPointer<QWidget> first = view->audioUnitView();

    NotificationCenter::defaultCenter().postNotification(
        KSAUInstanceDidChangeNotification, instance.get(),
        {{KSAUInstanceDidChangeTypeUserInfoKey, KSAUInstanceDidChangeTypeInvalidated}});
    EXPECT_TRUE(view->hasInvalidated());
    ASSERT_TRUE(waitFor([&] {
        return view->audioUnitView() != first && qobject_cast<KSAUPluginView *>(view->audioUnitView()) != nullptr;
    }));
    // In process, a lost connection says nothing about a hosting service.
    EXPECT_TRUE(view->statusTextView()->isHidden());
}

TEST_F(ViewTest, TheContainersAccessibleChildrenAreThoseOfTheViewItShows)
{
    const auto instance = loadedInstance(kSWHAmpURI);
    ASSERT_NE(instance, nullptr);
    HostWindow host;
    KSAUView *view = host.add(new KSAUView(instance, [] {
                                              auto *generic = new SizedView(QSize(200, 100));
                                              auto *layout = new QVBoxLayout(generic);
                                              layout->addWidget(new QLabel(QStringLiteral("Gain")));
                                              layout->addWidget(new QLabel(QStringLiteral("6.0 dB")));
                                              return generic;
                                          },
                                          true));
    EXPECT_TRUE(view->accessibilityChildren().isEmpty());
    ASSERT_TRUE(host.showAndWait());
    ASSERT_TRUE(waitFor([&] { return view->isGeneric(); }));
    QStringList names;
    for (QAccessibleInterface *child : view->accessibilityChildren())
        names << child->text(QAccessible::Name);
    EXPECT_EQ(names, QStringList({QStringLiteral("Gain"), QStringLiteral("6.0 dB")}));
}
