// Window look-ups on the X display through the connection the application holds.

#include "Shared/KSAUWindowServer.h"

#include <QGuiApplication>
#include <QScreen>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Answers questions about X windows by their number, asking the display server afresh on each call
// and keeping nothing between calls. windowInfoList picks the windows and their order, and
// informationOf turns each one into a map. windowInfo, windowBounds, cocoaOrigin and screen build
// on that list in turn, so a window that is gone comes out first as an empty map, then as a zero
// rectangle. Bounds count downwards from the top of the display and origins upwards, with
// originScreenHeight joining the two.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
// xcb hands out replies as malloc'd memory that the caller owns, so they must go to free and not
// to delete.
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

/// The application's display connection; nullptr on any other platform than X.
xcb_connection_t *displayConnection()
{
    // qGuiApp is null until the application object exists. The connection belongs to Qt and must
    // not be closed here.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t *connection)
{
    // rem counts the screens left, so data may be read only when it is not zero. Only the first X
    // screen is used.
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    return screens.rem ? screens.data->root : xcb_window_t(XCB_WINDOW_NONE);
}

std::optional<xcb_window_t> windowOf(qint64 number)
{
    // X ids have 32 bits, so the range is checked before narrowing; otherwise 0x100000001 would be
    // cut to 1 and name another window.
    if (number <= 0 || number > 0xFFFFFFFF)
        return std::nullopt;
    return xcb_window_t(number);
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    // The 1 asks only for an atom that already exists, so a look-up never adds a name to the
    // server.
    const ReplyPtr<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::uint16_t(strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

/// A property's bytes; none when the window does not have it in that type.
std::optional<QByteArray> property(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
{
    if (name == XCB_ATOM_NONE)
        return std::nullopt;
    // Names are short; a longer one is cut, which a list of windows can live with.
    const ReplyPtr<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 1024), nullptr));
    // A missing property still brings a reply, with no type, and one of another type brings its
    // real type without the bytes. A null check alone would take both for empty values.
    if (!reply || reply->type == XCB_ATOM_NONE || reply->type != type)
        return std::nullopt;
    // The 1024 asked for counts units of four bytes, so at most 4096 bytes arrive. They are copied
    // before the reply is freed.
    return QByteArray(static_cast<const char *>(xcb_get_property_value(reply.get())), xcb_get_property_value_length(reply.get()));
}

/// The information of one window; none when the display has no such window.
std::optional<QVariantMap> informationOf(xcb_connection_t *connection, xcb_window_t root, xcb_window_t window)
{
    // All three requests go out before the first reply is awaited, which costs one round trip
    // instead of three.
    const auto geometryCookie = xcb_get_geometry(connection, window);
    const auto attributesCookie = xcb_get_window_attributes(connection, window);
    // The geometry's own x and y are relative to the parent, which may be a window manager's
    // frame, so the window's corner is translated to the root.
    const auto placeCookie = xcb_translate_coordinates(connection, window, root, 0, 0);
    const ReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, geometryCookie, nullptr));
    const ReplyPtr<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, attributesCookie, nullptr));
    const ReplyPtr<xcb_translate_coordinates_reply_t> place(xcb_translate_coordinates_reply(connection, placeCookie, nullptr));
    // The window can vanish at any moment, and then these replies are null. All three have been
    // collected by now, so none stays queued on the connection.
    if (!geometry || !attributes || !place)
        return std::nullopt;
    // Viewable means that the window and all its ancestors are mapped; a window covered by others
    // still counts as on screen.
    QVariantMap information{
        {kCGWindowNumber, qint64(window)},
        {kCGWindowBounds, QVariantMap{{QStringLiteral("X"), double(place->dst_x)},
                                      {QStringLiteral("Y"), double(place->dst_y)},
                                      {QStringLiteral("Width"), double(geometry->width)},
                                      {QStringLiteral("Height"), double(geometry->height)}}},
        {kCGWindowIsOnscreen, attributes->map_state == XCB_MAP_STATE_VIEWABLE},
    };
    const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
    if (const auto name = property(connection, window, atom(connection, "_NET_WM_NAME"), utf8))
        information.insert(kCGWindowName, QString::fromUtf8(*name));
    else if (const auto legacy = property(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))
        information.insert(kCGWindowName, QString::fromLatin1(*legacy));
    // The owner's number is taken only when exactly one 32-bit value is there.
    if (const auto pid = property(connection, window, atom(connection, "_NET_WM_PID"), XCB_ATOM_CARDINAL); pid && pid->size() == 4)
        information.insert(kCGWindowOwnerPID, qint64(*reinterpret_cast<const quint32 *>(pid->constData())));
    return information;
}

/// The display's top-level windows, front to back.
std::vector<xcb_window_t> topLevelWindows(xcb_connection_t *connection, xcb_window_t root)
{
    const ReplyPtr<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr));
    if (!tree)
        return {};
    const xcb_window_t *children = xcb_query_tree_children(tree.get());
    // The server lists them from the bottom of the stack.
    std::vector<xcb_window_t> windows(children, children + xcb_query_tree_children_length(tree.get()));
    // The above and below selections rely on the front window coming first.
    std::reverse(windows.begin(), windows.end());
    return windows;
}

