// Client events replayed into a hosted interface as synthetic X events.

#include "HostService/ZedarezeHostEvents.h"

#include "Client/ZedarezeClientEvents.h"

#include <xcb/xcb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <class Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// Interfaces nest a few windows deep at most; a deeper chain is not worth following.
constexpr int kMaximumDepth = 16;
// A wheel event of a person's is a few notches; more is not replayed.
constexpr int kMaximumNotches = 10;
// X's wheel buttons: up, down, left, right.
constexpr std::uint8_t kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

std::uint16_t modifierState(quint64 flags)
{
    std::uint16_t state = 0;
    if (flags & KSAUEventModifierShift)
        state |= XCB_MOD_MASK_SHIFT;
    if (flags & KSAUEventModifierCommand)
        state |= XCB_MOD_MASK_CONTROL;
    if (flags & KSAUEventModifierOption)
        state |= XCB_MOD_MASK_1;
    if (flags & KSAUEventModifierControl)
        state |= XCB_MOD_MASK_4;
    return state;
}

/// The state bit of a held X button; X has bits for the first five only.
std::uint16_t buttonMask(std::uint8_t button)
{
    return button >= 1 && button <= 5 ? std::uint16_t(XCB_BUTTON_MASK_1 << (button - 1)) : 0;
}

/// Where the event happens: the root window, the point on it, the window to send to and the point
/// in that window.
struct Place {
    xcb_window_t root = 0;
    std::int16_t rootX = 0, rootY = 0;
    xcb_window_t target = 0;
    std::int16_t x = 0, y = 0;
};

std::optional<Place> placeOf(xcb_connection_t *connection, xcb_window_t interfaceWindow, const KSAUEvent &event)
{
    const ReplyPtr<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, interfaceWindow), nullptr));
    if (!geometry)
        return std::nullopt;
    Place place;
    place.root = geometry->root;
    const xcb_window_t source = event.windowNumber > 0 && event.windowNumber <= 0xFFFFFFFF ? xcb_window_t(event.windowNumber)
                                                                                           : interfaceWindow;
    // Locations are bounded by the record to what 16-bit coordinates hold.
    const ReplyPtr<xcb_translate_coordinates_reply_t> onRoot(xcb_translate_coordinates_reply(
        connection,
        xcb_translate_coordinates(connection, source, place.root, std::int16_t(std::lround(event.locationInWindow.x())),
                                  std::int16_t(std::lround(event.locationInWindow.y()))),
        nullptr));
    if (!onRoot)
        return std::nullopt;
    place.rootX = onRoot->dst_x;
    place.rootY = onRoot->dst_y;
    place.target = interfaceWindow;
    for (int depth = 0; depth < kMaximumDepth; ++depth) {
        const ReplyPtr<xcb_translate_coordinates_reply_t> inTarget(xcb_translate_coordinates_reply(
            connection, xcb_translate_coordinates(connection, place.root, place.target, place.rootX, place.rootY), nullptr));
        if (!inTarget)
            return std::nullopt;
        place.x = inTarget->dst_x;
        place.y = inTarget->dst_y;
        if (inTarget->child == XCB_WINDOW_NONE)
            break;
        place.target = inTarget->child;
    }
    return place;
}

/// Button, key and motion events share their layout.
void send(xcb_connection_t *connection, const Place &place, std::uint8_t type, std::uint8_t detail, std::uint16_t state)
{
    xcb_button_press_event_t x;
    std::memset(&x, 0, sizeof x);
    x.response_type = type;
    x.detail = detail;
    x.time = XCB_CURRENT_TIME;
    x.root = place.root;
    x.event = place.target;
    x.child = XCB_WINDOW_NONE;
    x.root_x = place.rootX;
    x.root_y = place.rootY;
    x.event_x = place.x;
    x.event_y = place.y;
    x.state = state;
    x.same_screen = 1;
    static_assert(sizeof x == 32, "X events are 32 bytes");
    xcb_send_event(connection, 0, place.target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&x));
}

