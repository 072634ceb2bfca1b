// Events the client passes on, applied by the host to an interface's windows on a virtual X
// display: each kind arrives as the X event a person's input would give, at the place the client
// saw it, in the deepest window there, and at the interface's maker only.

#include "HostService/ZedarezeHostEvents.h"
#include "HostService/ZedarezeHostWindow.h"

#include "Client/ZedarezeClientEvents.h"
#include "Shared/KSAUSecureEvent.h"
#include "Shared/KSAUValueCoding.h"

#include "TestEnv.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

using namespace std::chrono_literals;

namespace {

/// The test's own display connection, which makes the windows that stand for the client's window
/// and the interface, and so is the one that synthetic events for them reach.
class Display
{
public:
    Display() : m_connection(xcb_connect(nullptr, nullptr)) {}
    ~Display() { xcb_disconnect(m_connection); }
    bool ok() const { return !xcb_connection_has_error(m_connection); }
    xcb_connection_t *connection() const { return m_connection; }

    xcb_window_t window(xcb_window_t parent, int x, int y, int width, int height)
    {
        const xcb_window_t window = xcb_generate_id(m_connection);
        xcb_create_window(m_connection, XCB_COPY_FROM_PARENT, window, parent, std::int16_t(x), std::int16_t(y),
                          std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          0, nullptr);
        xcb_map_window(m_connection, window);
        return window;
    }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root; }
    void sync() { std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

    /// The next event, as a button event (key and motion events share its layout).
    std::optional<xcb_button_press_event_t> next()
    {
        std::optional<xcb_button_press_event_t> taken;
        testenv::waitUntil([&] {
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                const std::uint8_t type = event->response_type & 0x7F;
                if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE || type == XCB_MOTION_NOTIFY || type == XCB_KEY_PRESS
                    || type == XCB_KEY_RELEASE)
                    taken = *reinterpret_cast<xcb_button_press_event_t *>(event);
                std::free(event);
                if (taken)
                    return true;
            }
            return false;
        }, 10s);
        return taken;
    }

private:
    xcb_connection_t *m_connection;
};

KSAUEvent record(KSAUEvent::Type type, qint64 button, quint64 modifiers = 0)
{
    KSAUEvent event;
    event.type = type;
    event.buttonNumber = button;
    event.modifierFlags = modifiers;
    event.locationInWindow = {40, 30};
    event.clickCount = type == KSAUEvent::Type::OtherMouseDragged ? 0 : 1;
    return event;
}

/// The record as the host reads it off the connection: wrapped, archived, unarchived, marked.
KSAUEvent acrossTheConnection(const KSAUEvent &sent)
{
    std::vector<int> descriptors;
    const QByteArray body = XPCKeyedArchiver::archivedDataWithValues({XPCObjectValue(KSAUSecureEvent::secureEvent(sent))},
                                                                     &descriptors);
    const auto values = XPCKeyedUnarchiver::unarchivedValues(body, {{KSAUSecureEvent::className}}, {});
    const auto secure = values ? XPCObjectCast<KSAUSecureEvent>(values->at(0)) : nullptr;
    const std::optional<KSAUEvent> received = secure ? secure->event() : std::nullopt;
    EXPECT_TRUE(received);
    return received.value_or(KSAUEvent());
}

} // namespace

TEST(ZedarezeHostEvents, ButtonNumbersBecomeTheButtonsXGivesThem)
{
    EXPECT_EQ(ZedarezeHostXButton(0), 1);
    EXPECT_EQ(ZedarezeHostXButton(1), 3);
    EXPECT_EQ(ZedarezeHostXButton(2), 2);
    EXPECT_EQ(ZedarezeHostXButton(3), 8) << "back comes after the wheel's four";
    EXPECT_EQ(ZedarezeHostXButton(4), 9);
    EXPECT_EQ(ZedarezeHostXButton(250), 255);
    EXPECT_EQ(ZedarezeHostXButton(251), std::nullopt);
    EXPECT_EQ(ZedarezeHostXButton(-1), std::nullopt);
}

