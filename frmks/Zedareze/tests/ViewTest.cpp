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
#include "ZedarezeTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

using namespace zedareze::test;

const QString kCompressor = QStringLiteral("http://lsp-plug.in/plugins/lv2/compressor_mono");
const QString kAmp = QStringLiteral("http://plugin.org.uk/swh-plugins/amp");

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

/// What the X server shows of a widget's area now, foreign windows in it included.
QImage grabOnScreen(const QWidget *widget)
{
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
    return QGuiApplication::primaryScreen()->grabWindow(0, origin.x(), origin.y(), widget->width(), widget->height()).toImage();
}

int distinctColours(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            colours.insert(image.pixel(x, y));
    return int(colours.size());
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
    if (const QByteArray path = qgetenv("ZEDAREZE_VIEW_SCREENSHOT"); !path.isEmpty())
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromLocal8Bit(path));
}
