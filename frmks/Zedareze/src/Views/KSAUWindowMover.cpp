// A window moved by a drag on one of its widgets.

#include "Views/KSAUWindowMover.h"

#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

void KSAUWindowMover::press(QWidget &widget, const QMouseEvent &event)
{
    m_window.clear();
    QWidget *window = widget.window();
    if (!window || !window->isWindow())
        return;
    // The system's move knows the window manager's snapping and edges; ours is the fallback.
    if (QWindow *handle = window->windowHandle(); handle && handle->startSystemMove())
        return;
    m_window = window;
    m_pressedAt = event.globalPosition().toPoint();
    m_origin = window->pos();
}

void KSAUWindowMover::move(const QMouseEvent &event)
{
    if (!m_window)
        return;
    if (!(event.buttons() & Qt::LeftButton)) {
        // The release went elsewhere (a grab taken away): the drag is over.
        release();
        return;
    }
    m_window->move(m_origin + (event.globalPosition().toPoint() - m_pressedAt));
}

void KSAUWindowMover::release()
{
    m_window.clear();
}