TEST(ZedarezeHostEvents, MiddleAndOtherButtonsReachTheInterfaceWhereTheClientSawThem)
{
    KSAUForceLinkSwiftClasses();
    Display display;
    ASSERT_TRUE(display.ok());
    const std::unique_ptr<ZedarezeHostWindow> host = ZedarezeHostWindow::create(QStringLiteral("interface"));
    ASSERT_NE(host, nullptr);
    // The host's window at the root's origin, the interface in it and a knob of the interface's in
    // that; the client's window elsewhere. (40, 30) in the client's window is (140, 80) on the
    // screen: inside the knob, at (25, 15) of it.
    xcb_map_window(display.connection(), host->windowID());
    const xcb_window_t interface = display.window(host->windowID(), 15, 25, 200, 100);
    const xcb_window_t knob = display.window(interface, 100, 40, 50, 30);
    const xcb_window_t client = display.window(display.root(), 100, 50, 300, 200);
    display.sync();

    using Type = KSAUEvent::Type;
    const struct {
        const char *what;
        KSAUEvent event;
        std::uint8_t type, detail;
        std::uint16_t state;
    } rows[] = {
        {"middle down with shift", record(Type::OtherMouseDown, 2, KSAUEventModifierShift), XCB_BUTTON_PRESS, 2,
         XCB_MOD_MASK_SHIFT},
        {"middle dragged", record(Type::OtherMouseDragged, 2), XCB_MOTION_NOTIFY, XCB_MOTION_NORMAL, XCB_BUTTON_MASK_2},
        {"middle up", record(Type::OtherMouseUp, 2), XCB_BUTTON_RELEASE, 2, XCB_BUTTON_MASK_2},
        {"back down", record(Type::OtherMouseDown, 3), XCB_BUTTON_PRESS, 8, 0},
        {"forward up with the shortcut key", record(Type::OtherMouseUp, 4, KSAUEventModifierCommand), XCB_BUTTON_RELEASE, 9,
         XCB_MOD_MASK_CONTROL},
        {"right down", record(Type::RightMouseDown, 1), XCB_BUTTON_PRESS, 3, 0},
        {"left dragged with option", record(Type::LeftMouseDragged, 0, KSAUEventModifierOption), XCB_MOTION_NOTIFY,
         XCB_MOTION_NORMAL, std::uint16_t(XCB_BUTTON_MASK_1) | std::uint16_t(XCB_MOD_MASK_1)},
    };
    for (const auto &row : rows) {
        KSAUEvent event = row.event;
        event.windowNumber = qint64(client);
        ASSERT_TRUE(host->applyEvent(interface, acrossTheConnection(event))) << row.what;
        const std::optional<xcb_button_press_event_t> got = display.next();
        ASSERT_TRUE(got) << row.what;
        EXPECT_TRUE(got->response_type & 0x80) << row.what << ": sent, not the user's";
        EXPECT_EQ(got->response_type & 0x7F, row.type) << row.what;
        EXPECT_EQ(got->detail, row.detail) << row.what;
        EXPECT_EQ(got->state, row.state) << row.what;
        EXPECT_EQ(got->event, knob) << row.what;
        EXPECT_EQ(got->event_x, 25) << row.what;
        EXPECT_EQ(got->event_y, 15) << row.what;
        EXPECT_EQ(got->root_x, 140) << row.what;
        EXPECT_EQ(got->root_y, 80) << row.what;
    }

    // A wheel turned two notches up: two clicks of X's wheel-up button.
    KSAUEvent wheel = record(Type::ScrollWheel, 0);
    wheel.windowNumber = qint64(client);
    wheel.deltaY = 2;
    ASSERT_TRUE(host->applyEvent(interface, wheel));
    for (const std::uint8_t type : {XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}) {
        const auto got = display.next();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->response_type & 0x7F, type);
        EXPECT_EQ(got->detail, 4);
    }

    // What X has no event for, or no window for, is not applied.
    KSAUEvent flags = record(Type::FlagsChanged, 0);
    EXPECT_FALSE(host->applyEvent(interface, flags));
    KSAUEvent farButton = record(Type::OtherMouseDown, KSAUEvent::maximumButtonNumber);
    farButton.windowNumber = qint64(client);
    EXPECT_TRUE(host->applyEvent(interface, farButton)) << "button 31 is X's 36";
    EXPECT_EQ(display.next()->detail, 36);
    KSAUEvent gone = record(Type::OtherMouseDown, 2);
    gone.windowNumber = qint64(client);
    xcb_destroy_window(display.connection(), client);
    display.sync();
    EXPECT_FALSE(host->applyEvent(interface, gone)) << "the client's window is gone";
}
