/*
 * Sets and reads the X11 state that keeps a window off the taskbar, talking to the server over the
 * toolkit's own xcb connection. The setter looks up the atoms, then picks one of two routes: a
 * message to the window manager for a visible window, or a rewrite of the window's own property
 * otherwise. The reader looks in that same property. Each lookup waits for the server's reply, and
 * a failed one comes back as an empty value that the callers test or search harmlessly.
 */
#include "virirez/FNWindowCategories.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// _NET_WM_STATE client messages: what to do with the state, and who asks.
constexpr uint32_t kNetWmStateRemove = 0;
constexpr uint32_t kNetWmStateAdd = 1;
constexpr uint32_t kSourceApplication = 1;

// xcb hands out replies allocated with malloc, so they must go back through free and not delete.
struct FreeDeleter
{
    void operator()(void *reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Null without an application object or when the platform is not X11; both public functions then
// give up early.
xcb_connection_t *x11Connection()
{
    auto *application = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return application ? application->connection() : nullptr;
}

xcb_atom_t atomNamed(xcb_connection_t *connection, const char *name)
{
    // The 0 asks the server to create a name it does not know yet, so a missing atom means that
    // the request failed.
    const Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

std::vector<xcb_atom_t> atomList(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t property)
{
    // Reads at most 1024 atoms, since the length is counted in 32-bit units. An absent property
    // has another type and gives an empty list.
    const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_ATOM, 0, 1024), nullptr));
    if (!reply || reply->format != 32 || reply->type != XCB_ATOM_ATOM)
        return {};
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    // The length is in bytes: 12 bytes are 3 atoms.
    return std::vector<xcb_atom_t>(atoms, atoms + xcb_get_property_value_length(reply.get()) / sizeof(xcb_atom_t));
}

xcb_window_t rootOf(xcb_connection_t *connection, xcb_window_t window)
{
    const Reply<xcb_get_geometry_reply_t> reply(xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    return reply ? reply->root : XCB_WINDOW_NONE;
}

// A window manager that follows the desktop's conventions names its check window on the root.
bool windowManagerRuns(xcb_connection_t *connection, xcb_window_t root)
{
    const xcb_atom_t check = atomNamed(connection, "_NET_SUPPORTING_WM_CHECK");
    const Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, root, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
    return reply && reply->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(reply.get()) >= 4;
}

} // namespace

bool ks_setWindowSkipsTaskbar(QWindow *window, bool skips)
{
    xcb_connection_t *connection = x11Connection();
    if (!window || !connection)
        return false;
    // Asking for the id creates the native window if there is none, so a window not shown yet can
    // take the hint.
    const auto id = xcb_window_t(window->winId());
    const xcb_atom_t state = atomNamed(connection, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = atomNamed(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    if (state == XCB_ATOM_NONE || skipTaskbar == XCB_ATOM_NONE)
        return false;
    const xcb_window_t root = rootOf(connection, id);
    if (window->isVisible() && root != XCB_WINDOW_NONE && windowManagerRuns(connection, root)) {
        // A mapped window's state belongs to the window manager: it is asked.
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = id;
        message.type = state;
        message.data.data32[0] = skips ? kNetWmStateAdd : kNetWmStateRemove;
        message.data.data32[1] = skipTaskbar;
        message.data.data32[3] = kSourceApplication;
        // These masks on the root window are how the message reaches the window manager, which
        // listens there for them.
        xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char *>(&message));
    } else {
        // Not on screen (or nobody manages it): the window's own list, which the toolkit keeps
        // and adds its own states to when it maps the window.
        std::vector<xcb_atom_t> atoms = atomList(connection, id, state);
        // Removed first in either case, so setting the hint twice leaves one entry, and the other
        // states survive the replacement below.
        atoms.erase(std::remove(atoms.begin(), atoms.end(), skipTaskbar), atoms.end());
        if (skips)
            atoms.push_back(skipTaskbar);
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, state, XCB_ATOM_ATOM, 32, uint32_t(atoms.size()),
                            atoms.data());
    }
    // xcb buffers requests, so without this the change could sit unsent. True means that it was
    // sent, not that a window manager has acted on it.
    xcb_flush(connection);
    return true;
}

std::optional<bool> ks_windowSkipsTaskbar(QWindow *window)
{
    xcb_connection_t *connection = x11Connection();
    // The handle is tested first because asking for the id would create the native window, and a
    // query should not do that.
    if (!window || !connection || !window->handle())
        return std::nullopt;
    const xcb_atom_t state = atomNamed(connection, "_NET_WM_STATE");
    const xcb_atom_t skipTaskbar = atomNamed(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    const std::vector<xcb_atom_t> atoms = atomList(connection, xcb_window_t(window->winId()), state);
    // A change just requested from the window manager may not show here yet, as it updates the
    // property in its own time.
    return std::find(atoms.begin(), atoms.end(), skipTaskbar) != atoms.end();
}