void click(xcb_connection_t *connection, const Place &place, std::uint8_t button, std::uint16_t state, int times)
{
    for (int i = 0; i < times; ++i) {
        send(connection, place, XCB_BUTTON_PRESS, button, state);
        send(connection, place, XCB_BUTTON_RELEASE, button, std::uint16_t(state | buttonMask(button)));
    }
}

int notches(double delta)
{
    return int(std::min<double>(kMaximumNotches, std::lround(std::fabs(delta))));
}

} // namespace

std::optional<std::uint8_t> ZedarezeHostXButton(qint64 buttonNumber)
{
    switch (buttonNumber) {
    case 0:
        return 1;
    case 1:
        return 3;
    case 2:
        return 2;
    default:
        // After the middle button X numbers the four wheel directions, then the rest.
        if (buttonNumber >= 3 && buttonNumber + 5 <= 255)
            return std::uint8_t(buttonNumber + 5);
        return std::nullopt;
    }
}

bool ZedarezeHostApplyEvent(xcb_connection_t *connection, std::uint32_t interfaceWindow, const KSAUEvent &event)
{
    using Type = KSAUEvent::Type;
    if (!connection || interfaceWindow == 0 || event.type == Type::FlagsChanged)
        return false;
    // The left and right kinds name their button; the others carry its number.
    std::optional<std::uint8_t> button;
    switch (event.type) {
    case Type::LeftMouseDown: case Type::LeftMouseUp: case Type::LeftMouseDragged:
        button = ZedarezeHostXButton(0);
        break;
    case Type::RightMouseDown: case Type::RightMouseUp: case Type::RightMouseDragged:
        button = ZedarezeHostXButton(1);
        break;
    case Type::OtherMouseDown: case Type::OtherMouseUp: case Type::OtherMouseDragged:
        button = ZedarezeHostXButton(event.buttonNumber);
        if (!button)
            return false;
        break;
    default:
        break;
    }
    // X keycodes run from 8 to 255; the record carries the one the client's display gave.
    const bool keyEvent = event.type == Type::KeyDown || event.type == Type::KeyUp;
    if (keyEvent && (event.keyCode < 8 || event.keyCode > 255))
        return false;
    const std::optional<Place> place = placeOf(connection, interfaceWindow, event);
    if (!place)
        return false;
    const std::uint16_t modifiers = modifierState(event.modifierFlags);
    switch (event.type) {
    case Type::LeftMouseDown:
    case Type::RightMouseDown:
    case Type::OtherMouseDown:
        send(connection, *place, XCB_BUTTON_PRESS, *button, modifiers);
        break;
    case Type::LeftMouseUp:
    case Type::RightMouseUp:
    case Type::OtherMouseUp:
        send(connection, *place, XCB_BUTTON_RELEASE, *button, std::uint16_t(modifiers | buttonMask(*button)));
        break;
    case Type::LeftMouseDragged:
    case Type::RightMouseDragged:
    case Type::OtherMouseDragged:
        send(connection, *place, XCB_MOTION_NOTIFY, XCB_MOTION_NORMAL, std::uint16_t(modifiers | buttonMask(*button)));
        break;
    case Type::MouseMoved:
        send(connection, *place, XCB_MOTION_NOTIFY, XCB_MOTION_NORMAL, modifiers);
        break;
    case Type::ScrollWheel:
        click(connection, *place, event.deltaY > 0 ? kWheelUp : kWheelDown, modifiers, notches(event.deltaY));
        click(connection, *place, event.deltaX > 0 ? kWheelLeft : kWheelRight, modifiers, notches(event.deltaX));
        break;
    case Type::KeyDown:
        send(connection, *place, XCB_KEY_PRESS, std::uint8_t(event.keyCode), modifiers);
        break;
    case Type::KeyUp:
        send(connection, *place, XCB_KEY_RELEASE, std::uint8_t(event.keyCode), modifiers);
        break;
    case Type::FlagsChanged:
        return false;
    }
    xcb_flush(connection);
    return true;
}
