#pragma once
/// The small grip at the bottom-right corner of a resizable effect view: dragging it tells its
/// delegate how far the pointer moved, and while any grip is dragged the process is in a live
/// resize (which the hosted-interface side reads to keep its messages in step).

#include <QWidget>

class KSAUViewResizeHandle;

class KSAUViewResizeHandleDelegate
{
public:
    virtual ~KSAUViewResizeHandleDelegate() = default;
    /// `dx` and `dy` grow the view rightwards and downwards; a zero drag ends a resize.
    virtual void resizeHandle(KSAUViewResizeHandle *handle, double dx, double dy) = 0;
};

class KSAUViewResizeHandle : public QWidget
{
    Q_OBJECT
public:
    explicit KSAUViewResizeHandle(QWidget *parent = nullptr);

    bool isResizing() const { return m_isResizing; }
    /// Not owned.
    KSAUViewResizeHandleDelegate *delegate() const { return m_delegate; }
    void setDelegate(KSAUViewResizeHandleDelegate *delegate) { m_delegate = delegate; }

    /// Set while any handle of the process is dragged.
    static bool isLiveResizeActive();

    /// The handle answers for every point inside its frame (in its parent's coordinates).
    QWidget *hitTest(const QPoint &pointInParent);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_isResizing = false;
    KSAUViewResizeHandleDelegate *m_delegate = nullptr;
    QPointF m_lastPosition;
};
