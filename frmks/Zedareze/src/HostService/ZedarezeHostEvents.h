#pragma once
/// Events the client passed on, applied to a hosted interface on the X display. The client's view
/// sees only what went past the interface's own windows (the display gives the interface first
/// what it asked for), so the host hands each such event to the interface as a synthetic one.

#include "Shared/KSAUEvent.h"

#include <cstdint>
#include <optional>

struct xcb_connection_t;

/// The X button of a record's button number: left 1, middle 2, right 3, then back 8, forward 9 and
/// so on as the server numbers them; none past the last one X has.
std::optional<std::uint8_t> ZedarezeHostXButton(qint64 buttonNumber);

/// Sends the event to the deepest window of `interfaceWindow` under its location, which the record
/// gives in the client window it names (the interface's own coordinates when it names none). The
/// event goes to that window's maker only, never further up, so it cannot come back to the client.
/// False for a kind X has no event for, or a window the display does not have.
bool ZedarezeHostApplyEvent(xcb_connection_t *connection, std::uint32_t interfaceWindow, const KSAUEvent &event);
