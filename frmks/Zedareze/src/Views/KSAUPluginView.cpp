// A unit's own X11 interface inside a native window of ours.

#include "Views/KSAUPluginView.h"

#include "Views/KSAUPluginViewConstraints.h"
#include "audiotoolbox/AudioUnitEmbeddedUI.h"

#include <QGuiApplication>
#include <QResizeEvent>

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

/// Where an interface that names no size of its own opens.
constexpr int kDefaultWidth = 400;
constexpr int kDefaultHeight = 300;

xcb_connection_t *x11Connection()
{
    auto *application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return application ? application->connection() : nullptr;
}

QSize windowSize(xcb_window_t window)
{
    xcb_connection_t *connection = x11Connection();
    if (!connection || !window)
        return {};
    xcb_get_geometry_reply_t *reply = xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr);
    if (!reply)
        return {};
    const QSize size(reply->width, reply->height);
    std::free(reply);
    return size;
}

} // namespace

KSAUPluginView::KSAUPluginView(QWidget *parent)
    : QWidget(parent)
{
    // The interface's window must have a window of ours to live in, whatever the widgets around.
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
}

KSAUPluginView *KSAUPluginView::viewForAudioUnit(AudioComponent component, AudioUnit unit, QWidget *parent)
{
    if (!component || !unit || QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    const std::optional<AudioUnitUIInfo> interface = AudioUnitEmbeddedUI::embeddableInterface(component);
    if (!interface)
        return nullptr;
    auto *view = new KSAUPluginView(parent);
    view->resize(kDefaultWidth, kDefaultHeight);
    const WId parentWindow = view->winId();
    view->m_ui = AudioUnitEmbeddedUI::create(component, unit, *interface, std::uintptr_t(parentWindow));
    if (!view->m_ui) {
        delete view;
        return nullptr;
    }
    // The size the interface opened at: the one it asked for, else that of its window.
    QSize opened = windowSize(xcb_window_t(view->m_ui->window()));
    view->m_ui->setResizeRequestHandler([view, &opened](int width, int height) {
        opened = QSize(width, height);
        view->resize(width, height);
    });
    if (opened.width() < 1 || opened.height() < 1)
        opened = QSize(kDefaultWidth, kDefaultHeight);
    view->resize(opened);
    view->m_ui->setResizeRequestHandler([view](int width, int height) { view->resize(width, height); });
    view->m_fixedSize = KSAUPluginViewConstraints::interfaceHasFixedSize(*interface);
    KSAUPluginViewConstraints::applyInterfaceConstraints(view, *interface, QSizeF(opened));
    return view;
}

KSAUPluginView::~KSAUPluginView()
{
    // The interface goes before the window it lives in.
    m_ui.reset();
    if (m_inputShield)
        if (xcb_connection_t *connection = x11Connection())
            xcb_destroy_window(connection, m_inputShield);
}

WId KSAUPluginView::interfaceWindow() const
{
    return m_ui ? WId(m_ui->window()) : 0;
}

void KSAUPluginView::setIsLocked(bool locked)
{
    if (m_locked == locked)
        return;
    m_locked = locked;
    _updateInputShield();
}

void KSAUPluginView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _resizeInterfaceWindow();
    _updateInputShield();
}

void KSAUPluginView::_resizeInterfaceWindow()
{
    if (!m_ui || m_fixedSize)
        return;
    // Interfaces that follow their host's size learn it both ways: some listen for a call, some
    // only for their window's new size.
    if (xcb_connection_t *connection = x11Connection()) {
        const uint32_t size[] = {uint32_t(std::max(1, width())), uint32_t(std::max(1, height()))};
        xcb_configure_window(connection, xcb_window_t(m_ui->window()), XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                             size);
        xcb_flush(connection);
    }
    m_ui->parentDidResize(width(), height());
}

void KSAUPluginView::_updateInputShield()
{
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return;
    if (!m_locked) {
        if (m_inputShield) {
            xcb_destroy_window(connection, m_inputShield);
            m_inputShield = 0;
            xcb_flush(connection);
        }
        return;
    }
    // The interface's window is another client's as far as the X server is concerned: only a
    // window above it catches its clicks. An input-only one draws nothing.
    if (!m_inputShield) {
        m_inputShield = xcb_generate_id(connection);
        xcb_create_window(connection, 0, m_inputShield, xcb_window_t(winId()), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    const uint32_t geometry[] = {0, 0, uint32_t(std::max(1, width())), uint32_t(std::max(1, height())),
                                 XCB_STACK_MODE_ABOVE};
    xcb_configure_window(connection, m_inputShield,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT
                             | XCB_CONFIG_WINDOW_STACK_MODE,
                         geometry);
    xcb_map_window(connection, m_inputShield);
    xcb_flush(connection);
}
