// The host's own window for a plugin interface, on the X display.

#include "HostService/ZedarezeHostWindow.h"

#include "HostService/ZedarezeHostEvents.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// The size a window starts at, before its interface says what it wants.
constexpr QSize kInitialSize(400, 300);

} // namespace

// Every failure after the connect disconnects before returning null, because the connection gets
// an owner only when the object is built on the last line. From then on the destructor closes it.
// The window is created but not mapped here.
std::unique_ptr<ZedarezeHostWindow> ZedarezeHostWindow::create(const QString &title)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return nullptr;
    int screenNumber = 0;
    xcb_connection_t *connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect does not return null on failure; it returns a connection in an error state,
    // which still has to be released with xcb_disconnect.
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The display name chooses the screen: ":0.1" sets screenNumber to 1, so the iterator takes
    // one step. rem counts the screens left and is 0 once the number lies past the last one.
    for (int i = 0; i < screenNumber && screens.rem; ++i)
        xcb_screen_next(&screens);
    if (!screens.rem) {
        xcb_disconnect(connection);
        return nullptr;
    }
    const xcb_screen_t *screen = screens.data;
    const std::uint32_t window = xcb_generate_id(connection);
    const std::uint32_t values[] = {screen->black_pixel};
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, std::uint16_t(kInitialSize.width()),
                      std::uint16_t(kInitialSize.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL, values);
    const QByteArray name = title.toUtf8();
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(name.size()), name.constData());
    // A round trip: the window exists on the server before anyone is told its id.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return std::unique_ptr<ZedarezeHostWindow>(new ZedarezeHostWindow(connection, window, kInitialSize));
}

ZedarezeHostWindow::ZedarezeHostWindow(xcb_connection_t *connection, std::uint32_t window, QSize size)
    : m_connection(connection), m_window(window), m_size(size)
{
}

ZedarezeHostWindow::~ZedarezeHostWindow()
{
    // Requests are only buffered, so the flush sends the destroy before the connection goes. The
    // server destroys child windows along with their parent.
    xcb_destroy_window(m_connection, m_window);
    xcb_flush(m_connection);
    xcb_disconnect(m_connection);
}

void ZedarezeHostWindow::resize(QSize size)
{
    // X takes sizes as 16-bit values and refuses zero, so 0x300 or 70000x300 changes neither the
    // window nor m_size.
    if (size.isEmpty() || size.width() > 0xFFFF || size.height() > 0xFFFF)
        return;
    // The values must follow the order of the mask bits, width before height.
    const std::uint32_t values[] = {std::uint32_t(size.width()), std::uint32_t(size.height())};
    xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    xcb_flush(m_connection);
    // This is the size asked for, not one read back from the server.
    m_size = size;
}

void ZedarezeHostWindow::raise()
{
    const std::uint32_t values[] = {XCB_STACK_MODE_ABOVE};
    xcb_configure_window(m_connection, m_window, XCB_CONFIG_WINDOW_STACK_MODE, values);
    xcb_flush(m_connection);
}

void ZedarezeHostWindow::moveChild(std::uint32_t child, QPoint position)
{
    // A negative coordinate survives the cast: -5 becomes 0xFFFFFFFB, whose low 16 bits the server
    // reads as -5 again.
    const std::uint32_t values[] = {std::uint32_t(position.x()), std::uint32_t(position.y())};
    xcb_configure_window(m_connection, child, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    xcb_flush(m_connection);
}

void ZedarezeHostWindow::remapChild(std::uint32_t child)
{
    xcb_unmap_window(m_connection, child);
    xcb_map_window(m_connection, child);
    xcb_flush(m_connection);
}

bool ZedarezeHostWindow::applyEvent(std::uint32_t interfaceWindow, const KSAUEvent &event)
{
    return ZedarezeHostApplyEvent(m_connection, interfaceWindow, event);
}

std::optional<QSize> ZedarezeHostWindow::sizeOf(std::uint32_t window) const
{
    // This waits for the server's answer. An unknown window yields a null reply, and the caller
    // must free any other.
    xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr);
    if (!geometry)
        return std::nullopt;
    const QSize size(geometry->width, geometry->height);
    free(geometry);
    return size;
}
