#pragma once
/// The view of a hosted unit's interface in the client window: the host's own window embedded in
/// it (the "context" the host named), the events it receives passed on to the host, focus loss
/// and its coming into or leaving a window told to its controller.
///
/// The host's window is another client of the X server, embedded with QWindow::fromWinId and a
/// window container. Qt never animates a widget's geometry, so replacing or resizing that
/// embedding needs nothing to switch animations off.

#include <QPointer>
#include <QWidget>

#include <memory>

class QWindow;
class ZedarezeClientViewController;

class ZedarezeClientView : public QWidget
{
    Q_OBJECT
public:
    explicit ZedarezeClientView(QWidget *parent = nullptr);
    ~ZedarezeClientView() override;

    /// Weak: the controller that made the view.
    std::shared_ptr<ZedarezeClientViewController> controller() const { return m_controller.lock(); }
    void setController(const std::weak_ptr<ZedarezeClientViewController> &controller) { m_controller = controller; }
    /// Keeps the controller alive for as long as the view is (the container that shows the view
    /// owns nothing else of it).
    void retainController(std::shared_ptr<ZedarezeClientViewController> controller) { m_retained = std::move(controller); }

    // Fixed answers of a view that shows another process's window.
    bool mouseDownCanMoveWindow() const { return false; }
    bool acceptsFirstMouse() const { return true; }
    bool acceptsFirstResponder() const { return true; }
    bool isFlipped() const { return true; }

    /// Shows the host's window with that id, filling the view; the one shown already stays when
    /// it is that window. False where it cannot be embedded (no X11 display, no such id).
    bool installContext(quint32 contextID);
    /// The id of the host's window shown now; 0 for none.
    quint32 contextID() const { return m_contextID; }
    /// The container that holds the host's window; nullptr for none.
    QWidget *contextView() const { return m_contextView; }
    /// Always true: losing focus never fails. When the base agrees the controller hears of it.
    bool resignFirstResponder();
    /// The top-level window the view sits in; nullptr while it has no parent.
    QWidget *viewWindow() const;

    /// Offers an event to the host: true when it was passed on (or swallowed for want of a
    /// controller); false for an event that came from the host or arrives during a live resize
    /// of the enclosing effect container, which stays here.
    bool offerEventToHost(const QEvent *event);

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void viewDidMoveToWindow();

    std::weak_ptr<ZedarezeClientViewController> m_controller;
    std::shared_ptr<ZedarezeClientViewController> m_retained;
    QPointer<QWidget> m_contextView;
    quint32 m_contextID = 0;
    QPointer<QWidget> m_window;
    bool m_windowKnown = false;
};
