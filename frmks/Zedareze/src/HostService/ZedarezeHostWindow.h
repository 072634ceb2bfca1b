#pragma once
/// A plain window of the host's on the X display, made over a display connection of its own so
/// that each request reaches the server at once: the plugin's interface lives in it, and the
/// client embeds it. It never draws; the interface covers it.

#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

struct KSAUEvent;
struct xcb_connection_t;

class ZedarezeHostWindow
{
public:
    /// A window of that title on the display the environment names; none without a display.
    static std::unique_ptr<ZedarezeHostWindow> create(const QString &title);
    /// Destroys the window (and what lives in it).
    ~ZedarezeHostWindow();
    ZedarezeHostWindow(const ZedarezeHostWindow &) = delete;
    ZedarezeHostWindow &operator=(const ZedarezeHostWindow &) = delete;

    std::uint32_t windowID() const { return m_window; }
    QSize size() const { return m_size; }
    void resize(QSize size);
    void raise();

    /// Moves another window (the interface's, a child of this one) to a place inside it.
    void moveChild(std::uint32_t child, QPoint position);
    /// Unmaps and maps another window (the interface's) again: an interface made while its window
    /// was off the screen draws when it is shown, not when it is merely exposed.
    void remapChild(std::uint32_t child);
    /// Applies an event the client passed on to the interface's window (a child of this one).
    bool applyEvent(std::uint32_t interfaceWindow, const KSAUEvent &event);
    /// Another window's size as the display has it; none when it has no such window.
    std::optional<QSize> sizeOf(std::uint32_t window) const;

private:
    ZedarezeHostWindow(xcb_connection_t *connection, std::uint32_t window, QSize size);
    xcb_connection_t *m_connection;
    std::uint32_t m_window;
    QSize m_size;
};
