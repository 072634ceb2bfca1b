#pragma once
/// Moves a widget's window by a drag that starts on the widget: the window system's own move where
/// it offers one, else the window follows the pointer for as long as the button is held (a display
/// without a window manager, or one that refuses the move).

#include <QPoint>
#include <QPointer>

class QMouseEvent;
class QWidget;

class KSAUWindowMover
{
public:
    /// A left-button press on `widget`: the move of its window begins.
    void press(QWidget &widget, const QMouseEvent &event);
    /// A pointer move: the window follows it, unless the window system moves it.
    void move(const QMouseEvent &event);
    void release();
    /// The window follows the pointer now (the system did not take the move over).
    bool isFollowing() const { return !m_window.isNull(); }

private:
    QPointer<QWidget> m_window;
    QPoint m_pressedAt;
    QPoint m_origin;
};