/// A screen's frame in the server's pixels.
QRectF nativeFrame(const QScreen &screen)
{
    // Qt keeps a screen's place as the server has it and scales only its size.
    const QRect logical = screen.geometry();
    // A screen of 1920 by 1080 at (3840, 0) with ratio 2 gives 3840 by 2160 at the same (3840, 0).
    return QRectF(QPointF(logical.topLeft()), QSizeF(logical.size()) * screen.devicePixelRatio());
}

/// The height of the screen at the display's origin, from which origins are counted upwards.
double originScreenHeight()
{
    // No screen need cover the point (0, 0); then the primary screen's height serves, and 0
    // without any screen.
    if (QScreen *origin = QGuiApplication::screenAt(QPoint(0, 0)))
        return nativeFrame(*origin).height();
    return QGuiApplication::primaryScreen() ? nativeFrame(*QGuiApplication::primaryScreen()).height() : 0;
}

} // namespace

QVariantList windowInfoList(quint32 options, qint64 windowID)
{
    xcb_connection_t *connection = displayConnection();
    if (!connection)
        return {};
    const xcb_window_t root = rootWindow(connection);
    const std::optional<xcb_window_t> named = windowOf(windowID);
    const bool including = options & KSAUWindowListOptionIncludingWindow;
    const bool above = options & KSAUWindowListOptionOnScreenAboveWindow;
    const bool below = options & KSAUWindowListOptionOnScreenBelowWindow;
    std::vector<xcb_window_t> windows;
    // The number is not checked against the tree here, so a child window works too; one that does
    // not exist drops out when its information is read.
    if (including && !above && !below) {
        if (named)
            windows.push_back(*named);
    } else if (above || below) {
        if (!named)
            return {};
        // The stack holds only direct children of the root. A window inside a window manager's
        // frame is not found and gives an empty list, even with IncludingWindow.
        const std::vector<xcb_window_t> stack = topLevelWindows(connection, root);
        const auto at = std::find(stack.begin(), stack.end(), *named);
        if (at == stack.end())
            return {};
        // The three inserts keep the order front to back: for a stack A, B, C, D and window C they
        // add A and B, then C, then D.
        if (above)
            windows.insert(windows.end(), stack.begin(), at);
        if (including)
            windows.push_back(*named);
        if (below)
            windows.insert(windows.end(), at + 1, stack.end());
    } else {
        windows = topLevelWindows(connection, root);
    }
    // Above and below name windows on the screen only.
    const bool onScreenOnly = (options & KSAUWindowListOptionOnScreenOnly) || above || below;
    QVariantList list;
    for (const xcb_window_t window : windows) {
        const std::optional<QVariantMap> information = informationOf(connection, root, window);
        // A window may close after the tree was read; it is skipped and the rest are still listed.
        if (!information)
            continue;
        // A window named with IncludingWindow stays in the list even when it is not shown.
        if (onScreenOnly && !information->value(kCGWindowIsOnscreen).toBool() && !(including && window == named))
            continue;
        list.append(*information);
    }
    return list;
}

QVariantMap windowInfo(qint64 windowID)
{
    const QVariantList list = windowInfoList(KSAUWindowListOptionIncludingWindow, windowID);
    return list.isEmpty() ? QVariantMap() : list.first().toMap();
}

QRectF windowBounds(qint64 windowID)
{
    const QVariant bounds = windowInfo(windowID).value(kCGWindowBounds);
    if (bounds.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariantMap rectangle = bounds.toMap();
    const QString keys[] = {QStringLiteral("X"), QStringLiteral("Y"), QStringLiteral("Width"), QStringLiteral("Height")};
    for (const QString &key : keys)
        if (!rectangle.value(key).canConvert<double>())
            return {};
    return QRectF(rectangle.value(keys[0]).toDouble(), rectangle.value(keys[1]).toDouble(), rectangle.value(keys[2]).toDouble(),
                  rectangle.value(keys[3]).toDouble());
}

QPointF cocoaOrigin(qint64 windowID)
{
    const QRectF bounds = windowBounds(windowID);
    // With a screen height of 1080, a window at y 100 and 300 high gets 1080 - 100 - 300 = 680. A
    // missing window has zero bounds and so gets (0, 1080), not a null point.
    return QPointF(std::trunc(bounds.x()), std::trunc(originScreenHeight() - bounds.y() - bounds.height()));
}

QScreen *screen(qint64 containingWindow)
{
    // Only the window's bottom left corner decides, however much of the window lies on another
    // screen.
    const QPointF origin = cocoaOrigin(containingWindow);
    const double height = originScreenHeight();
    for (QScreen *candidate : QGuiApplication::screens()) {
        const QRectF frame = nativeFrame(*candidate);
        // The screen's frame counted from the bottom as the origin is; a point on its far edges is
        // outside, as on the bottom-left screen of its right neighbour.
        const double bottom = height - frame.y() - frame.height();
        if (origin.x() >= frame.x() && origin.x() < frame.x() + frame.width() && origin.y() >= bottom
            && origin.y() < bottom + frame.height())
            return candidate;
    }
    return nullptr;
}
