#pragma once
/// Additions to windows: whether the desktop's taskbar lists a window. An application that lives
/// in the tray alone keeps its windows off the taskbar; on X11 that is the window manager hint
/// _NET_WM_STATE_SKIP_TASKBAR. Where the window system has no such hint (Wayland, offscreen) the
/// calls change nothing. Main thread.

#include <optional>

class QWindow;

/// Asks the desktop to leave the window off its taskbar (or to list it again). A window not on
/// screen carries the hint into its next showing; one on screen is changed through the window
/// manager, or directly when none runs. Answers whether the window system took the hint.
bool ks_setWindowSkipsTaskbar(QWindow *window, bool skips);

/// Whether the window's state holds the hint now; none where the window system cannot tell.
std::optional<bool> ks_windowSkipsTaskbar(QWindow *window);
